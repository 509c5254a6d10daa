#include <gtest/gtest.h>

#include "address_space/address_space/address_space.h"
#include "address_space/store_helpers.h"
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

}  // namespace
}  // namespace velmora
