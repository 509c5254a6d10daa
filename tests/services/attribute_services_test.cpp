// Read and Write: the refusals in their order, the node-class and access checks, the
// requested time-stamps, read hooks before the read, write hooks and the history insert
// of historizing variables, a failing write hook and an index-range write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "address_space/node_attribute_provider/set.h"
#include "address_space/ui/request_context.h"
#include "history/hd/history_database_memory.h"
#include "services/service/attribute_services.h"
#include "services/service/history_services.h"
#include "services/service_fixture.h"
#include "services/ui/attribute.h"

namespace velmora::service_test {
namespace {

namespace mask = data_value_encoding_mask;
using service::Read;
using service::Write;

// The attribute is taken as a plain number and cast, so tests can also send ids outside the
// defined range, such as 0 and 28. The numbers are those of OPC UA: 3 is BrowseName, 13 is Value.
tns::ReadValueId Rv(const std::string& node, uint32_t attr) {
    tns::ReadValueId id;
    id.NodeId = ua::NodeId(node);
    id.AttributeId = static_cast<attribute_id::AttributeId>(attr);
    return id;
}

// No range and an empty range are different inputs here, nullopt and "", and a test below expects
// the empty one to be written like none.
tns::WriteValue Wv(const std::string& node, uint32_t attr, ua::DataValue v, opc::String range = std::nullopt) {
    tns::WriteValue w;
    w.NodeId = ua::NodeId(node);
    w.AttributeId = attr;
    w.IndexRange = std::move(range);
    w.Value = std::move(v);
    return w;
}

// A zero `source` leaves the SourceTimestamp bit off as well as the field empty. The comparisons
// of whole DataValues below depend on this, since the mask is part of what they compare.
ua::DataValue Dbl(double d, opc::DateTime source = opc::ZeroDate) {
    ua::DataValue dv;
    dv.EncodingMask = mask::Value | (source.IsZero() ? 0 : mask::SourceTimestamp);
    dv.Value = ua::Variant::Scalar(d);
    dv.SourceTimestamp = source;
    return dv;
}

// Returns NaN when there is no value, a value of another type or an empty one. NaN equals nothing,
// itself included, so an EXPECT_EQ on a missing value fails instead of matching some default
// number.
double DoubleOf(const ua::DataValue& dv) {
    const auto* v = dv.Value ? dv.Value->ValuesOf<double>() : nullptr;
    return v && !v->empty() ? v->front() : std::nan("");
}

// What a test variable lets a session do beyond its AccessLevel and WriteMask.
struct UserRights {
    // All bits set in both fields, so a variable made with the defaults is limited by its own
    // AccessLevel and WriteMask alone.
    uint8_t AccessLevel = 0xFF;
    uint32_t WriteMask = 0xFFFFFFFF;
    std::vector<tns::RolePermissionType> Roles = {};
};

class Attributes : public ServiceFixture {
public:
    // A Double variable of its own with the given access level, historizing flag and write
    // mask, holding `value`; any session may do what these allow unless `user` narrows it
    // (its UserAccessLevel and UserWriteMask, then its RolePermissions).
    std::string Variable(uint8_t accessLevel, bool historizing = false, uint32_t writeMask = 0, double value = 1,
                         const UserRights& user = UserRights()) {
        tns::VariableNode v;
        v.NodeId = ua::NodeId(FreshId("Var"));
        v.NodeClass = NodeClass::Variable;
        v.BrowseName = ua::QualifiedName{1, std::string("Var")};
        v.WriteMask = writeMask;
        // The user's rights are stored as given, without being cut down to the node's own. A
        // variable can so have UserAccessLevel 0xFF with AccessLevel 1, and the write tests expect
        // the service to refuse a Value write there.
        v.UserWriteMask = user.WriteMask;
        v.UserAccessLevel = user.AccessLevel;
        // Without roles the attribute stays unset, which is not the same as storing an empty list.
        if (!user.Roles.empty()) v.RolePermissions = user.Roles;
        v.Value = ua::Variant::Scalar(value);
        v.DataType = ua::NodeId("i=11");
        v.ValueRank = -1;
        v.AccessLevel = accessLevel;
        v.Historizing = historizing;
        ui::SetVariableNode(Ns(), v);
        // The text form, such as "ns=1;s=Var...", is what Rv, Wv and Stored take.
        // WriteChecksClassAccessAndWriteMask also recognises these variables by that prefix.
        return v.NodeId.Text;
    }
    // A writable variable of the given DataType, ValueRank and ArrayDimensions.
    std::string Typed(const char* dataType, int32_t valueRank, std::vector<uint32_t> dims = {}) {
        // No Value is set, so a test that needs a known content has to store or write it first.
        // Access level 3 is CurrentRead plus CurrentWrite, which leaves data type and rank as the
        // reasons a write can be refused.
        tns::VariableNode v;
        v.NodeId = ua::NodeId(FreshId("Typed"));
        v.NodeClass = NodeClass::Variable;
        v.BrowseName = ua::QualifiedName{1, std::string("Typed")};
        v.DataType = ua::NodeId(dataType);
        v.ValueRank = valueRank;
        if (!dims.empty()) v.ArrayDimensions = std::move(dims);
        v.AccessLevel = 3;
        v.UserAccessLevel = 3;
        ui::SetVariableNode(Ns(), v);
        return v.NodeId.Text;
    }
    // Sends the nodes through the Read service and turns the shared reply into plain DataValues in
    // request order. `timestamps` is the OPC UA number: 0 source, 1 server, 2 both, 3 neither. A
    // reply without Results gives an empty vector, so check the size before indexing where that
    // can happen.
    std::vector<ua::DataValue> ReadOf(std::vector<tns::ReadValueId> ids, uint32_t timestamps = 0) {
        auto req = std::make_shared<tns::ReadRequest>();
        req->TimestampsToReturn = timestamps;
        req->NodesToRead = std::move(ids);
        return Answer<ui::SharedReadResponse>(Call(Read, req), "i=634")
            .ToReadResponse()
            .Results.value_or(std::vector<ua::DataValue>{});
    }
    // Returns one status per written value, in order. Absent Results become an empty vector, so
    // comparing with a one-element vector fails cleanly.
    std::vector<sc::StatusCode> WriteOf(std::vector<tns::WriteValue> values) {
        auto req = std::make_shared<tns::WriteRequest>();
        req->NodesToWrite = std::move(values);
        return Answer<tns::WriteResponse>(Call(Write, req), "i=676").Results.value_or(std::vector<sc::StatusCode>{});
    }
    // Reads the namespace directly, past the service, its access checks and its read hooks. It
    // therefore shows what the node holds even for variables a session may not read, and without
    // changing it.
    double Stored(const std::string& node) {
        return DoubleOf(Ns().Attribute(ua::NodeId(node), ui::AttributeId::Value).ToDataValue());
    }
};

// The cases stack faults to prove the order of the checks. Most carry MaxAge -1 as well, which is
// refused last, so "too many nodes" answering BadTooManyOperations shows that the count is checked
// before MaxAge. The order pinned is: empty list, channel, session table, token, address space,
// node count, MaxAge.
TEST_F(Attributes, ReadRefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(Attributes&)> setup;
        size_t nodes;
        double maxAge;
        uint32_t channelId;
        sc::StatusCode want;
    } cases[] = {
        {"nothing to read, even on a foreign channel", [](Attributes&) {}, 0, 0, 99, sc::BadNothingToDo},
        {"foreign channel", [](Attributes&) {}, 1, -1, 99, sc::BadSecureChannelIdInvalid},
        {"no session table", [](Attributes& t) { t.app->SetSessions(nullptr); }, 1, -1, kChannelId,
         sc::BadInternalError},
        {"unknown token", [](Attributes& t) { t.token = ua::NodeId("i=5"); }, 1, -1, kChannelId,
         sc::BadSessionIdInvalid},
        {"no address space", [](Attributes& t) { t.app->SetAddressSpace(nullptr); }, 1, -1, kChannelId,
         sc::BadInternalError},
        {"too many nodes", [](Attributes& t) { t.SetLimits(2, 0); }, 3, -1, kChannelId, sc::BadTooManyOperations},
        {"a limit of 0", [](Attributes& t) { t.SetLimits(0, 0); }, 1, 0, kChannelId, sc::BadTooManyOperations},
        {"MaxAge -1", [](Attributes&) {}, 1, -1, kChannelId, sc::BadMaxAgeInvalid},
        {"MaxAge NaN", [](Attributes&) {}, 1, std::nan(""), kChannelId, sc::BadMaxAgeInvalid},
        {"MaxAge past Int64", [](Attributes&) {}, 1, 1e19, kChannelId, sc::BadMaxAgeInvalid},
        {"MaxAge -0.5 is whole 0", [](Attributes&) {}, 1, -0.5, kChannelId, sc::Good},
        {"MaxAge large but fits", [](Attributes&) {}, 1, 9e18, kChannelId, sc::Good},
    };
    // MaxAge is judged as a whole Int64 number. -0.5 cuts to 0 and passes, -1 does not, 9e18 is
    // below the Int64 limit of about 9.22e18 and 1e19 is above it. NaN has no whole number and is
    // refused too.
    for (const auto& c : cases) {
        // Runs the fixture's setup again for each case, because a case may take away the session
        // table or the address space or change the token, and the next one must start with them in
        // place.
        SetUp();
        c.setup(*this);
        auto req = std::make_shared<tns::ReadRequest>();
        req->MaxAge = c.maxAge;
        // Every entry is the BrowseName of the Server object, so it is the request as a whole that
        // decides the outcome and not a node in it. With `nodes` 0 the list is present but empty.
        req->NodesToRead = std::vector<tns::ReadValueId>(c.nodes, Rv("i=2253", 3));
        EXPECT_EQ(FaultOf(Call(Read, req, c.channelId)), c.want) << c.name;
    }
}

// Compares the exact encoding mask, so a time-stamp too many fails as surely as one missing. A
// refused read carries the Status bit alone, and a Good one carries no Status bit unless the node
// stored it.
TEST_F(Attributes, ReadChecksTheAttributeAndAddsTheAskedTimeStamps) {
    const std::string readable = Variable(1, false, 0, 2.5);
    // Access level 2 is CurrentWrite without CurrentRead: the node exists and has a value, but
    // reading that value is refused.
    const std::string unreadable = Variable(2);
    const opc::DateTime t = opc::DateTime::FromUnix(1'750'000'000, 5);
    const std::string stamped = Variable(1);
    ua::DataValue dv = Dbl(7, t);
    // Stored straight into the namespace with a source time-stamp. Under "neither" the bit still
    // comes back, since that setting adds nothing but does not strip what the node holds.
    Ns().SetAttribute(ua::NodeId(stamped), ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(dv));

    struct Case {
        const char* name;
        tns::ReadValueId id;
        uint32_t timestamps;
        uint8_t mask;
        sc::StatusCode status;
    } cases[] = {
        {"value, source", Rv(readable, 13), 0, mask::Value | mask::SourceTimestamp, sc::Good},
        {"value, server", Rv(readable, 13), 1, mask::Value | mask::ServerTimestamp, sc::Good},
        {"value, both", Rv(readable, 13), 2, mask::Value | mask::SourceTimestamp | mask::ServerTimestamp, sc::Good},
        {"value, neither", Rv(readable, 13), 3, mask::Value, sc::Good},
        {"stored time-stamp kept under neither", Rv(stamped, 13), 3, mask::Value | mask::SourceTimestamp, sc::Good},
        {"unknown time-stamps, readable", Rv(readable, 13), 5, mask::Value | mask::Status,
         sc::BadTimestampsToReturnInvalid},
        {"unknown time-stamps, unreadable", Rv(unreadable, 13), 5, mask::Status, sc::BadNotReadable},
        {"value without CurrentRead", Rv(unreadable, 13), 0, mask::Status, sc::BadNotReadable},
        {"no such node", Rv("ns=1;s=Nowhere", 1), 0, mask::Status, sc::BadNodeIdUnknown},
        {"value of no such node", Rv("ns=1;s=Nowhere", 13), 0, mask::Status, sc::BadNodeIdUnknown},
        {"EventNotifier of a Variable", Rv(readable, 12), 0, mask::Status, sc::BadAttributeIdInvalid},
        {"attribute 0", Rv(readable, 0), 0, mask::Status, sc::BadAttributeIdInvalid},
        {"attribute 28", Rv(readable, 28), 0, mask::Status, sc::BadAttributeIdInvalid},
        {"Executable of a Method", Rv("ns=1;s=M1", 21), 3, mask::Value, sc::Good},
        {"Executable of an Object", Rv("i=2253", 21), 3, mask::Status, sc::BadAttributeIdInvalid},
        {"EventNotifier of the Server object", Rv("i=2253", 12), 3, mask::Value, sc::Good},
        {"IsAbstract of a DataType", Rv("i=11", 8), 3, mask::Value, sc::Good},
    };
    // Time-stamps value 5 is outside the defined 0 to 3. A readable node then answers with its
    // value and BadTimestampsToReturnInvalid, mask Value plus Status, while an unreadable one
    // answers BadNotReadable: the access refusal wins over the time-stamp one.
    for (const auto& c : cases) {
        auto r = ReadOf({c.id}, c.timestamps);
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].EncodingMask.Bits, c.mask) << c.name;
        EXPECT_EQ(r[0].Status, c.status) << c.name;
    }
    // Reads several nodes at once to check that each result stands at the index of its request
    // entry, for different kinds of value and attribute.
    auto r = ReadOf({Rv(readable, 13), Rv(stamped, 13), Rv("i=2253", 3)}, 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(DoubleOf(r[0]), 2.5);
    EXPECT_EQ(r[1].SourceTimestamp, t);
    EXPECT_EQ(r[2].Value->First<ua::QualifiedName>()->String(), "0:Server");
}

// A server time-stamp asked for is the time of the read, one for the whole request (the
// clock read once, so that values read together say so), unless the node holds one of its
// own, as a read hook that stamps its source's time stores it. The source time-stamp is
// always the stored one.
TEST_F(Attributes, ServerTimeStampsAreTheReadsTimeUnlessTheNodeHoldsItsOwn) {
    // Both times lie well in the past and differ from each other, so neither can be mistaken for
    // the time of the read or for the other.
    const opc::DateTime source = opc::DateTime::FromUnix(1'700'000'000, 100);
    const opc::DateTime own = opc::DateTime::FromUnix(1'700'000'100, 200);
    auto store = [&](const std::string& node, ua::DataValue dv) {
        Ns().SetAttribute(ua::NodeId(node), ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(std::move(dv)));
    };
    // Sets the bit whatever the time is. With ZeroDate this makes a value whose mask claims a
    // server time-stamp that is null, the case for which the read's own time is expected.
    auto withServer = [](ua::DataValue dv, opc::DateTime t) {
        dv.EncodingMask = dv.EncodingMask.Bits | mask::ServerTimestamp;
        dv.ServerTimestamp = t;
        return dv;
    };
    const std::string plain = Variable(1), sourced = Variable(1), owned = Variable(1), nulled = Variable(1),
                      hooked = Variable(1);
    store(sourced, Dbl(2, source));
    store(owned, withServer(Dbl(3, source), own));
    store(nulled, withServer(Dbl(4), opc::ZeroDate));
    // The hook stores its stamped value during the read itself. Getting `own` back means the
    // service looks for the node's time-stamp after the hook has run; looking earlier would find
    // none and fill in the read's time.
    events->SetReadEvent(ua::NodeId(hooked), 13, [&](const ui::RequestContext&, ui::Application&,
                                                     const tns::ReadValueId&) -> velmora::Error {
        store(hooked, withServer(Dbl(5, source), own));
        return {};
    });
    struct Case {
        const char* name;
        std::string node;
        std::optional<opc::DateTime> server;  // none: the read's own time
        bool storedServer;                    // the stored value carries a server time-stamp bit
        bool storedSource;
    } cases[] = {
        {"nothing stored", plain, std::nullopt, false, false},
        {"a source time-stamp stored", sourced, std::nullopt, false, true},
        {"a server time-stamp of its own", owned, own, true, true},
        {"a stored null server time-stamp", nulled, std::nullopt, true, false},
        {"a hook that stamps its own", hooked, own, true, true},
        {"the server's CurrentTime", "i=2258", std::nullopt, false, false},
    };
    for (const uint32_t timestamps : {0u, 1u, 2u, 3u}) {
        std::vector<tns::ReadValueId> ids;
        // All nodes go in one request, which is what lets the loop below check that they share one
        // time.
        for (const auto& c : cases) ids.push_back(Rv(c.node, 13));
        // Taken just before and just after the call, the two times bracket the read, so the check
        // needs no guess about how long it took.
        const opc::DateTime before = opc::DateTime::NowUTC();
        const auto r = ReadOf(ids, timestamps);
        const opc::DateTime after = opc::DateTime::NowUTC();
        ASSERT_EQ(r.size(), std::size(cases));
        const bool server = timestamps == 1 || timestamps == 2;
        const bool sourceAsked = timestamps == 0 || timestamps == 2;
        std::optional<opc::DateTime> readTime;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string name = std::string(c.name) + ", timestamps " + std::to_string(timestamps);
            EXPECT_EQ(r[i].Status, sc::Good) << name;
            // The bit is expected if it was asked for or is stored. With timestamps 1, the node
            // storing a source time-stamp still shows that bit although server time alone was
            // asked, and the plain node does not.
            EXPECT_EQ(r[i].EncodingMask.Has(mask::SourceTimestamp), sourceAsked || c.storedSource) << name;
            // A node without a stored source time-stamp gets the bit when asked, but the time
            // under it is not pinned here.
            if (c.storedSource) {
                EXPECT_EQ(r[i].SourceTimestamp, source) << name;
            }
            EXPECT_EQ(r[i].EncodingMask.Has(mask::ServerTimestamp), server || c.storedServer) << name;
            // When no server time was asked for, a stored one may still be present; its bit has
            // been checked above and its value is not.
            if (!server) continue;
            if (c.server) {
                EXPECT_EQ(r[i].ServerTimestamp, *c.server) << name;
                continue;
            }
            const opc::DateTime& t = r[i].ServerTimestamp;
            EXPECT_FALSE(t.Before(before) || t.After(after)) << name << ": " << t.RFC3339Nano();
            // The first node without a time of its own sets `readTime`, and each later one must
            // equal it exactly. Reading the clock per node could pass the bracket above but would
            // fail here.
            if (readTime) {
                EXPECT_EQ(t, *readTime) << name << ": one time for the whole request";
            }
            readTime = t;
        }
    }
}

// A read that names a part of the value or an encoding gets that part, or a refusal: never
// the whole value as if it were what was asked. EnumStrings of ServerState (i=7612) holds
// eight texts.
TEST_F(Attributes, ReadAppliesTheIndexRangeAndRefusesEncodingsItDoesNotServe) {
    // A scalar String (i=12), since a range on a text selects characters: 1:3 of "hello" is "ell",
    // counted from 0 with both ends included.
    const std::string text = Typed("i=12", -1);
    ua::DataValue hello;
    hello.EncodingMask = mask::Value;
    hello.Value = ua::Variant::Scalar(opc::String("hello"));
    Ns().SetAttribute(ua::NodeId(text), ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(hello));
    auto ranged = [](std::string node, const char* range, uint32_t attr = 13) {
        tns::ReadValueId id = Rv(node, attr);
        id.IndexRange = range;
        return id;
    };
    // Takes the namespace index along with the name, because both count: "Default Binary" is
    // served in namespace 0 and is BadDataEncodingInvalid in namespace 1.
    auto encoded = [](std::string node, uint16_t ns, opc::String name) {
        tns::ReadValueId id = Rv(node, 13);
        id.DataEncoding = ua::QualifiedName{ns, std::move(name)};
        return id;
    };
    // The unranged value is the reference from which the expected parts are cut, so no text of the
    // server's has to be repeated here.
    const ua::DataValue whole = ReadOf({Rv("i=7612", 13)})[0];
    ASSERT_TRUE(whole.Value.has_value());
    ASSERT_EQ(whole.Value->ArrayLength, 8);
    const auto* all = whole.Value->ValuesOf<ua::LocalizedText>();
    ASSERT_NE(all, nullptr);
    const ua::Variant firstTwo = ua::Variant::Array(std::vector<ua::LocalizedText>{(*all)[0], (*all)[1]});
    // One element, yet still an array: 7:20 is clipped to index 7, the last of eight, and the
    // result keeps its array form.
    const ua::Variant last = ua::Variant::Array(std::vector<ua::LocalizedText>{(*all)[7]});
    // The statuses tell two kinds of failure apart. "20" is well formed but points past eight
    // elements, so it gives BadIndexRangeNoData. "1:0", "0:0" and "a" are not valid ranges, as the
    // upper bound must be greater than the lower, and "0,0" has more dimensions than the value;
    // these give BadIndexRangeInvalid.
    struct Case {
        const char* name;
        tns::ReadValueId id;
        sc::StatusCode status;
        std::optional<ua::Variant> value;  // of a Good read
    } cases[] = {
        {"0:1", ranged("i=7612", "0:1"), sc::Good, firstTwo},
        {"7:20 stops at the end", ranged("i=7612", "7:20"), sc::Good, last},
        {"1:0", ranged("i=7612", "1:0"), sc::BadIndexRangeInvalid, std::nullopt},
        {"0:0", ranged("i=7612", "0:0"), sc::BadIndexRangeInvalid, std::nullopt},
        {"a", ranged("i=7612", "a"), sc::BadIndexRangeInvalid, std::nullopt},
        {"past the end", ranged("i=7612", "20"), sc::BadIndexRangeNoData, std::nullopt},
        {"two dimensions on one", ranged("i=7612", "0,0"), sc::BadIndexRangeInvalid, std::nullopt},
        {"a scalar", ranged("i=2258", "0"), sc::BadIndexRangeInvalid, std::nullopt},
        {"a substring", ranged(text, "1:3"), sc::Good, ua::Variant::Scalar(opc::String("ell"))},
        {"an empty range is none", ranged("i=7612", ""), sc::Good, *whole.Value},
        {"a range on another attribute's scalar", ranged("i=2253", "0", 3), sc::BadIndexRangeInvalid, std::nullopt},
        {"a range on a node that does not exist", ranged("ns=1;s=Nowhere", "0"), sc::BadNodeIdUnknown, std::nullopt},
        {"no encoding named", encoded("i=7612", 0, std::nullopt), sc::Good, *whole.Value},
        {"an empty name", encoded("i=7612", 0, ""), sc::Good, *whole.Value},
        {"Default Binary", encoded("i=7612", 0, "Default Binary"), sc::Good, *whole.Value},
        {"Default XML", encoded("i=7612", 0, "Default XML"), sc::BadDataEncodingUnsupported, std::nullopt},
        {"Default JSON", encoded("i=7612", 0, "Default JSON"), sc::BadDataEncodingUnsupported, std::nullopt},
        {"an unknown name", encoded("i=7612", 0, "No Such Encoding"), sc::BadDataEncodingInvalid, std::nullopt},
        {"Default Binary of another namespace", encoded("i=7612", 1, "Default Binary"), sc::BadDataEncodingInvalid,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Through the service, and as a monitored item's sample reads it.
        const ua::DataValue read = ReadOf({c.id}, 3)[0];
        const ua::DataValue sampled = ui::ReadNode(Ns(), 3, c.id, opc::ZeroDate);
        // Both paths must agree on status and value for every case, so a change to range or
        // encoding handling has to reach the sampling read as well as the service.
        for (const ua::DataValue* r : {&read, &sampled}) {
            EXPECT_EQ(r->Status, c.status) << c.name;
            if (c.value) {
                ASSERT_TRUE(r->Value.has_value()) << c.name;
                EXPECT_EQ(*r->Value, *c.value) << c.name << ": " << r->Value->String();
            } else {
                // A refused read holds the Status bit and nothing else, so no part of the value
                // leaks out with the refusal.
                EXPECT_EQ(r->EncodingMask.Bits, mask::Status) << c.name;
            }
        }
    }
    // The node's own value is untouched by the parts read of it.
    EXPECT_EQ(*ReadOf({Rv("i=7612", 13)})[0].Value, *whole.Value);
}

// The reply shares the stored Variants instead of copying them; its bytes must be those
// of the ReadResponse that copies each value, whatever the value is.
TEST_F(Attributes, ASharedReadReplyEncodesAsTheCopiedOne) {
    const opc::DateTime t = opc::DateTime::FromUnix(1'750'000'000, 700);
    // Makes a new variable for each value, so the cases cannot overwrite each other and can all be
    // read in one request.
    auto store = [&](ui::SharedDataValue dv) {
        const std::string node = Variable(1);
        Ns().SetAttribute(ua::NodeId(node), ui::AttributeId::Value, std::move(dv));
        return Rv(node, 13);
    };
    // Takes the mask and the value separately, so a case can make them disagree, such as a Value
    // bit with no Variant behind it. The encoders have to handle such a value alike too.
    auto shared = [](uint8_t bits, std::optional<ua::Variant> v) {
        ua::DataValue dv;
        dv.EncodingMask = bits;
        dv.Value = std::move(v);
        return ui::SharedDataValue::FromDataValue(std::move(dv));
    };
    // Carries a ServerPicoseconds bit without a ServerTimestamp bit, and a bad status next to a
    // value. The fields behind the bits are filled in below, after the conversion.
    ui::SharedDataValue stamped = shared(mask::Value | mask::Status | mask::SourceTimestamp | mask::ServerPicoseconds,
                                         ua::Variant::Scalar(int32_t{-7}));
    stamped.Status = sc::BadNotReadable;
    stamped.SourceTimestamp = t;
    stamped.ServerPicoseconds = 9;
    ui::SharedDataValue absent = shared(mask::Value | mask::ServerTimestamp, std::nullopt);
    absent.ServerTimestamp = t;

    struct Case {
        const char* name;
        tns::ReadValueId id;
    } cases[] = {
        {"scalar number", store(shared(mask::Value, ua::Variant::Scalar(2.5)))},
        {"scalar text", store(shared(mask::Value, ua::Variant::Scalar(opc::String("a text past the short form"))))},
        {"array", store(shared(mask::Value, ua::Variant::Array(std::vector<opc::String>{"x", std::nullopt, "z"})))},
        {"matrix", store(shared(mask::Value, ua::Variant::Matrix(std::vector<int16_t>{1, 2, 3, 4, 5, 6}, {2, 3})))},
        {"status, time-stamp and picoseconds", store(stamped)},
        {"Value bit without a Variant", store(absent)},
        {"no Value bit, no Variant", store(shared(mask::Status, std::nullopt))},
        {"status only: refused", Rv(Variable(0), 13)},
        {"status only: no such node", Rv("ns=1;s=Nowhere", 13)},
        {"a BrowseName", Rv("i=2253", 3)},
    };
    // None of these asks for a server time-stamp. The service would fill one in from the clock at
    // the read, while the copying read below is handed ZeroDate, so values 1 and 2 could not give
    // equal bytes. 5 covers the undefined setting, where a value and a bad status travel together.
    for (const uint32_t timestamps : {0u, 3u, 5u}) {
        std::vector<tns::ReadValueId> all;
        for (const auto& c : cases) all.push_back(c.id);
        auto req = std::make_shared<tns::ReadRequest>();
        req->TimestampsToReturn = timestamps;
        req->NodesToRead = all;
        const ui::SharedReadResponse got = Answer<ui::SharedReadResponse>(Call(Read, req), "i=634");
        ASSERT_EQ(got.Results.size(), std::size(cases));

        // The copying reply, built from the copying read of each node.
        tns::ReadResponse copied;
        // Taking over the header of the real reply leaves the results as the one place where the
        // two encodings can differ.
        copied.ResponseHeader = got.ResponseHeader;
        copied.Results.emplace();
        for (const auto& c : cases) copied.Results->push_back(ui::ReadNode(Ns(), timestamps, c.id, opc::ZeroDate));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const std::string name = std::string(cases[i].name) + ", timestamps " + std::to_string(timestamps);
            // Each value alone, so a fault names its case.
            const ua::DataValue& want = (*copied.Results)[i];
            // Each buffer is sized by its own side, so a wrong size calculation shows as vectors
            // of different length as well as wrong bytes.
            std::vector<uint8_t> a(want.SizeDefaultBinary()), b(got.Results[i].Parts().SizeDefaultBinary());
            ASSERT_TRUE(want.MarshalDefaultBinary(a, 0)) << name;
            ASSERT_TRUE(got.Results[i].Parts().MarshalDefaultBinary(b, 0)) << name;
            EXPECT_EQ(a, b) << name;
        }
        // The whole reply: the same bytes, size and text, and they decode back to it.
        std::vector<uint8_t> want(copied.SizeDefaultBinary()), bytes(got.SizeDefaultBinary());
        ASSERT_EQ(bytes.size(), want.size());
        // A failed encoding becomes 0 through value_or, which cannot match the size of a real
        // reply, so failure and a short write are caught by the same check.
        ASSERT_EQ(copied.MarshalDefaultBinary(want, 0).value_or(0), want.size());
        ASSERT_EQ(got.MarshalDefaultBinary(bytes, 0).value_or(0), bytes.size());
        EXPECT_EQ(bytes, want) << "timestamps " << timestamps;
        EXPECT_EQ(got.String(), copied.String());
        ui::SharedReadResponse back;
        // The decoded reply is checked by encoding it again and comparing with the copied reply's
        // bytes, which covers every field that is encoded without listing them.
        ASSERT_EQ(back.UnmarshalDefaultBinary(bytes, 0).value_or(0), bytes.size());
        std::vector<uint8_t> again(back.SizeDefaultBinary());
        ASSERT_EQ(back.MarshalDefaultBinary(again, 0).value_or(0), again.size());
        EXPECT_EQ(again, want) << "timestamps " << timestamps;
    }
}

// Each hook runs just before its own node is read, and its error does not spoil the read. The hook
// stores 10 times its call number: call 1 gives 10 in r[0], the BrowseName read runs no hook, call
// 2 belongs to the unreadable node, and call 3 gives 30 in r[3]. Running all hooks before the
// first read would make r[0] 30 as well.
TEST_F(Attributes, ReadHooksRunBeforeTheReadWhateverTheyAnswer) {
    const std::string node = Variable(1, false, 0, 1);
    const std::string closed = Variable(0);
    int calls = 0;
    auto hook = [&](const ui::RequestContext&, ui::Application& a, const tns::ReadValueId& id) -> velmora::Error {
        ++calls;
        EXPECT_EQ(&a, app.get());
        node_attribute_provider::set::Attribute(*a.AddressSpace()->Namespace(), id.NodeId, ui::AttributeId::Value,
                                                ua::Variant::Scalar(double(10 * calls)));
        return velmora::Error::Text("the source is down");
    };
    events->SetReadEvent(ua::NodeId(node), 13, hook);
    events->SetReadEvent(ua::NodeId(closed), 13, hook);
    auto r = ReadOf({Rv(node, 13), Rv(node, 3), Rv(closed, 13), Rv(node, 13)});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(calls, 3);  // the hook of Value only, also where the read is refused
    EXPECT_EQ(DoubleOf(r[0]), 10);
    EXPECT_EQ(r[2].Status, sc::BadNotReadable);
    EXPECT_EQ(DoubleOf(r[3]), 30);
}

// A rebuild hands the server a new registry: each Read runs the hooks of the registry in
// place when it comes, so a node that gained a hook runs it from the next Read on, and one
// that lost its hook reads what its node holds. Read after read of the same node, as a
// client polls it.
TEST_F(Attributes, ReadsFollowTheHooksOfEachRebuildsRegistry) {
    const std::string node = Variable(1, false, 0, 1);
    const std::string other = Variable(1, false, 0, 1);
    // Each hook holds its own copy of `v`, since it is called after the loop variable it was made
    // from has gone.
    auto storing = [&](double v) {
        return [v](const ui::RequestContext&, ui::Application& a, const tns::ReadValueId& id) -> velmora::Error {
            node_attribute_provider::set::Attribute(*a.AddressSpace()->Namespace(), id.NodeId, ui::AttributeId::Value,
                                                    ua::Variant::Scalar(v));
            return {};
        };
    };
    // The hooks point at the `node` and `other` strings above, which outlive the table. Values
    // carry over from step to step: once a hook is gone, its node keeps what the hook stored last,
    // which is why `node` still reads 5 in the second and third steps.
    struct Step {
        const char* name;
        std::vector<std::pair<const std::string*, double>> hooks;  // the rebuilt registry's
        double node, other;                                        // what two reads of each give
    } steps[] = {
        {"the node gains a hook", {{&node, 5}}, 5, 1},
        {"a second build moves it to the other node", {{&other, 7}}, 5, 7},
        {"a third drops every hook", {}, 5, 7},
        {"a fourth hooks both", {{&node, 8}, {&other, 9}}, 8, 9},
    };
    for (const auto& st : steps) {
        // A new registry replaces the old one as a whole instead of having hooks added or removed,
        // so a hook not set again here is dropped.
        auto rebuilt = event_manager::New();
        for (const auto& [id, v] : st.hooks) rebuilt->SetReadEvent(ua::NodeId(*id), 13, storing(v));
        app->SetEventManager(rebuilt);
        // The second read comes with nothing rebuilt in between, so whatever the first one may
        // have left behind must still give the same values.
        for (int i = 0; i < 2; ++i) {
            auto r = ReadOf({Rv(node, 13), Rv(other, 13)});
            ASSERT_EQ(r.size(), 2u) << st.name;
            EXPECT_EQ(DoubleOf(r[0]), st.node) << st.name;
            EXPECT_EQ(DoubleOf(r[1]), st.other) << st.name;
        }
    }
}

// Every hook of one Read gets the request's own context: its nodes, one set of shares for
// the whole request (a new one for the next request, nothing kept from the last), one
// instant its deadline runs from (the arrival of its message, however long it queued
// before it was read), and its channel to look at while it waits.
TEST_F(Attributes, AReadHandsItsHooksItsNodesAndSharesOfItsOwn) {
    const std::string a = Variable(1), b = Variable(1);
    // The hook copies what it sees into this record, since the context belongs to the request and
    // is looked at after the request has ended. `Watch` is compared by address.
    struct Seen {
        std::vector<std::string> Batch;
        int SharedCalls;  // hook calls counted in the request's shares, this one included
        ui::RequestContext::Instant Begun;
        const ui::RequestWatch* Watch;
    };
    std::vector<Seen> seen;
    auto hook = [&](const ui::RequestContext& ctx, ui::Application&, const tns::ReadValueId&) -> velmora::Error {
        struct Count final : ui::ContextShare {
            int N = 0;
        };
        // The address of this static is the key to the share. Being static, it is the same for
        // every hook call, so both hooks of one request reach the same counter.
        static const char key = 0;
        // The counter starts at 0 for each request, so the two hooks see 1 and 2, and a share kept
        // from the request before would show 3 and 4. A context without shares records 0, which no
        // check accepts.
        Seen s{{}, ctx.Shares ? ++ctx.Shares->Get<Count>(&key).N : 0, ctx.Begun(), ctx.Watch};
        for (const auto& id : ctx.Batch) s.Batch.push_back(id.NodeId.String() + "/" + std::to_string(uint32_t(id.AttributeId)));
        seen.push_back(std::move(s));
        return {};
    };
    events->SetReadEvent(ua::NodeId(a), 13, hook);
    events->SetReadEvent(ua::NodeId(b), 13, hook);
    // The batch is the whole list of the request in its order, including b's BrowseName, which has
    // no hook of its own.
    const std::vector<std::string> want = {a + "/13", b + "/3", b + "/13"};
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE("request " + std::to_string(request));
        // Set back by 3 seconds for the first request and 4 for the second. A deadline that began
        // when the read started, or one kept from the earlier request, would then not equal
        // `arrived`.
        arrived = std::chrono::steady_clock::now() - std::chrono::seconds(3 + request);
        seen.clear();
        ASSERT_EQ(ReadOf({Rv(a, 13), Rv(b, 3), Rv(b, 13)}).size(), 3u);
        ASSERT_EQ(seen.size(), 2u);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].Batch, want) << i;
            EXPECT_EQ(seen[i].SharedCalls, static_cast<int>(i) + 1) << i;
        }
        EXPECT_EQ(seen[0].Begun, seen[1].Begun);
        EXPECT_EQ(seen[0].Begun, arrived) << "the deadline runs from the message's arrival";
        EXPECT_EQ(seen[0].Watch, ch.Channel.get());
    }
}

