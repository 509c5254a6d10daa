#include <gtest/gtest.h>

#include <functional>

#include "address_space/address_space/address_space.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/subtype_cache.h"
#include "address_space/ui/type_queries.h"

namespace velmora {
namespace {

// An address space whose hierarchy is written by hand: each subtype names its
// supertype with an inverse HasSubtype reference, as the nodeset loader stores them.
class TypeTree : public ::testing::Test {
protected:
    std::shared_ptr<node_provider_static::Namespace> ns = node_provider_static::New(2048);
    std::shared_ptr<address_space::AddressSpace> as = address_space::New(ns);

    void SetUp() override { as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora:app"}); }

    void Subtype(const ua::NodeId& sub, const ua::ExpandedNodeId& super) {
        const tns::ReferenceNode r = ui::NewReference("i=45", true, super);
        ns->AppendReferences(sub, std::span(&r, 1));
    }
    // T0 -> T1 -> ... -> Tsteps; returns the name of T<i>.
    static ua::NodeId T(int i) { return ua::NodeId("ns=1;i=" + std::to_string(100000 + i)); }
    void Chain(int steps) {
        for (int i = 0; i < steps; ++i) Subtype(T(i), ua::ExpandedNodeId(T(i + 1).String()));
    }
};

TEST(DataTypes, BuiltInTypeOfADataTypeId) {
    struct Case {
        const char* id;
        uint8_t type;
    };
    const Case cases[] = {
        {"i=1", 1},   {"i=11", 11}, {"i=12", 12}, {"i=22", 22}, {"i=24", 24}, {"i=25", 25}, {"i=29", 6},
        {"i=0", 0},   {"i=26", 0},  {"i=27", 0},  {"i=28", 0},  {"i=290", 0}, {"i=011", 0}, {"ns=0;i=11", 0},
        {"ns=1;i=11", 0}, {"s=11", 0}, {"i=11 ", 0}, {"i=", 0},  {"", 0},      {"i=4294967307", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::DataTypeToUAType(c.id).Bits, c.type) << '"' << c.id << '"';
}

TEST_F(TypeTree, UnexpandedMakesTheIdLocal) {
    struct Case {
        const char* in;
        const char* out;
        bool found;
    };
    const Case cases[] = {
        {"svr=3;i=2253", "i=2253", true},
        {"svr=3;ns=2;s=x", "ns=2;s=x", true},
        {"ns=0;i=85", "i=85", true},
        {"nsu=urn:velmora:app;s=Plant", "ns=1;s=Plant", true},
        {"nsu=http://opcfoundation.org/UA/;i=85", "i=85", true},
        {"svr=1;nsu=urn:velmora:app;i=5", "ns=1;i=5", true},
        {"nsu=urn:other;i=5", "i=5", false},
        {"Plant", "s=Plant", true},
        // Local as written, or rebuilt when the index part is omitted or the kind missing.
        {"ns=2;s=x", "ns=2;s=x", true},
        {"ns=00;i=5", "ns=00;i=5", true},
        {"ns=;i=5", "i=5", true},
        {"ns=1;x", "ns=1;s=x", true},
    };
    for (const auto& c : cases) {
        const auto r = ui::Unexpanded(*as, c.in);
        EXPECT_EQ(r.NodeId.String(), c.out) << c.in;
        EXPECT_EQ(r.Found, c.found) << c.in;
    }
}

TEST_F(TypeTree, ChainLengthsAtTheStepLimits) {
    struct Case {
        int steps;
        bool isSubtype;
        bool isSubtype0;
    };
    const Case cases[] = {{1, true, true}, {1024, true, true}, {1025, true, false}, {1026, false, false}};
    for (const auto& c : cases) {
        ns = node_provider_static::New(2048);
        as = address_space::New(ns);
        Chain(c.steps);
        EXPECT_EQ(ui::IsSubtype(*as, T(0), T(c.steps)), c.isSubtype) << c.steps << " steps";
        EXPECT_EQ(ui::IsSubtype0(*as, T(0), T(c.steps)), c.isSubtype0) << c.steps << " steps";
        EXPECT_FALSE(ui::IsSubtype(*as, T(c.steps), T(0))) << c.steps << " steps, swapped";
        EXPECT_FALSE(ui::IsSubtype0(*as, T(0), T(0))) << "a type is not its own subtype";
    }
}

TEST_F(TypeTree, FindVariantTypeWithinItsLimit) {
    Chain(1024);
    Subtype(T(1024), "i=11");
    // 1025 DataTypes are looked at before Double (T0..T1024, then i=11 at the 1026th).
    EXPECT_FALSE(ui::FindVariantType(*as, T(0), 1024).Found);
    EXPECT_FALSE(ui::FindVariantType(*as, T(0), 1025).Found);
    const auto r = ui::FindVariantType(*as, T(0), 1026);
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Type.Bits, 11);
    EXPECT_FALSE(ui::FindVariantType(*as, T(1), 1024).Found) << "Double would be the 1025th";
    EXPECT_EQ(ui::FindVariantType(*as, T(2), 1024).Type.Bits, 11) << "Double is the 1024th";

    // Built-in itself; Enumeration; no supertype; an unknown namespace URI; a limit of 0.
    EXPECT_EQ(ui::FindVariantType(*as, "i=13", 1).Type.Bits, 13);
    Subtype("ns=1;s=Colours", "i=29");
    EXPECT_EQ(ui::FindVariantType(*as, "ns=1;s=Colours", 1024).Type.Bits, 6);
    EXPECT_FALSE(ui::FindVariantType(*as, "ns=1;s=Orphan", 1024).Found);
    Subtype("ns=1;s=Far", "nsu=urn:nowhere;i=11");
    EXPECT_FALSE(ui::FindVariantType(*as, "ns=1;s=Far", 1024).Found);
    Subtype("ns=1;s=Near", "nsu=http://opcfoundation.org/UA/;i=11");
    EXPECT_EQ(ui::FindVariantType(*as, "ns=1;s=Near", 1024).Type.Bits, 11);
    EXPECT_FALSE(ui::FindVariantType(*as, "i=11", 0).Found);
    EXPECT_FALSE(ui::FindVariantType(*as, "i=11", -1).Found);
}

TEST_F(TypeTree, CyclesEndAtTheLimit) {
    Subtype("ns=1;s=A", "ns=1;s=B");
    Subtype("ns=1;s=B", "ns=1;s=A");
    EXPECT_FALSE(ui::IsSubtype(*as, "ns=1;s=A", "i=31"));
    EXPECT_FALSE(ui::IsSubtype0(*as, "ns=1;s=A", "i=31"));
    EXPECT_FALSE(ui::FindVariantType(*as, "ns=1;s=A", 1024).Found);
    EXPECT_TRUE(ui::IsSubtype(*as, "ns=1;s=A", "ns=1;s=A")) << "a cycle leads back to the type itself";
}

TEST_F(TypeTree, OnlyTheFirstInverseHasSubtypeIsFollowed) {
    const tns::ReferenceNode refs[] = {
        ui::NewReference("i=45", false, "i=33"),  // forward: not a supertype
        ui::NewReference("i=46", true, "i=33"),   // another reference type
        ui::NewReference("i=45", true, "i=32"),
        ui::NewReference("i=45", true, "i=33"),   // a second supertype is never looked at
    };
    ns->AppendReferences("i=34", refs);
    Subtype("i=33", "i=31");
    EXPECT_TRUE(ui::IsSubtype(*as, "i=34", "i=32"));
    EXPECT_FALSE(ui::IsSubtype(*as, "i=34", "i=33"));
    EXPECT_FALSE(ui::IsSubtype(*as, "i=34", "i=31"));
    // The supertype is compared part by part: an explicit namespace 0 matches.
    EXPECT_TRUE(ui::IsSubtype0(*as, "i=34", "ns=0;i=32"));
}

// Every change that can turn an answer must reach the next question, even when the same
// question was answered (and kept) before the change.
TEST_F(TypeTree, AnswersFollowChangesOfTheHierarchy) {
    struct Case {
        const char* name;
        std::function<void()> before;  // the hierarchy when first asked
        const char* sub;
        const char* super;
        bool first;
        std::function<void()> change;
        bool then;
    };
    const Case cases[] = {
        {"a supertype added to a type that had none", [this] { Subtype("ns=1;s=B", "i=33"); },
         "ns=1;s=A", "i=33", false, [this] { Subtype("ns=1;s=A", "ns=1;s=B"); }, true},
        {"a supertype added further up the chain", [this] { Subtype("ns=1;s=A", "ns=1;s=B"); },
         "ns=1;s=A", "i=31", false, [this] { Subtype("ns=1;s=B", "i=31"); }, true},
        {"the subtype's list removed",
         [this] {
             Subtype("ns=1;s=A", "ns=1;s=B");
             Subtype("ns=1;s=B", "i=33");
         },
         "ns=1;s=A", "i=33", true, [this] { ns->Delete("ns=1;s=A"); }, false},
        {"a namespace URI that the new table knows",
         [this] {
             as->SetNamespaceArray({"http://opcfoundation.org/UA/"});
             Subtype("ns=1;s=A", "nsu=urn:late;s=B");
             Subtype("ns=1;s=B", "i=33");
         },
         "ns=1;s=A", "i=33", false,
         [this] { as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:late"}); }, true},
        {"a namespace URI that the new table has at another index",
         [this] {
             Subtype("ns=1;s=A", "nsu=urn:velmora:app;s=B");
             Subtype("ns=1;s=B", "i=33");
         },
         "ns=1;s=A", "i=33", true,
         [this] { as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:x", "urn:velmora:app"}); },
         false},
    };
    for (const auto& c : cases) {
        ns = node_provider_static::New(64);
        as = address_space::New(ns);
        as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora:app"});
        c.before();
        for (int round = 0; round < 2; ++round) {  // the second round is answered from what was kept
            EXPECT_EQ(ui::IsSubtype(*as, c.sub, c.super), c.first) << c.name;
            EXPECT_EQ(ui::IsSubtype0(*as, c.sub, c.super), c.first) << c.name;
        }
        c.change();
        EXPECT_EQ(ui::IsSubtype(*as, c.sub, c.super), c.then) << c.name << ", after the change";
        EXPECT_EQ(ui::IsSubtype0(*as, c.sub, c.super), c.then) << c.name << ", after the change";
    }
}

// The step limits are part of the question: a chain of 1025 steps is a subtype for the
// one walk and not for the other, in either order of asking.
TEST_F(TypeTree, StepLimitsAreAnsweredApart) {
    Chain(1025);
    EXPECT_FALSE(ui::IsSubtype0(*as, T(0), T(1025)));
    EXPECT_TRUE(ui::IsSubtype(*as, T(0), T(1025)));
    EXPECT_FALSE(ui::IsSubtype0(*as, T(0), T(1025)));
}

// Type pairs come from clients' requests: asking about ever new types keeps the
// remembered answers bounded, and the answers stay right across the restart.
TEST_F(TypeTree, RememberedAnswersStayBounded) {
    Subtype("ns=1;s=A", "i=33");
    for (size_t i = 0; i < ui::SubtypeCache::kMaxAnswers + 10; ++i) {
        ASSERT_FALSE(ui::IsSubtype0(*as, "ns=1;s=A", ua::NodeId("ns=1;s=Nothing" + std::to_string(i))));
    }
    EXPECT_LE(as->Subtypes()->Size(), ui::SubtypeCache::kMaxAnswers);
    EXPECT_TRUE(ui::IsSubtype0(*as, "ns=1;s=A", "i=33"));
}

}  // namespace
}  // namespace velmora
