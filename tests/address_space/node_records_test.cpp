/*
 * Checks how node records become stored attributes and references, and how the helpers built on
 * them link nodes. Some tests write into a RecordingNamespace, whose call log shows the exact
 * order of writes; others write into a real static namespace and read the result back. The sharing
 * test compares nodes kept together in one store with the same nodes each kept alone, since
 * storing equal parts once must not show in any read. The remaining tests cover the reference
 * twins added by AddForwardReferences, the pair written by Organize, and folders made from a
 * browse name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_space/attribute_provider/attribute_provider.h"
#include "address_space/node/node.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/node_records.h"

namespace velmora {
namespace {

using testing::RecordingNamespace;
using testing::RefTexts;
using A = ui::AttributeId;

// "set <id> <attr>" for each attribute, in order.
std::vector<std::string> Sets(const std::string& id, std::initializer_list<int> attrs) {
    // Order matters here, because the result is compared element by element with the recorded
    // calls.
    std::vector<std::string> r;
    for (int a : attrs) r.push_back("set " + id + " " + std::to_string(a));
    return r;
}

// Fills just the fields that the record types used here have in common; whatever a test does not
// set afterwards keeps its default.
template <class R>
R Record(const char* id, node_class::NodeClass cls) {
    R r;
    r.NodeId = id;
    r.NodeClass = cls;
    r.BrowseName = {1, "n"};
    // One forward and one inverse reference, so a writer that lost or flipped the direction would
    // be noticed. The second argument of NewReference is true for inverse.
    r.References = std::vector{ui::NewReference("i=40", false, "i=58"), ui::NewReference("i=35", true, "i=85")};
    return r;
}

// Compares the whole call log, so a missing, extra or reordered write fails the case.
TEST(NodeRecords, EachClassWritesItsAttributesInOrderThenTheReferences) {
    using NC = node_class::NodeClass;
    // NodeClass (2) is expected ahead of NodeId (1); the rest follow in rising order.
    const std::initializer_list<int> common = {2, 1, 3, 4, 5, 6, 7, 24, 25, 26};
    struct Case {
        const char* name;
        std::function<void(ui::Namespace&)> write;
        std::vector<int> own;
    };
    // The record's C++ type decides which attributes follow, not its NodeClass field: the first
    // row carries class Object yet expects no EventNotifier (12). The numbers are in write order
    // too, so VariableType has IsAbstract (8) last.
    const Case cases[] = {
        {"Node", [](ui::Namespace& ns) { ui::SetNode(ns, Record<tns::Node>("i=1", NC::Object)); }, {}},
        {"Object", [](ui::Namespace& ns) { ui::SetObjectNode(ns, Record<tns::ObjectNode>("i=1", NC::Object)); }, {12}},
        {"Variable", [](ui::Namespace& ns) { ui::SetVariableNode(ns, Record<tns::VariableNode>("i=1", NC::Variable)); },
         {13, 14, 15, 16, 17, 18, 19, 20, 27}},
        {"Method", [](ui::Namespace& ns) { ui::SetMethodNode(ns, Record<tns::MethodNode>("i=1", NC::Method)); }, {21, 22}},
        {"View", [](ui::Namespace& ns) { ui::SetViewNode(ns, Record<tns::ViewNode>("i=1", NC::View)); }, {11, 12}},
        {"ObjectType", [](ui::Namespace& ns) { ui::SetObjectTypeNode(ns, Record<tns::ObjectTypeNode>("i=1", NC::ObjectType)); }, {8}},
        {"VariableType",
         [](ui::Namespace& ns) { ui::SetVariableTypeNode(ns, Record<tns::VariableTypeNode>("i=1", NC::VariableType)); },
         {13, 14, 15, 16, 8}},
        {"DataType", [](ui::Namespace& ns) { ui::SetDataTypeNode(ns, Record<tns::DataTypeNode>("i=1", NC::DataType)); }, {8}},
        {"ReferenceType",
         [](ui::Namespace& ns) { ui::SetReferenceTypeNode(ns, Record<tns::ReferenceTypeNode>("i=1", NC::ReferenceType)); },
         {8, 9, 10}},
    };
    for (const auto& c : cases) {
        // A fresh recorder per case, since the cases share the id i=1 and their calls would
        // otherwise run together.
        RecordingNamespace rec;
        c.write(rec);
        std::vector<std::string> want = Sets("i=1", common);
        // Both references of the record arrive in one call, hence the count 2. For Object the full
        // log is ten common sets, this entry, then "set i=1 12".
        want.push_back("refs i=1 2");
        for (int a : c.own) want.push_back("set i=1 " + std::to_string(a));
        // The references go in after the common part, before the class's own attributes.
        EXPECT_EQ(rec.Calls, want) << c.name;
        EXPECT_EQ(RefTexts(rec.References("i=1")), (std::vector<std::string>{"i=40 forward i=58", "i=35 inverse i=85"})) << c.name;
        // DataTypeDefinition is not written for any class, DataType included, and an attribute
        // that was not written reads as a null Value.
        EXPECT_EQ(rec.Attribute("i=1", A::DataTypeDefinition).Value, nullptr) << c.name;
    }
}

// Follows a matrix value through the store and back, together with the data value wrapped around
// it.
TEST(NodeRecords, VariableValueIsStoredAsGivenWithZeroDates) {
    auto ns = node_provider_static::New(4);
    auto rec = Record<tns::VariableNode>("ns=1;s=v", node_class::NodeClass::Variable);
    rec.Value = ua::Variant::Matrix<double>({1, 2, 3, 4}, {2, 2});
    rec.DataType = "i=11";
    rec.ValueRank = 2;
    rec.AccessLevel = 3;
    rec.Historizing = true;
    ui::SetVariableNode(*ns, rec);
    const ui::SharedDataValue v = ns->Attribute(rec.NodeId, A::Value);
    ASSERT_NE(v.Value, nullptr);
    EXPECT_EQ(*v.Value, rec.Value);
    // 0xCB is the array bit 0x80, the dimensions bit 0x40 and built-in type 11, Double: 128 + 64 +
    // 11 = 203. The 2 by 2 shape therefore survived storing.
    EXPECT_EQ(v.Value->EncodingMask.Bits, 0xCB);
    // Only the value bit is set, so status and time-stamps count as absent rather than as present
    // with zeros.
    EXPECT_EQ(v.EncodingMask.Bits, 0x01);
    EXPECT_EQ(v.Status.Code, 0u);
    EXPECT_EQ(v.SourceTimestamp.Ticks(), 0);
    EXPECT_EQ(node_attribute_provider::get::DataType(*ns, rec.NodeId).String(), "i=11");
    EXPECT_EQ(node_attribute_provider::get::ValueRank(*ns, rec.NodeId), 2);
    EXPECT_TRUE(node_attribute_provider::get::Historizing(*ns, rec.NodeId));
    // The attribute comes from the record's own ArrayDimensions, which was left unset; it is not
    // derived from ValueRank 2 or from the matrix's shape.
    EXPECT_EQ(*ns->Attribute(rec.NodeId, A::ArrayDimensions).Value, ua::Variant::Array<uint32_t>({}))
        << "an absent dimension list is stored as an empty array";
}

// Sets RolePermissions and leaves UserRolePermissions unset, so one write covers both the filled
// and the absent list.
TEST(NodeRecords, RolePermissionsAreExtensionObjectArrays) {
    auto ns = node_provider_static::New(4);
    tns::Node n = Record<tns::Node>("i=2253", node_class::NodeClass::Object);
    tns::RolePermissionType p;
    p.RoleId = "i=15656";
    p.Permissions = 0x1F;
    n.RolePermissions = std::vector{p};
    ui::SetNode(*ns, n);

    const ua::Variant none = *ns->Attribute(n.NodeId, A::UserRolePermissions).Value;
    // 0x96 is the array bit 0x80 plus built-in type 22, ExtensionObject. The element type is kept
    // even though there are no elements.
    EXPECT_EQ(none.EncodingMask.Bits, 0x96) << "an absent list is an empty array";
    EXPECT_EQ(none.ArrayLength, 0);

    const ua::Variant roles = *ns->Attribute(n.NodeId, A::RolePermissions).Value;
    ASSERT_EQ(roles.EncodingMask.Bits, 0x96);
    const auto* eos = roles.ValuesOf<ua::ExtensionObject>();
    // Must stop the test on failure, as the next line dereferences the pointer and takes the first
    // element.
    ASSERT_TRUE(eos && eos->size() == 1);
    const ua::ExtensionObject& eo = (*eos)[0];
    EXPECT_EQ(eo.TypeId.String(), "i=128");
    // Encoding 1 marks the body as a byte string, which the comparison of raw bytes below relies
    // on.
    EXPECT_EQ(eo.Encoding.Value, 1);
    // RoleId as a four-byte node id (namespace 0, 15656 = 0x3D28), then the UInt32.
    EXPECT_EQ(eo.Body, (opc::Bytes{0x01, 0x00, 0x28, 0x3D, 0x1F, 0x00, 0x00, 0x00}));

    // The helper makes one extension object per element with the given type id and encoding.
    // Comparing its second result with the stored object shows that the node writer and the helper
    // encode a permission alike, whatever its position.
    const auto list = ui::ToExtensionObjectsDefaultBinary("i=128", 1, std::vector{p, p});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], eo);
}

// Writing a record twice is not neutral: attributes are replaced, while references are appended
// again. Code that rewrites a node has to delete it first if its references are not to double.
TEST(NodeRecords, SecondWriteKeepsAttributesAndRepeatsReferences) {
    auto ns = node_provider_static::New(4);
    auto store = attribute_provider::New(4);
    // The store is attached before the first write, and the test keeps its own handle to ask for
    // table sizes.
    ns->AttributeProvider = store;
    auto rec = Record<tns::ObjectTypeNode>("ns=1;i=7", node_class::NodeClass::ObjectType);
    rec.IsAbstract = true;
    ui::SetObjectTypeNode(*ns, rec);
    // Ten common attributes plus IsAbstract make 11, so the table has no spare slots for an
    // ObjectType.
    EXPECT_EQ(store->TableCapacity(rec.NodeId), 11u) << "sized by class";
    const auto firstBrowse = ns->Attribute(rec.NodeId, A::BrowseName);
    ui::SetObjectTypeNode(*ns, rec);
    // Compares contents, not addresses; the second write may put an equal value in a new place.
    EXPECT_EQ(*ns->Attribute(rec.NodeId, A::BrowseName).Value, *firstBrowse.Value);
    EXPECT_EQ(*ns->Attribute(rec.NodeId, A::IsAbstract).Value, ua::Variant::Scalar(true));
    // Two references from the first write and the same two from the second.
    EXPECT_EQ(ns->References(rec.NodeId).size(), 4u);

    // A record without references still leaves an (empty) list behind.
    RecordingNamespace rn;
    tns::Node bare;
    bare.NodeId = "ns=1;i=8";
    ui::SetNode(rn, bare);
    // The reference call is the last one because a plain Node has no attributes of its own to
    // write after it.
    EXPECT_EQ(rn.Calls.back(), "refs ns=1;i=8 0");
}

// Every attribute of node `id` (1 to 27 and one past them) in `got` reads as in `want`:
// mask, status, both time-stamps and the value; through the one-attribute read and the
// read of them all at once.
void ExpectSameReads(const ui::Namespace& got, const ui::Namespace& want, const ua::NodeId& id,
                     const std::string& what) {
    // The results of the batch read match this list by position, so index i stands for attribute i
    // + 1 in the messages below.
    std::vector<ui::AttributeId> all;
    for (uint32_t a = 1; a <= 28; ++a) all.push_back(static_cast<ui::AttributeId>(a));
    std::vector<ui::SharedDataValue> many(all.size()), wanted(all.size());
    // Only the return values are compared here; the filled entries of the batch read are checked
    // in the loop.
    EXPECT_EQ(got.ReadNodeAttributes(id, all, many), want.ReadNodeAttributes(id, all, wanted)) << what;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string at = what + " " + id.String() + " attribute " + std::to_string(i + 1);
        // The single read of the expected namespace is the yardstick for both ways of reading the
        // other one, so a batch read that disagrees with the single read fails as well.
        const ui::SharedDataValue w = want.Attribute(id, all[i]);
        for (const ui::SharedDataValue& g : {got.Attribute(id, all[i]), many[i]}) {
            EXPECT_EQ(g.EncodingMask.Bits, w.EncodingMask.Bits) << at;
            EXPECT_EQ(g.Status, w.Status) << at;
            EXPECT_TRUE(g.SourceTimestamp == w.SourceTimestamp && g.ServerTimestamp == w.ServerTimestamp) << at;
            EXPECT_EQ(g.SourcePicoseconds, w.SourcePicoseconds) << at;
            EXPECT_EQ(g.ServerPicoseconds, w.ServerPicoseconds) << at;
            // Guards the dereference below. A failed ASSERT leaves only this helper, so the
            // calling test carries on with its next node.
            ASSERT_EQ(g.Value == nullptr, w.Value == nullptr) << at;
            if (g.Value) {
                EXPECT_EQ(*g.Value, *w.Value) << at;
            }
        }
    }
    // A value read also hands back the node's class and access level, which the loop above does
    // not look at.
    const ui::NodeAttribute g = got.ReadNodeAttribute(id, A::Value), w = want.ReadNodeAttribute(id, A::Value);
    EXPECT_EQ(g.NodeClass, w.NodeClass) << what;
    EXPECT_EQ(g.AccessLevel, w.AccessLevel) << what;
}

// Variables alike, as a tree of series has by the thousand: what they have alike is kept
// once, and still every node reads as if it were alone, and a write to one of them, also
// to an attribute it shares, changes that node and no other; so does removing the nodes
// and writing them again.
TEST(NodeRecords, VariablesAlikeShareWhatIsAlikeAndEachReadsAndWritesAsItsOwn) {
    // Four nodes give each a part: 1 and 2 get written to, while 0 and 3 stay untouched on either
    // side of them.
    constexpr int N = 4;
    const auto idOf = [](int i) { return ua::NodeId("ns=1;s=plant/line/series" + std::to_string(i)); };
    const auto series = [&](int i) {
        // Record takes C text, so the real NodeId is put in on the next line.
        auto v = Record<tns::VariableNode>("", node_class::NodeClass::Variable);
        v.NodeId = idOf(i);
        const std::string name = "series" + std::to_string(i);
        v.BrowseName = {1, name};
        v.DisplayName = ua::LocalizedText{std::string("en-US"), name};
        // Equal to the display name on purpose; expectShared later checks that the two are stored
        // as one value.
        v.Description = v.DisplayName;
        // Present but empty lists, as opposed to the absent ones in the tests above.
        v.RolePermissions.emplace();
        v.UserRolePermissions.emplace();
        v.Value = ua::Variant::Scalar(0.0);
        v.DataType = "i=11";
        v.ValueRank = -1;
        v.ArrayDimensions.emplace();
        v.AccessLevel = v.UserAccessLevel = 15;
        v.AccessLevelEx = 15;
        v.Historizing = true;
        return v;
    };
    // Each node alone in a store of its own, written as the tree writes it: what every read
    // must give.
    const auto alone = [&](int i) {
        // Each call builds a new namespace with one node, so no other node can influence the
        // expected reads and a test may alter the result freely.
        auto one = node_provider_static::New(2);
        ui::SetVariableNode(*one, series(i));
        return one;
    };
    auto ns = node_provider_static::New(8);
    auto store = attribute_provider::New(8);
    ns->AttributeProvider = store;
    for (int i = 0; i < N; ++i) ui::SetVariableNode(*ns, series(i));
    // Checked after the last node is in, so a later write that disturbed an earlier node would
    // show.
    for (int i = 0; i < N; ++i) ExpectSameReads(*ns, *alone(i), idOf(i), "built");

    // Compares addresses, not contents: equal values stored twice would read correctly and still
    // fail here. Nodes 0 and 2 differ in NodeId and names, which is why those are not in the list.
    const auto expectShared = [&](const std::string& what) {
        for (A a : {A::NodeClass, A::WriteMask, A::RolePermissions, A::DataType, A::ValueRank, A::ArrayDimensions,
                    A::AccessLevel, A::UserAccessLevel, A::MinimumSamplingInterval, A::Historizing, A::AccessLevelEx}) {
            EXPECT_EQ(ns->Attribute(idOf(0), a).Value.get(), ns->Attribute(idOf(2), a).Value.get())
                << what << ": " << attribute_id::String(a) << " kept once";
        }
        EXPECT_EQ(ns->Attribute(idOf(0), A::Description).Value.get(),
                  ns->Attribute(idOf(0), A::DisplayName).Value.get())
            << what << ": a description that reads as the display name is kept once";
        // The five are NodeId, BrowseName, DisplayName, Description and Value. What is shared
        // between nodes takes no room in the node's own table.
        EXPECT_EQ(store->TableCapacity(idOf(0)), 5u)
            << what << ": a finished node keeps room for its NodeId, names and Value alone";
    };
    expectShared("built");

    // A write of a shared attribute, one replacing its Variant, one the whole value.
    node_attribute_provider::set::Attribute(*ns, idOf(1), A::AccessLevel, ua::Variant::Scalar(uint8_t{1}));
    // The mask 0x0F declares value, status, source and server time-stamp, the four fields given
    // here. None of the shared attributes carried the last three, so the node must now keep a
    // complete data value of its own.
    ui::SharedDataValue dataType = testing::Dv(ua::Variant::Scalar(ua::NodeId("i=6")), 0x0F);
    dataType.Status = 0x40000000;
    dataType.SourceTimestamp = opc::DateTime{1700000000, 0, 0};
    dataType.ServerTimestamp = opc::DateTime{1700000001, 0, 0};
    ns->SetAttribute(idOf(2), A::DataType, dataType);
    // The same write goes to a lone node, so the expected result comes from the plain case instead
    // of being spelled out.
    auto one = alone(1);
    node_attribute_provider::set::Attribute(*one, idOf(1), A::AccessLevel, ua::Variant::Scalar(uint8_t{1}));
    auto two = alone(2);
    two->SetAttribute(idOf(2), A::DataType, dataType);
    ExpectSameReads(*ns, *one, idOf(1), "written");
    ExpectSameReads(*ns, *two, idOf(2), "written");
    // The access level that comes with a value read must follow a write to the AccessLevel
    // attribute, not stay at the 15 the node was built with.
    EXPECT_EQ(ns->ReadNodeAttribute(idOf(1), A::Value).AccessLevel, 1) << "the node's AccessLevel as reads see it";
    for (int i : {0, 3}) ExpectSameReads(*ns, *alone(i), idOf(i), "beside the written ones");

    // Removed (the node made last first) and written again, as a rebuild does.
    for (int i = N - 1; i >= 0; --i) ns->Delete(idOf(i));
    for (int i = 0; i < N; ++i) EXPECT_EQ(ns->Attribute(idOf(i), A::NodeClass).Value, nullptr) << "removed";
    for (int i = 0; i < N; ++i) ui::SetVariableNode(*ns, series(i));
    for (int i = 0; i < N; ++i) ExpectSameReads(*ns, *alone(i), idOf(i), "rebuilt");
    // Nodes 1 and 2 had left the sharing through their writes; after the rebuild node 2 shares its
    // DataType with node 0 again.
    expectShared("rebuilt");
}

// For an inverse reference from n to a target, the twin is the forward reference of the same type
// from the target back to n. The return value counts the twins added.
TEST(ForwardReferences, AddsMissingTwinsOnce) {
    auto ns = node_provider_static::New(8);
    const ua::NodeId n = "i=2253";
    const tns::ReferenceNode refs[] = {
        ui::NewReference("i=47", true, "i=85"),     // gets a twin
        ui::NewReference("i=40", true, "i=2004"),   // skipped: HasTypeDefinition
        ui::NewReference("i=37", true, "i=78"),     // skipped: HasModellingRule
        ui::NewReference("i=35", false, "i=2254"),  // skipped: forward
        ui::NewReference("i=46", true, "ns=1;s=none"),  // target has no list yet
        ui::NewReference("i=47", true, "i=85"),     // a duplicate sees the first one's twin
    };
    // The list is stored as given, duplicate included; sorting out happens in
    // AddForwardReferences.
    ns->AppendReferences(n, refs);
    const tns::ReferenceNode existing = ui::NewReference("i=35", false, "i=86");
    // An unrelated reference at the target must survive, and the twin goes in behind it.
    ns->AppendReferences("i=85", std::span(&existing, 1));

    // Of six references three are skipped and one is a duplicate, which leaves i=85 and
    // ns=1;s=none with a new twin each.
    EXPECT_EQ(ui::AddForwardReferences(*ns, n), 2u);
    EXPECT_EQ(RefTexts(ns->References("i=85")), (std::vector<std::string>{"i=35 forward i=86", "i=47 forward i=2253"}));
    EXPECT_EQ(RefTexts(ns->References("ns=1;s=none")), std::vector<std::string>{"i=46 forward i=2253"});
    EXPECT_TRUE(ns->References("i=2004").empty());
    EXPECT_TRUE(ns->References("i=78").empty());
    // The twins from the first call are found at their targets, so repeating the call is harmless.
    EXPECT_EQ(ui::AddForwardReferences(*ns, n), 0u) << "second call";

    // Holds nothing but references of the skipped kinds, so the count must be 0 on a first call as
    // well.
    const tns::ReferenceNode skipped[] = {ui::NewReference("i=40", true, "i=61"), ui::NewReference("i=37", true, "i=78"),
                                          ui::NewReference("i=47", false, "i=85")};
    ns->AppendReferences("i=9", skipped);
    EXPECT_EQ(ui::AddForwardReferences(*ns, "i=9"), 0u);
}

TEST(ForwardReferences, MatchesTwinsByExactText) {
    auto ns = node_provider_static::New(4);
    const tns::ReferenceNode up = ui::NewReference("i=47", true, "i=85");
    ns->AppendReferences("i=5", std::span(&up, 1));
    // A twin written with another spelling of the same id does not count.
    const tns::ReferenceNode other = ui::NewReference("i=47", false, "ns=0;i=5");
    ns->AppendReferences("i=85", std::span(&other, 1));
    // i=5 and ns=0;i=5 name the same node, yet the twin is added because the texts differ. Callers
    // have to keep to one spelling of an id, or a node ends up with two references for one
    // relation.
    EXPECT_EQ(ui::AddForwardReferences(*ns, "i=5"), 1u);
}

// The parent is the first argument and the child the second; both directions are written, the
// child's list first.
TEST(Organize, ChildInverseFirstThenParentForward) {
    RecordingNamespace rec;
    ui::Organize(rec, "i=85", "ns=2;s=Velmora");
    EXPECT_EQ(rec.Calls, (std::vector<std::string>{"refs ns=2;s=Velmora 1", "refs i=85 1"}));
    EXPECT_EQ(RefTexts(rec.References("ns=2;s=Velmora")), std::vector<std::string>{"i=35 inverse i=85"});
    EXPECT_EQ(RefTexts(rec.References("i=85")), std::vector<std::string>{"i=35 forward ns=2;s=Velmora"});
    ui::Organize(rec, "i=85", "ns=2;s=Velmora");
    // Organize does not look for an existing reference, so a second call leaves the parent with
    // two. Call it once per pair.
    EXPECT_EQ(rec.References("i=85").size(), 2u);
}

// The name becomes a string id in the name's own namespace. Namespace 0 gets no prefix, the
// separators ; and = are taken over unescaped, and an absent name gives an empty identifier.
TEST(Folders, BrowseNameGivesTheNodeId) {
    struct Case {
        ua::QualifiedName name;
        const char* id;
    };
    const Case cases[] = {
        {{2, "Temp"}, "ns=2;s=Temp"},
        {{0, "Temp"}, "s=Temp"},
        {{65535, "a;b=c"}, "ns=65535;s=a;b=c"},
        {{0, std::nullopt}, "s="},
    };
    for (const auto& c : cases) EXPECT_EQ(node::browseNameToNodeId(c.name).String(), c.id) << c.id;
}

TEST(Folders, NewFolderIsAStoredFolderObject) {
    auto ns = node_provider_static::New(4);
    const tns::ObjectNode f = node::NewFolder({2, "Plant"});
    EXPECT_EQ(f.NodeId.String(), "ns=2;s=Plant");
    ASSERT_TRUE(f.References);
    // The folder starts with just its type definition; the spare room is for references still to
    // come.
    EXPECT_EQ(f.References->capacity(), 4u);
    ui::SetObjectNode(*ns, f);
    // Comes after the folder is stored, so the type definition precedes the inverse reference to
    // the parent in the list checked at the end. The parent i=85 was not written as a node here;
    // Organize manages without it.
    ui::Organize(*ns, "i=85", f.NodeId);
    namespace get = node_attribute_provider::get;
    EXPECT_EQ(get::NodeClass(*ns, f.NodeId), node_class::NodeClass::Object);
    EXPECT_EQ(get::BrowseName(*ns, f.NodeId), (ua::QualifiedName{2, "Plant"}));
    EXPECT_EQ(get::DisplayName(*ns, f.NodeId).Text, "Plant");
    // Stored as a Byte scalar of 0, so the attribute is present and typed, unlike one that was not
    // written.
    EXPECT_EQ(*ns->Attribute(f.NodeId, A::EventNotifier).Value, ua::Variant::Scalar<uint8_t>(0));
    EXPECT_EQ(RefTexts(ns->References(f.NodeId)), (std::vector<std::string>{"i=40 forward i=61", "i=35 inverse i=85"}));
}

}  // namespace
}  // namespace velmora