// Value is governed by the access levels and the other attributes by the write masks. What the
// node itself forbids for an attribute answers BadNotWritable, and what the user's mask forbids
// answers BadUserAccessDenied. A Value write without the right answers BadUserAccessDenied on
// either ground.
TEST_F(Attributes, WriteChecksClassAccessAndWriteMask) {
    // Bit 2 stands for BrowseName in the OPC UA write mask, and `all` has bits 0 to 25 set. "Value
    // without CurrentWrite" gives a node all of them and is still refused, because no mask bit
    // stands in for the access level.
    const uint32_t browseNameBit = 1u << 2, all = 0x03FFFFFF;
    struct Case {
        const char* name;
        std::string node;
        uint32_t attr;
        ua::DataValue value;
        opc::String range;
        sc::StatusCode want;
        // Tells whether the Value attribute ends up as 5. It is false for the BrowseName write
        // that succeeds, since that write must leave the Value at 1.
        bool stored;
    } cases[] = {
        {"value with CurrentWrite", Variable(3), 13, Dbl(5), std::nullopt, sc::Good, true},
        {"value without CurrentWrite", Variable(1, false, all), 13, Dbl(5), std::nullopt, sc::BadUserAccessDenied,
         false},
        {"index range", Variable(3), 13, Dbl(5), "1", sc::BadWriteNotSupported, false},
        {"empty index range", Variable(3), 13, Dbl(5), "", sc::Good, true},
        {"value of a VariableType", "i=63", 13, Dbl(5), std::nullopt, sc::BadUserAccessDenied, false},
        {"value of no node", "ns=1;s=Nowhere", 13, Dbl(5), std::nullopt, sc::BadNodeIdUnknown, false},
        {"attribute 0", Variable(3), 0, Dbl(5), std::nullopt, sc::BadAttributeIdInvalid, false},
        {"attribute 28", Variable(3), 28, Dbl(5), std::nullopt, sc::BadAttributeIdInvalid, false},
        {"EventNotifier of a Variable", Variable(3, false, all), 12, Dbl(5), std::nullopt, sc::BadAttributeIdInvalid,
         false},
        {"Executable of a Variable", Variable(3, false, all), 21, Dbl(5), std::nullopt, sc::BadAttributeIdInvalid,
         false},
        {"BrowseName without its bit", Variable(3, false, all & ~browseNameBit), 3, Dbl(5), std::nullopt,
         sc::BadNotWritable, false},
        {"BrowseName with its bit", Variable(3, false, browseNameBit), 3, Dbl(5), std::nullopt, sc::Good, false},
        {"UserRolePermissions never", Variable(3, false, 0xFFFFFFFF), 25, Dbl(5), std::nullopt, sc::BadNotWritable,
         false},
        {"DisplayName of no node", "ns=1;s=Nowhere", 4, Dbl(5), std::nullopt, sc::BadNodeIdUnknown, false},
        {"index range on BrowseName", Variable(3, false, browseNameBit), 3, Dbl(5), "0:1", sc::BadWriteNotSupported,
         false},
        {"value the user may only read", Variable(3, false, 0, 1, {.AccessLevel = 1, .WriteMask = all, .Roles = {}}), 13, Dbl(5), std::nullopt,
         sc::BadUserAccessDenied, false},
        {"BrowseName outside the user's mask", Variable(3, false, all, 1, {.AccessLevel = 3, .WriteMask = all & ~browseNameBit, .Roles = {}}), 3,
         Dbl(5), std::nullopt, sc::BadUserAccessDenied, false},
    };
    for (const auto& c : cases) {
        auto r = WriteOf({Wv(c.node, c.attr, c.value, c.range)});
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0], c.want) << c.name;
        // Variables made by the fixture start with the Value 1, which makes the check possible.
        // The VariableType and the missing node have no such starting value and are skipped.
        if (c.node.starts_with("ns=1;s=Var")) {
            EXPECT_EQ(Stored(c.node), c.stored ? 5 : 1) << c.name;
        }
    }
    // Holds for absent and for empty Results alike, since WriteOf maps both to an empty vector.
    EXPECT_TRUE(WriteOf({}).empty());
}

