/*
 * Exercises the attribute store, the reference store and the namespace that joins them, each built
 * fresh so that no state passes between tests. Attribute tests write with SetAttribute or
 * SetAttributeValue and read back through the single, the node-wide and the several-at-once reads,
 * which have to agree. Reference tests append lists, compare snapshots as text and hold the
 * remembered type definition against a plain scan of the same list. Node ids act as text keys
 * throughout, so two spellings of one id are two nodes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "address_space/attribute_provider/attribute_provider.h"
#include "address_space/reference_database_map/reference_database_map.h"
#include "address_space/store_helpers.h"

namespace velmora {
namespace {

using testing::Dv;
using testing::ExpectEmpty;
using testing::RefTexts;
using A = ui::AttributeId;

// There are two ways to miss: the node is unknown, or the node is there but lacks the attribute.
// Both must read alike, so a caller cannot tell them apart by the value.
TEST(AttributeStore, AbsentNodeAndAbsentAttributeReadAsTheEmptyValue) {
    auto store = attribute_provider::New(4);
    store->SetAttribute("i=85", A::DisplayName, Dv(ua::Variant::Scalar(ua::LocalizedText{{}, "Objects"})));
    ExpectEmpty(store->Attribute("i=1", A::DisplayName), "node never written");
    ExpectEmpty(store->Attribute("i=85", A::BrowseName), "attribute never written on a present node");
}

// The first write to a node fixes the capacity of its table. An Int32 NodeClass picks the size for
// that class; other first writes get 19, the same as a Variable, even if the class arrives later.
TEST(AttributeStore, FirstWriteSizesTheTableByNodeClass) {
    struct Case {
        const char* name;
        A attr;
        ua::Variant value;
        size_t size;
    };
    // Near misses sit beside the eight classes: 3 is none of the listed class values, and a UInt32
    // 32 has the right number in the wrong type, so both give 19. An Int32 array holding 32 still
    // counts as ReferenceType and gives 13.
    const Case cases[] = {
        {"Object", A::NodeClass, ua::Variant::Scalar<int32_t>(1), 11},
        {"Variable", A::NodeClass, ua::Variant::Scalar<int32_t>(2), 19},
        {"Method", A::NodeClass, ua::Variant::Scalar<int32_t>(4), 12},
        {"ObjectType", A::NodeClass, ua::Variant::Scalar<int32_t>(8), 11},
        {"VariableType", A::NodeClass, ua::Variant::Scalar<int32_t>(16), 15},
        {"ReferenceType", A::NodeClass, ua::Variant::Scalar<int32_t>(32), 13},
        {"DataType", A::NodeClass, ua::Variant::Scalar<int32_t>(64), 12},
        {"View", A::NodeClass, ua::Variant::Scalar<int32_t>(128), 12},
        {"no class", A::NodeClass, ua::Variant::Scalar<int32_t>(3), 19},
        {"class as UInt32", A::NodeClass, ua::Variant::Scalar<uint32_t>(32), 19},
        {"empty Variant", A::NodeClass, ua::Variant{}, 19},
        {"Int32 array of ReferenceType", A::NodeClass, ua::Variant::Array<int32_t>({32}), 13},
        {"DisplayName first", A::DisplayName, ua::Variant::Scalar(ua::LocalizedText{{}, "x"}), 19},
    };
    for (const auto& c : cases) {
        // The store is new for each case because the node id is the same in all of them, and a
        // table left by the former case would keep its size.
        auto store = attribute_provider::New(1);
        store->SetAttribute("ns=1;s=n", c.attr, Dv(c.value));
        EXPECT_EQ(store->TableCapacity("ns=1;s=n"), c.size) << c.name;
        EXPECT_EQ(*store->Attribute("ns=1;s=n", c.attr).Value, c.value) << c.name << ": the value is stored all the same";
        // A later NodeClass write does not resize what exists.
        store->SetAttribute("ns=1;s=n", A::NodeClass, Dv(ua::Variant::Scalar<int32_t>(1)));
        // Description is new to the table in every case, so this checks an added entry as well as
        // the class write above.
        store->SetAttribute("ns=1;s=n", A::Description, Dv(ua::Variant::Scalar(ua::LocalizedText{})));
        EXPECT_EQ(store->TableCapacity("ns=1;s=n"), c.size) << c.name << " after later writes";
    }
}

TEST(AttributeStore, SecondWriteReplacesTheWholeValueAndReadsShareTheVariant) {
    auto store = attribute_provider::New(1);
    // Mask 0x0F and four non-zero fields go in first, so a store that merged the second write
    // field by field would leave something to see.
    ui::SharedDataValue first = Dv(ua::Variant::Scalar(1.5), 0x0F);
    first.Status = 0x80000000;
    first.SourceTimestamp = opc::DateTime{1700000000, 0, 0};
    first.ServerTimestamp = opc::DateTime{1700000001, 0, 0};
    first.SourcePicoseconds = 7;
    store->SetAttribute("i=2258", A::Value, first);

    ui::SharedDataValue second = Dv(ua::Variant::Scalar(2.5), 0x01);
    // Mask 0x01 announces just the value, while server picoseconds have the bit 0x20 in a
    // DataValue. The 3 must still come back: the store keeps fields as given and does not filter
    // them by the mask.
    second.ServerPicoseconds = 3;
    store->SetAttribute("i=2258", A::Value, second);

    ui::SharedDataValue got = store->Attribute("i=2258", A::Value);
    EXPECT_EQ(got.EncodingMask.Bits, 0x01);
    EXPECT_EQ(got.Status.Code, 0u);
    EXPECT_TRUE(got.SourceTimestamp == opc::ZeroDate);
    EXPECT_TRUE(got.ServerTimestamp == opc::ZeroDate);
    EXPECT_EQ(got.SourcePicoseconds, 0);
    EXPECT_EQ(got.ServerPicoseconds, 3);
    // This compares addresses, so an equal copy would fail. A writer that keeps its Variant shares
    // it with the readers.
    EXPECT_EQ(got.Value.get(), second.Value.get()) << "the writer's Variant is the one every reader gets";
    EXPECT_EQ(store->Attribute("i=2258", A::Value).Value.get(), second.Value.get());
    // The store swaps the pointer and does not assign into the old Variant. A reader still holding
    // the earlier value goes on seeing 1.5.
    EXPECT_EQ(*first.Value, ua::Variant::Scalar(1.5)) << "a replaced Variant is left as it was";
}

TEST(AttributeStore, AnyAttributeIdIsKept) {
    // Ids beyond the standard ones (a client may write any number) are stored and found
    // too, also when there are so many that the standard ones come after them.
    auto store = attribute_provider::New(1);
    const ua::NodeId n = "ns=1;s=odd";
    store->SetAttribute(n, A::Value, Dv(ua::Variant::Scalar<int32_t>(13)));
    // These are the 300 ids from 28 to 327. Value is written before them and DataType after, so a
    // standard id has to be found on either side of the block.
    for (uint32_t a = 28; a < 28 + 300; ++a) store->SetAttribute(n, A(a), Dv(ua::Variant::Scalar<uint32_t>(a)));
    store->SetAttribute(n, A::DataType, Dv(ua::Variant::Scalar(ua::NodeId("i=11"))));
    // This id is above the signed 32-bit range and far too large to serve as a plain array index.
    store->SetAttribute(n, A(4000000000u), Dv(ua::Variant::Scalar<uint32_t>(7)));
    // Reading starts after the last write, so entries must survive all the growth that later
    // writes caused.
    for (uint32_t a = 28; a < 28 + 300; ++a) {
        auto got = store->Attribute(n, A(a));
        // The assert ends the test before the next line would dereference a null Variant.
        ASSERT_NE(got.Value, nullptr) << a;
        EXPECT_EQ(*got.Value, ua::Variant::Scalar<uint32_t>(a)) << a;
    }
    EXPECT_EQ(*store->Attribute(n, A::Value).Value, ua::Variant::Scalar<int32_t>(13));
    EXPECT_EQ(*store->Attribute(n, A::DataType).Value, ua::Variant::Scalar(ua::NodeId("i=11")));
    EXPECT_EQ(*store->Attribute(n, A(4000000000u)).Value, ua::Variant::Scalar<uint32_t>(7));
    ExpectEmpty(store->Attribute(n, A::BrowseName), "standard id never written, after many others");
    ExpectEmpty(store->Attribute(n, A(0)), "id 0");
    // A standard id that has just read as absent can still be added behind hundreds of others.
    store->SetAttribute(n, A::BrowseName, Dv(ua::Variant::Scalar(ua::QualifiedName{1, "late"})));
    EXPECT_EQ(*store->Attribute(n, A::BrowseName).Value, ua::Variant::Scalar(ua::QualifiedName{1, "late"}));
}

// In OPC UA "ns=0;i=85" and "i=85" name the same node, but here they are separate keys. Writers
// and readers therefore have to agree on one spelling.
TEST(AttributeStore, KeysAreTakenAsWritten) {
    auto ns = node_provider_static::New(4);
    ns->SetAttribute("ns=0;i=85", A::BrowseName, Dv(ua::Variant::Scalar(ua::QualifiedName{0, "explicit"})));
    ns->SetAttribute("i=85", A::BrowseName, Dv(ua::Variant::Scalar(ua::QualifiedName{0, "plain"})));
    EXPECT_EQ(*ns->Attribute("ns=0;i=85", A::BrowseName).Value, ua::Variant::Scalar(ua::QualifiedName{0, "explicit"}));
    EXPECT_EQ(*ns->Attribute("i=85", A::BrowseName).Value, ua::Variant::Scalar(ua::QualifiedName{0, "plain"}));
}

// Numeric namespace-0 ids are found by their number as well as by their text; the
// texts that spell the same number differently, or numbers too large for that, must
// still be keys of their own.
TEST(AttributeStore, EveryKeyFormFindsOnlyItsOwnNode) {
    auto store = attribute_provider::New(4);
    // The keys are chosen to collide if parsed loosely: leading zeros, 65535 and 65536 on either
    // side of the 16-bit limit, text that is not all digits, a string id that contains "i=85", and
    // no digits at all.
    const char* keys[] = {"i=0",  "i=00",     "i=7",      "i=07",    "i=85",    "i=085", "ns=0;i=85",
                          "i=65535", "i=65536", "i=999999", "i=1234567", "i=12a", "s=i=85", "i="};
    // Each node stores its own key as its name, and all are written before any is read. If "i=07"
    // were taken for 7, it would overwrite the name that "i=7" is expected to return.
    for (const char* k : keys) store->SetAttribute(k, A::BrowseName, Dv(ua::Variant::Scalar(ua::QualifiedName{0, k})));
    for (const char* k : keys) {
        auto v = store->Attribute(k, A::BrowseName);
        ASSERT_TRUE(v.Value) << k;
        EXPECT_EQ(*v.Value, ua::Variant::Scalar(ua::QualifiedName{0, k})) << k;
        // Both reads must hand out the very same Variant, which shows that their lookups end at
        // one entry.
        EXPECT_EQ(store->ReadNodeAttribute(k, A::BrowseName).Value.Value, v.Value) << k;
    }
    ExpectEmpty(store->Attribute("i=86", A::BrowseName), "a number never written");
    ExpectEmpty(store->Attribute("i=8", A::BrowseName), "a prefix of a written number");

    // A deleted node is gone by either way of finding it, and can be written again.
    store->Delete("i=85");
    ExpectEmpty(store->Attribute("i=85", A::BrowseName), "deleted");
    EXPECT_EQ(store->ReadNodeAttribute("i=85", A::BrowseName).NodeClass, 0);
    // Removing "i=85" must not take the node with the other spelling along.
    EXPECT_TRUE(store->Attribute("i=085", A::BrowseName).Value);
    // A different attribute is written this time, so a leftover of the old table would show up as
    // a BrowseName in the last check.
    store->SetAttribute("i=85", A::DisplayName, Dv(ua::Variant::Scalar(ua::LocalizedText{{}, "back"})));
    EXPECT_TRUE(store->Attribute("i=85", A::DisplayName).Value);
    ExpectEmpty(store->Attribute("i=85", A::BrowseName), "a new table after the delete");
}

// The read of one attribute with its node's class and access level follows every later
// write of either, and a value-only write keeps the status and time-stamps.
TEST(AttributeStore, NodeReadFollowsClassAccessAndValueWrites) {
    struct Case {
        const char* name;
        std::function<void(ui::AttributeProvider&)> write;
        int32_t nodeClass;
        uint8_t accessLevel;
    } cases[] = {
        {"nothing written", [](ui::AttributeProvider&) {}, 0, 0},
        {"class and access",
         [](ui::AttributeProvider& p) {
             p.SetAttribute("i=7", A::NodeClass, Dv(ua::Variant::Scalar<int32_t>(2)));
             p.SetAttribute("i=7", A::AccessLevel, Dv(ua::Variant::Scalar<uint8_t>(3)));
         },
         2, 3},
        {"class rewritten, access of another type",
         [](ui::AttributeProvider& p) {
             p.SetAttribute("i=7", A::NodeClass, Dv(ua::Variant::Scalar<int32_t>(2)));
             p.SetAttribute("i=7", A::AccessLevel, Dv(ua::Variant::Scalar<uint8_t>(3)));
             // The class reported by the node read has to follow the value-only path too; if it
             // stayed at 2, the expected 1 would fail.
             p.SetAttributeValue("i=7", A::NodeClass, std::make_shared<const ua::Variant>(ua::Variant::Scalar<int32_t>(1)));
             // The number is unchanged, but a UInt32 is not the Byte an access level must be. The
             // read gives 0, not the 3 of the earlier write.
             p.SetAttribute("i=7", A::AccessLevel, Dv(ua::Variant::Scalar<uint32_t>(3)));
         },
         1, 0},
        {"class without a Variant",
         [](ui::AttributeProvider& p) { p.SetAttribute("s=x", A::NodeClass, Dv(ua::Variant{}, 0)); }, 0, 0},
    };
    for (const auto& c : cases) {
        // Both implementations of the interface run every case, so they cannot drift apart in what
        // they report.
        for (auto store : {std::shared_ptr<ui::AttributeProvider>(attribute_provider::New(4)),
                           std::shared_ptr<ui::AttributeProvider>(std::make_shared<testing::RecordingNamespace>())}) {
            c.write(*store);
            const ui::NodeAttribute n = store->ReadNodeAttribute("i=7", A::NodeClass);
            EXPECT_EQ(n.NodeClass, c.nodeClass) << c.name;
            EXPECT_EQ(n.AccessLevel, c.accessLevel) << c.name;
            // In the last case "s=x" has a NodeClass entry with an empty Variant under mask 0; in
            // the others the node does not exist. Either way the class reads as 0.
            EXPECT_EQ(store->ReadNodeAttribute("s=x", A::NodeClass).NodeClass, 0) << c.name;
            // Several attributes in one read: each in its own place, an absent one empty,
            // the class as the single read gives it, and an absent node empty throughout.
            const ui::AttributeId several[] = {A::AccessLevel, A::DisplayName, A::NodeClass};
            // DisplayName is not written in any case, so the middle place stays empty. A read that
            // packed its results together would move the class from place 2 to place 1.
            ui::SharedDataValue got[3];
            EXPECT_EQ(store->ReadNodeAttributes("i=7", several, got), c.nodeClass) << c.name;
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(got[i].Value, store->Attribute("i=7", several[i]).Value) << c.name << ", attribute " << i;
            ui::SharedDataValue none[3];
            EXPECT_EQ(store->ReadNodeAttributes("s=nowhere", several, none), 0) << c.name;
            for (const auto& v : none) ExpectEmpty(v, c.name);
        }
    }

    auto store = attribute_provider::New(4);
    // The three bits mark value, status and source time-stamp as present, which makes the 0x07
    // that must survive the value-only write below.
    ui::SharedDataValue dv = Dv(ua::Variant::Scalar(1.5), 0x01 | 0x02 | 0x04);
    dv.Status = 0x40000000;
    dv.SourceTimestamp = opc::DateTime::FromUnix(1'700'000'000);
    store->SetAttribute("i=9", A::Value, dv);
    store->SetAttributeValue("i=9", A::Value, std::make_shared<const ua::Variant>(ua::Variant::Scalar(2.5)));
    const ui::SharedDataValue got = store->Attribute("i=9", A::Value);
    EXPECT_EQ(*got.Value, ua::Variant::Scalar(2.5));
    EXPECT_EQ(got.EncodingMask.Bits, 0x07);
    EXPECT_EQ(got.Status, dv.Status);
    EXPECT_EQ(got.SourceTimestamp, dv.SourceTimestamp);
    // Nothing was stored for "i=10", so there is no status or time to keep. The write creates the
    // entry with the value bit alone.
    store->SetAttributeValue("i=10", A::Value, std::make_shared<const ua::Variant>(ua::Variant::Scalar(3.5)));
    EXPECT_EQ(store->Attribute("i=10", A::Value).EncodingMask.Bits, 0x01);
}

// The store is a plain list and not a set: the same reference appended twice is listed twice, and
// readers see the order of appending.
TEST(ReferenceStore, ListsKeepOrderAndDuplicates) {
    auto refs = reference_database_map::New(4);
    EXPECT_TRUE(refs->References("i=1").empty()) << "unknown node";
    refs->AppendReferences("i=1", {});
    EXPECT_TRUE(refs->References("i=1").empty()) << "empty append on an unknown node";

    const tns::ReferenceNode r[] = {ui::NewReference("i=35", false, "i=2"), ui::NewReference("i=40", false, "i=61")};
    refs->AppendReferences("i=1", r);
    // This span covers just the first element, so the reference to "i=2" comes back on both sides
    // of the one to "i=61".
    refs->AppendReferences("i=1", std::span(r, 1));
    EXPECT_EQ(RefTexts(refs->References("i=1")),
              (std::vector<std::string>{"i=35 forward i=2", "i=40 forward i=61", "i=35 forward i=2"}));
}

TEST(ReferenceStore, SnapshotIsNotExtendedByLaterAppends) {
    auto refs = reference_database_map::New(4);
    const tns::ReferenceNode r = ui::NewReference("i=47", true, "i=85");
    refs->AppendReferences("i=2253", std::span(&r, 1));
    // A snapshot covers the entries present at the time of the call, here one. It has to stay
    // readable and keep that length even after the list has moved elsewhere.
    ui::ReferenceList before = refs->References("i=2253");
    // Enough appends to fill the reserved room and move the list more than once.
    for (int i = 0; i < 100; ++i) {
        const tns::ReferenceNode more = ui::NewReference("i=47", false, ua::ExpandedNodeId("i=" + std::to_string(i)));
        refs->AppendReferences("i=2253", std::span(&more, 1));
    }
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(RefTexts(before), std::vector<std::string>{"i=47 inverse i=85"});
    // The first reference and the hundred appended in the loop make 101.
    EXPECT_EQ(refs->References("i=2253").size(), 101u);
}

// The appended span points into the list that is growing, so the entries must be copied before
// their old block goes away. Three rounds double the list from 2 to 4, 8 and 16.
TEST(ReferenceStore, AppendingAViewOfTheSameList) {
    auto refs = reference_database_map::New(1);
    const tns::ReferenceNode r[] = {ui::NewReference("i=35", false, "i=2"), ui::NewReference("i=35", false, "i=3")};
    refs->AppendReferences("i=1", r);
    for (int i = 0; i < 3; ++i) {
        // The snapshot stays in scope until the append has returned, so the span has a holder the
        // whole time.
        ui::ReferenceList now = refs->References("i=1");
        refs->AppendReferences("i=1", now.Span());
    }
    auto texts = RefTexts(refs->References("i=1"));
    ASSERT_EQ(texts.size(), 16u);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], i % 2 ? "i=35 forward i=3" : "i=35 forward i=2") << i;
}

// The store keeps each node's type definition at hand instead of scanning its list; after
// every kind of change it must still name the target of the first forward reference of
// exactly "i=40", which the interface's own scan of the snapshot gives as the oracle.
TEST(ReferenceStore, TypeDefinitionFollowsEveryChangeOfTheList) {
    auto refs = reference_database_map::New(2);
    // This builds a step to run later. The references are captured by value, since the argument is
    // gone by then, and the store by reference.
    auto append = [&refs](std::vector<tns::ReferenceNode> r) {
        return std::function<void()>([&refs, r] { refs->AppendReferences("i=1", r); });
    };
    std::vector<tns::ReferenceNode> many;  // enough to move the list to a larger block
    for (int i = 0; i < 40; ++i) many.push_back(ui::NewReference("i=47", false, ua::ExpandedNodeId("i=" + std::to_string(100 + i))));
    // The steps share node "i=1" and run in order, each on the list the one before left, so moving
    // one changes what later ones expect. The third step holds three near misses: a wrong type, an
    // inverse "i=40", and "ns=0;i=40", which is a different text.
    const struct Step {
        const char* name;
        std::function<void()> change;
        const char* want;  // nullptr: none
    } steps[] = {
        {"unknown node", [] {}, nullptr},
        {"empty list", append({}), nullptr},
        {"other types, an inverse one, another spelling",
         append({ui::NewReference("i=35", false, "i=2"), ui::NewReference("i=40", true, "i=3"),
                 ui::NewReference("ns=0;i=40", false, "i=4")}),
         nullptr},
        {"first forward one, behind others", append({ui::NewReference("i=47", false, "i=5"), ui::NewReference("i=40", false, "i=61")}),
         "i=61"},
        {"a later one does not replace it", append({ui::NewReference("i=40", false, "i=62")}), "i=61"},
        {"the list moved to a larger block", append(many), "i=61"},
        {"its own view appended", [&refs] { refs->AppendReferences("i=1", refs->References("i=1").Span()); }, "i=61"},
        {"deleted with the list", [&refs] { refs->Delete("i=1"); }, nullptr},
        {"a new list has its own", append({ui::NewReference("i=35", false, "i=2"), ui::NewReference("i=40", false, "i=63")}),
         "i=63"},
    };
    struct Scan final : ui::ReferenceDatabase {  // the interface's default, over the same lists
        const reference_database_map::ReferenceDatabase& store;
        explicit Scan(const reference_database_map::ReferenceDatabase& s) : store(s) {}
        // The writing methods do nothing because the scan only reads; TypeDefinition is left to
        // the interface and works on what References returns.
        void AppendReferences(const ua::NodeId&, std::span<const tns::ReferenceNode>) override {}
        void Delete(const ua::NodeId&) override {}
        ui::ReferenceList References(const ua::NodeId& id) const override { return store.References(id); }
    } scan(*refs);
    for (const auto& step : steps) {
        step.change();
        // The marker text shows whether a search that finds nothing leaves the output argument
        // alone, which is part of the contract.
        ua::ExpandedNodeId got("untouched"), scanned("untouched");
        const bool found = refs->TypeDefinition("i=1", got);
        EXPECT_EQ(found, scan.TypeDefinition("i=1", scanned)) << step.name;
        EXPECT_EQ(got, scanned) << step.name;
        // The store and the scan could agree and both be wrong, so the result is also held against
        // the target written in the step.
        EXPECT_EQ(found, step.want != nullptr) << step.name;
        EXPECT_EQ(got.Text, step.want ? step.want : "untouched") << step.name;
    }
}

TEST(NamespaceStore, InitKeepsStoresAlreadyInPlace) {
    node_provider_static::Namespace ns;
    auto mine = attribute_provider::New(1);
    ns.AttributeProvider = mine;
    // Init creates what is still null and leaves the rest: the attribute store set above stays,
    // while the reference database is made here.
    ns.Init(8);
    EXPECT_EQ(ns.AttributeProvider, mine);
    ASSERT_NE(ns.ReferenceDatabase, nullptr);
    // The write goes through the namespace and the read through the store handed in, which proves
    // that both use one object.
    ns.SetAttribute("i=1", A::NodeClass, Dv(ua::Variant::Scalar<int32_t>(1)));
    EXPECT_NE(mine->Attribute("i=1", A::NodeClass).Value, nullptr) << "the namespace writes into the store it was given";
}

}  // namespace
}  // namespace velmora
