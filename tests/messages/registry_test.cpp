/*
 * Checks the registry that turns an encoding id into a new object of the matching type. One test
 * walks all registered ids and sends a sample of each through encode, decode and encode again; the
 * others pin single ids to their types and reject ids that are unknown or oddly spelled. The
 * sample data comes from FillSample, which must know each type the registry can make.
 */
#include "messages/tns/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "registered_types.h"

namespace velmora::tns {
namespace {

using testing::FillSample;

TEST(Registry, EveryIdMakesARecordThatRoundTrips) {
    std::set<std::string> types;
    for (const auto& e : RegisteredIds()) {
        std::string id(e.Id);
        auto v = New(ua::NodeId(id));
        ASSERT_TRUE(v) << id << ": " << v.error().Message();
        std::string name;
        ASSERT_TRUE(FillSample(v->get(), name)) << id << " makes a type the test does not know";
        types.insert(name);
        std::vector<uint8_t> first((*v)->SizeDefaultBinary());
        auto w = (*v)->MarshalDefaultBinary(first, 0);
        ASSERT_TRUE(w) << id << ": " << w.error().Message();
        ASSERT_EQ(*w, first.size()) << id;

        // A second object, so that nothing from the filled one can hide a field the decoder
        // skipped.
        auto fresh = New(ua::NodeId(id));
        ASSERT_TRUE(fresh) << id;
        auto r = (*fresh)->UnmarshalDefaultBinary(first, 0);
        ASSERT_TRUE(r) << id << ": " << r.error().Message();
        EXPECT_EQ(*r, first.size()) << id;
        std::vector<uint8_t> second((*fresh)->SizeDefaultBinary());
        ASSERT_TRUE((*fresh)->MarshalDefaultBinary(second, 0)) << id;
        // Comparing bytes instead of objects needs no equality operator on the concrete types.
        EXPECT_EQ(second, first) << id;
        (void)(*fresh)->String();  // every record can be printed, whatever it holds
    }
    // Several ids can make the same type, so there are more ids than types; a new registration
    // changes the first count and, for a new type, the second.
    EXPECT_EQ(RegisteredIds().size(), 161u);
    EXPECT_EQ(types.size(), 93u);
}

TEST(Registry, FreshEmptyRecords) {
    auto a = New("i=631");
    auto b = New("i=631");
    ASSERT_TRUE(a && b);
    auto* ra = dynamic_cast<ReadRequest*>(a->get());
    ASSERT_NE(ra, nullptr);
    EXPECT_FALSE(ra->NodesToRead.has_value());
    EXPECT_NE(a->get(), b->get());

    for (const char* id : {"i=320", "i=321", "i=15141"})
        EXPECT_NE(dynamic_cast<AnonymousIdentityToken*>(New(id)->get()), nullptr) << id;
    for (const char* id : {"i=23500", "i=23506", "i=23512"})
        EXPECT_NE(dynamic_cast<ReadAnnotationDataDetails*>(New(id)->get()), nullptr) << id;
    auto d = New("i=11");
    ASSERT_TRUE(d);
    auto* dbl = dynamic_cast<opc::Boxed<double>*>(d->get());
    ASSERT_NE(dbl, nullptr);
    EXPECT_EQ(dbl->Value, 0.0);
    // The standard requests that the services answer are known too.
    EXPECT_NE(dynamic_cast<ModifyMonitoredItemsRequest*>(New("i=763")->get()), nullptr);
    EXPECT_NE(dynamic_cast<SetMonitoringModeRequest*>(New("i=769")->get()), nullptr);
    EXPECT_NE(dynamic_cast<ReadProcessedDetails*>(New("i=652")->get()), nullptr);
}

TEST(Registry, UnknownIdsFail) {
    // Only the one plain spelling is accepted: "ns=0;i=631" means the same node as "i=631" and
    // still fails. The two long numbers are 2^32 + 631 and 2^64 + 631.
    for (const char* id : {"i=22", "i=24", "i=128", "i=811", "ns=0;i=631", "i=0631", "", "i=6310", "s=i=631",
                           // Texts a number reader could mistake for i=631: a sign, a space, a
                           // byte after the digits, a value past 32 bits that wraps onto 631.
                           "i=+631", "i= 631", "i=631 ", "i=631;", "i=4294967927", "i=18446744073709552247",
                           "i=", "i", "i=0", "I=631"}) {
        auto v = New(id);
        ASSERT_FALSE(v) << id;
        EXPECT_EQ(v.error().Message(), std::string("new: invalid nodeId ") + id);
        EXPECT_FALSE(v.error().AsStatus().has_value()) << "not a status code";
    }
}

}  // namespace
}  // namespace velmora::tns