// A node's RolePermissions decide what a session may do by its roles, read back as its
// UserAccessLevel and UserWriteMask, and what a write of it answers.
TEST_F(Attributes, TheSessionsRolesDecideWhatItMayWrite) {
    const auto permit = [](const char* role, uint32_t permissions) {
        tns::RolePermissionType p;
        p.RoleId = ua::NodeId(role);
        p.Permissions = permissions;
        return p;
    };
    const uint32_t browseNameBit = 1u << 2;
    // The anonymous role may browse and read, the administrator everything.
    const std::vector<tns::RolePermissionType> roles = {permit("i=15644", 0x21), permit("i=15716", 0xE7FF)};
    // The node allows reading, writing and a BrowseName change, while its stored user rights allow
    // reading alone. The administrator is nevertheless expected to read back level 3 and the
    // BrowseName bit, so once RolePermissions are present they decide, and the stored
    // UserAccessLevel and UserWriteMask do not hold a role back.
    const std::string node = Variable(3, false, browseNameBit, 1, {.AccessLevel = 1, .WriteMask = 0, .Roles = roles});
    // The administrator has to stay last: its write succeeds and leaves 7 in the node, while the
    // cases before it expect the first value, 1. It holds the anonymous role too, which shows that
    // the permissions of several roles add up.
    struct Case {
        const char* name;
        std::vector<ua::NodeId> roles;
        uint8_t userAccessLevel;
        uint32_t userWriteMask;
        sc::StatusCode value, browseName;
    } cases[] = {
        {"anonymous", {ua::NodeId("i=15644")}, 1, 0, sc::BadUserAccessDenied, sc::BadUserAccessDenied},
        {"no role", {}, 1, 0, sc::BadUserAccessDenied, sc::BadUserAccessDenied},
        {"administrator", {ua::NodeId("i=15644"), ua::NodeId("i=15716")}, 3, browseNameBit, sc::Good, sc::Good},
    };
    for (const Case& c : cases) {
        // Changes the roles of the live session, so the same session and node give different
        // answers from one case to the next without a new activation.
        session->SetUserRoles(c.roles);
        // Attributes 18 and 7 are UserAccessLevel and UserWriteMask, so the rights the server
        // reports are compared with what the writes below really do.
        auto read = ReadOf({Rv(node, 18), Rv(node, 7)});
        ASSERT_EQ(read.size(), 2u) << c.name;
        ASSERT_TRUE(read[0].Value && read[1].Value) << c.name;
        EXPECT_EQ(*read[0].Value->First<uint8_t>(), c.userAccessLevel) << c.name;
        EXPECT_EQ(*read[1].Value->First<uint32_t>(), c.userWriteMask) << c.name;
        ua::DataValue name;
        name.EncodingMask = mask::Value;
        // A QualifiedName is the type BrowseName holds, so a refusal here comes from the rights
        // and not from the type.
        name.Value = ua::Variant::Scalar(ua::QualifiedName{1, std::string("Renamed")});
        auto r = WriteOf({Wv(node, 13, Dbl(7)), Wv(node, 3, name)});
        ASSERT_EQ(r.size(), 2u) << c.name;
        EXPECT_EQ(r[0], c.value) << c.name;
        EXPECT_EQ(r[1], c.browseName) << c.name;
        EXPECT_EQ(Stored(node), c.value == sc::Good ? 7 : 1) << c.name;
    }
}

// A value must match the variable's data type and its rank, with no conversion: even Int32 or
// Float into Double is refused. A subtype's or supertype's variable takes what fits it, so
// Duration takes a Double and the abstract Number takes an Int32, and an enumeration takes an
// Int32.
TEST_F(Attributes, WriteTakesOnlyValuesTheVariableCanHold) {
    const auto value = [](ua::Variant v) {
        ua::DataValue dv;
        dv.EncodingMask = mask::Value;
        dv.Value = std::move(v);
        return dv;
    };
    // The Value bit is set but no Variant follows, which is how a null value is written.
    // BaseDataType takes it and Double refuses it.
    const ua::DataValue null = [] {
        ua::DataValue dv;
        dv.EncodingMask = mask::Value;
        return dv;
    }();
    // Shared by several cases and holding 2.5 after the first. The refusals that follow compare
    // with the value found just before each write, so they do not depend on the variable's
    // starting content.
    const std::string scalar = Typed("i=11", -1);
    // The ranks are those of OPC UA: -1 scalar, 1 or 2 exactly that many dimensions, 0 one or
    // more, -2 anything, -3 scalar or one dimension. So a 2x2 matrix fits rank 2 and not -3.
    // ArrayDimensions {3} takes three Doubles and refuses four. A ByteString counts as an array of
    // Byte, hence fits Byte with rank 1 and not a scalar Byte.
    struct Case {
        const char* name;
        std::string node;
        ua::DataValue written;
        sc::StatusCode want;
    } cases[] = {
        {"Double into Double", scalar, value(ua::Variant::Scalar(2.5)), sc::Good},
        {"String into Double", scalar, value(ua::Variant::Scalar(opc::String("2.5"))), sc::BadTypeMismatch},
        {"Int32 into Double", scalar, value(ua::Variant::Scalar(int32_t{2})), sc::BadTypeMismatch},
        {"Float into Double", scalar, value(ua::Variant::Scalar(2.5f)), sc::BadTypeMismatch},
        {"Boolean into Double", scalar, value(ua::Variant::Scalar(true)), sc::BadTypeMismatch},
        {"ByteString into Double", scalar, value(ua::Variant::Scalar(opc::ByteString(std::vector<uint8_t>{1}))),
         sc::BadTypeMismatch},
        {"Double array into scalar Double", scalar, value(ua::Variant::Array(std::vector<double>{1, 2})),
         sc::BadTypeMismatch},
        {"null into Double", scalar, null, sc::BadTypeMismatch},
        {"Double into Duration", Typed("i=290", -1), value(ua::Variant::Scalar(2.5)), sc::Good},
        {"Int32 into Number", Typed("i=26", -1), value(ua::Variant::Scalar(int32_t{2})), sc::Good},
        {"String into Number", Typed("i=26", -1), value(ua::Variant::Scalar(opc::String("2"))), sc::BadTypeMismatch},
        {"Int32 into an enumeration", Typed("i=852", -1), value(ua::Variant::Scalar(int32_t{0})), sc::Good},
        {"Double into an enumeration", Typed("i=852", -1), value(ua::Variant::Scalar(0.0)), sc::BadTypeMismatch},
        {"String into BaseDataType", Typed("i=24", -2), value(ua::Variant::Scalar(opc::String("x"))), sc::Good},
        {"null into BaseDataType", Typed("i=24", -2), null, sc::Good},
        {"3 Doubles into [3]", Typed("i=11", 1, {3}), value(ua::Variant::Array(std::vector<double>{1, 2, 3})),
         sc::Good},
        {"4 Doubles into [3]", Typed("i=11", 1, {3}), value(ua::Variant::Array(std::vector<double>{1, 2, 3, 4})),
         sc::BadTypeMismatch},
        {"scalar into rank 1", Typed("i=11", 1), value(ua::Variant::Scalar(1.0)), sc::BadTypeMismatch},
        {"2x2 into rank 1", Typed("i=11", 1), value(ua::Variant::Matrix(std::vector<double>{1, 2, 3, 4}, {2, 2})),
         sc::BadTypeMismatch},
        {"2x2 into rank 2", Typed("i=11", 2), value(ua::Variant::Matrix(std::vector<double>{1, 2, 3, 4}, {2, 2})),
         sc::Good},
        {"array into one or more", Typed("i=11", 0), value(ua::Variant::Array(std::vector<double>{1})), sc::Good},
        {"scalar into one or more", Typed("i=11", 0), value(ua::Variant::Scalar(1.0)), sc::BadTypeMismatch},
        {"scalar into scalar or one", Typed("i=11", -3), value(ua::Variant::Scalar(1.0)), sc::Good},
        {"2x2 into scalar or one", Typed("i=11", -3),
         value(ua::Variant::Matrix(std::vector<double>{1, 2, 3, 4}, {2, 2})), sc::BadTypeMismatch},
        {"ByteString into Byte[]", Typed("i=3", 1), value(ua::Variant::Scalar(opc::ByteString(std::vector<uint8_t>{1}))),
         sc::Good},
        {"ByteString into scalar Byte", Typed("i=3", -1),
         value(ua::Variant::Scalar(opc::ByteString(std::vector<uint8_t>{1}))), sc::BadTypeMismatch},
    };
    for (const auto& c : cases) {
        const SCOPED_TRACE(c.name);
        const ua::DataValue before = Ns().Attribute(ua::NodeId(c.node), ui::AttributeId::Value).ToDataValue();
        EXPECT_EQ(WriteOf({Wv(c.node, 13, c.written)}), std::vector<sc::StatusCode>{c.want});
        const ua::DataValue after = Ns().Attribute(ua::NodeId(c.node), ui::AttributeId::Value).ToDataValue();
        // Compares whole DataValues, so a refused write may not alter the status or time-stamps
        // either.
        EXPECT_EQ(after, c.want == sc::Good ? c.written : before);
    }
}

// Status, source time-stamp and mask are kept along with the number, both in the node and in what
// a later read returns.
TEST_F(Attributes, AWrittenValueIsStoredAsTheClientSentIt) {
    const std::string node = Variable(3);
    ua::DataValue dv = Dbl(42, opc::DateTime::FromUnix(1'760'000'000));
    dv.EncodingMask = dv.EncodingMask | mask::Status;
    // A status other than plain Good with good severity, so a write that put Good in its place
    // would be noticed.
    dv.Status = sc::GoodNoData;
    ASSERT_EQ(WriteOf({Wv(node, 13, dv)}), std::vector<sc::StatusCode>{sc::Good});
    EXPECT_EQ(Ns().Attribute(ua::NodeId(node), ui::AttributeId::Value).ToDataValue(), dv);
    // Asks for neither time-stamp, so the read adds no bit of its own and the result can equal the
    // written value exactly. The source time-stamp comes back because it was stored.
    auto r = ReadOf({Rv(node, 13)}, 3);
    EXPECT_EQ(r[0], dv);
}

// On a historizing variable the hook runs before the value is stored and can stop the write. Its
// error becomes the status of the write: a status inside it is used even when wrapped in text, and
// an error without one becomes BadInternalError. On a variable that is not historizing the hook is
// not called, so its error "never" has no effect.
TEST_F(Attributes, WriteHooksOfHistorizingVariables) {
    struct Case {
        const char* name;
        bool historizing;
        velmora::Error answer;
        sc::StatusCode want;
        int calls;
        bool stored;
    } cases[] = {
        {"hook succeeds", true, {}, sc::Good, 1, true},
        {"hook fails with a status", true, sc::BadCommunicationError.ToError(), sc::BadCommunicationError, 1, false},
        {"hook fails with a wrapped status", true,
         velmora::Error::Wrap("cache: ", sc::BadOutOfMemory.ToError()), sc::BadOutOfMemory, 1, false},
        {"hook fails without status", true, velmora::Error::Text("row cache full"), sc::BadInternalError, 1, false},
        {"not historizing: no hook", false, velmora::Error::Text("never"), sc::Good, 0, true},
    };
    for (const auto& c : cases) {
        // A new variable per case gives each its starting value 1, and keeps the hook of an
        // earlier case from being called after the locals it captured by reference are gone.
        const std::string node = Variable(3, c.historizing);
        int calls = 0;
        events->SetWriteEvent(ua::NodeId(node), 13,
                              [&](const ui::RequestContext&, ui::Application& a,
                                  const tns::WriteValue& w) -> velmora::Error {
                                  ++calls;
                                  EXPECT_EQ(&a, app.get());
                                  // The hook is handed the value about to be written, since the
                                  // node cannot show it yet.
                                  EXPECT_EQ(DoubleOf(w.Value), 5) << c.name;
                                  // The node still holds the old value while the hook runs.
                                  EXPECT_EQ(Stored(node), 1) << c.name;
                                  return c.answer;
                              });
        EXPECT_EQ(WriteOf({Wv(node, 13, Dbl(5))}), std::vector<sc::StatusCode>{c.want}) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(Stored(node), c.stored ? 5 : 1) << c.name;
    }
}

// Without a write hook the value goes to the history first and reaches the node once the history
// has taken it, so the two cannot disagree. The first write, made with no history database set,
// goes to the node directly.
TEST_F(Attributes, HistorizingWithoutHookInsertsIntoHistoryAndWhatItRefusesIsRefused) {
    const std::string node = Variable(3, true);
    // No history database: no history to lose the value from, Good.
    EXPECT_EQ(WriteOf({Wv(node, 13, Dbl(5))}), std::vector<sc::StatusCode>{sc::Good});
    auto hd = std::make_shared<RecordingHistory>();
    // The recording history answers this status to each update until it is changed further down.
    hd->UpdateStatus = sc::BadOutOfService;
    app->SetHistoryDatabase(hd);
    // The history's refusal is the write's, and the node keeps its value.
    EXPECT_EQ(WriteOf({Wv(node, 13, Dbl(6)), Wv(Variable(3, false), 13, Dbl(7))}),
              (std::vector<sc::StatusCode>{sc::BadOutOfService, sc::Good}));
    // Two values were written and one call recorded: the variable that is not historizing does not
    // go to the history, and its write succeeds next to the refused one.
    ASSERT_EQ(hd->Calls.size(), 1u);
    EXPECT_EQ(hd->Calls[0].Kind, "UpdateData");
    EXPECT_EQ(hd->Calls[0].Nodes, std::vector<std::string>{node});
    // Inserting, and not replacing, is what lets a history refuse a second value at a time it
    // already holds.
    EXPECT_EQ(hd->Calls[0].Update.PerformInsertReplace, perform_update_type::PerformUpdateType::Insert);
    ASSERT_EQ(hd->Calls[0].Update.UpdateValues->size(), 1u);
    EXPECT_EQ((*hd->Calls[0].Update.UpdateValues)[0], Dbl(6));
    // Still 5 from the write made before the database was set; the refused 6 has not reached the
    // node.
    EXPECT_EQ(Stored(node), 5);
    // The same write now passes, so the refusal left nothing behind that blocks a retry.
    hd->UpdateStatus = sc::Good;
    EXPECT_EQ(WriteOf({Wv(node, 13, Dbl(6))}), std::vector<sc::StatusCode>{sc::Good});
    EXPECT_EQ(Stored(node), 6);
}

// A value the memory history already holds at its source time is refused, not dropped
// under Good: the node and the history keep the first.
TEST_F(Attributes, AHistorizedWriteTheHistoryRefusesLeavesNodeAndHistoryAsTheyWere) {
    app->SetHistoryDatabase(std::make_shared<history_database_memory::HistoryDatabase>());
    const std::string node = Variable(3, true);
    // Both writes use this one source time, which is what makes the second insert collide although
    // its value differs.
    const auto at = opc::DateTime::FromUnix(1'760'000'000);
    ASSERT_EQ(WriteOf({Wv(node, 13, Dbl(3, at))}), std::vector<sc::StatusCode>{sc::Good});
    EXPECT_EQ(WriteOf({Wv(node, 13, Dbl(4, at))}), std::vector<sc::StatusCode>{sc::BadEntryExists});
    EXPECT_EQ(Stored(node), 3);
}

// The checks come in the same order as for Read: channel, session table, token, address space. The
// first case takes the session table away as well, so BadSecureChannelIdInvalid shows that the
// channel is checked before it.
TEST_F(Attributes, WriteRefusals) {
    struct Case {
        const char* name;
        std::function<void(Attributes&)> setup;
        uint32_t channelId;
        sc::StatusCode want;
    } cases[] = {
        {"foreign channel", [](Attributes& t) { t.app->SetSessions(nullptr); }, 99, sc::BadSecureChannelIdInvalid},
        {"no session table", [](Attributes& t) { t.app->SetSessions(nullptr); }, kChannelId, sc::BadInternalError},
        {"unknown token", [](Attributes& t) { t.token = ua::NodeId("i=5"); }, kChannelId, sc::BadSessionIdInvalid},
        {"no address space", [](Attributes& t) { t.app->SetAddressSpace(nullptr); }, kChannelId,
         sc::BadInternalError},
    };
    for (const auto& c : cases) {
        // Sets the fixture up afresh, as a case may have removed the session table or the address
        // space or replaced the token.
        SetUp();
        c.setup(*this);
        // The request names no nodes, which is enough here because each of these refusals concerns
        // the request as a whole.
        EXPECT_EQ(FaultOf(Call(Write, std::make_shared<tns::WriteRequest>(), c.channelId)), c.want) << c.name;
    }
}

// Values written to a historizing variable land in the in-memory back end and come back
// from HistoryRead in source-time order.
TEST_F(Attributes, WrittenValuesComeBackFromTheMemoryHistoryInOrder) {
    app->SetHistoryDatabase(std::make_shared<history_database_memory::HistoryDatabase>());
    const std::string node = Variable(3, true);
    const auto at = [](int s) { return opc::DateTime::FromUnix(1'760'000'000 + s); };
    // The latest value is written first and the two earlier ones after it in one request. An order
    // of arrival would give 3, 1, 2, so the expected 1, 2, 3 can come from sorting by source time
    // alone.
    ASSERT_EQ(WriteOf({Wv(node, 13, Dbl(3, at(3)))}), std::vector<sc::StatusCode>{sc::Good});
    ASSERT_EQ(WriteOf({Wv(node, 13, Dbl(1, at(1))), Wv(node, 13, Dbl(2, at(2)))}),
              (std::vector<sc::StatusCode>{sc::Good, sc::Good}));

    tns::ReadRawModifiedDetails d;
    // Both times: a read with only an end runs newest first and needs a count.
    d.StartTime = at(0);
    // The range from 0 to 10 seconds leaves room on both sides of the values at 1, 2 and 3, so the
    // test does not depend on whether the bounds themselves are included.
    d.EndTime = at(10);
    auto req = std::make_shared<tns::HistoryReadRequest>();
    // i=649 names the binary encoding of ReadRawModifiedDetails. It has to match the type of `d`,
    // since the id tells the service how to decode the body.
    req->HistoryReadDetails =
        ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=649"), extension_object_encoding::ByteString, d);
    tns::HistoryReadValueId id;
    id.NodeId = ua::NodeId(node);
    req->NodesToRead = std::vector{id};
    const auto& res = Answer<tns::HistoryReadResponse>(Call(service::HistoryRead, req), "i=667");
    ASSERT_EQ(res.Results->size(), 1u);
    tns::HistoryData data;
    // The history comes back as an encoded body inside the result, so it is decoded here before
    // its values can be compared.
    ASSERT_TRUE(data.UnmarshalDefaultBinary(*(*res.Results)[0].HistoryData.Body, 0).has_value());
    std::vector<double> got;
    for (const auto& v : *data.DataValues) got.push_back(DoubleOf(v));
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace velmora::service_test
