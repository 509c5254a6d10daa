// Browse, BrowseNext and TranslateBrowsePathsToNodeIds over the standard address space
// and the fixture nodes: filters, result masks, type definitions, continuation points and
// their limit, path following, and the refusals in their order.
#include <gtest/gtest.h>

#include <functional>

#include "services/service/attribute_services.h"
#include "services/service/view_services.h"
#include "services/service_fixture.h"

namespace velmora::service_test {
namespace {

using browse_direction::BrowseDirection;
using service::Browse;
using service::BrowseNext;
using service::TranslateBrowsePathsToNodeIds;

// The defaults describe the widest browse: forward, the null type i=0 for any reference, class
// mask 0 for any class, and 63, which is all six result bits (1+2+4+8+16+32), so every field is
// filled.
tns::BrowseDescription Desc(const char* node, uint32_t direction = 0, const char* type = "i=0", bool subtypes = false,
                            uint32_t classMask = 0, uint32_t resultMask = 63) {
    tns::BrowseDescription d;
    d.NodeId = ua::NodeId(node);
    // The casts let a case send numbers the enums do not name, such as direction 3, where only 0
    // to 2 are valid.
    d.BrowseDirection = static_cast<BrowseDirection>(direction);
    d.ReferenceTypeId = ua::NodeId(type);
    d.IncludeSubtypes = subtypes;
    d.NodeClassMask = static_cast<NodeClass>(classMask);
    d.ResultMask = static_cast<browse_result_mask::BrowseResultMask>(resultMask);
    return d;
}

// Keeps the order of the answer, so comparing two lists checks order as well as content. An absent
// reference list and an empty one both give an empty vector.
std::vector<std::string> Targets(const tns::BrowseResult& r) {
    std::vector<std::string> out;
    if (r.References)
        for (const auto& ref : *r.References) out.push_back(ref.NodeId.Text);
    return out;
}

// The helpers come in two kinds. BrowseOf returns the raw message, which the refusal tests pass to
// FaultOf; Results, Next and Translate expect a response and unwrap it. They all go through Call,
// so a point that Results obtained can be given to Next, and a test can change app, token or the
// limits before the next request.
class View : public ServiceFixture {
public:
    // A max of 0 sets no limit on the references per node, and the null view i=0 browses the whole
    // address space. The channel can be chosen so that a request can come from one the session
    // does not belong to.
    std::shared_ptr<ui::Message> BrowseOf(std::vector<tns::BrowseDescription> nodes, uint32_t max = 0,
                                          const char* view = "i=0", uint32_t channelId = kChannelId) {
        auto req = std::make_shared<tns::BrowseRequest>();
        req->View.ViewId = ua::NodeId(view);
        req->RequestedMaxReferencesPerNode = max;
        req->NodesToBrowse = std::move(nodes);
        return Call(Browse, req, channelId);
    }
    std::vector<tns::BrowseResult> Results(std::vector<tns::BrowseDescription> nodes, uint32_t max = 0) {
        const auto& res = Answer<tns::BrowseResponse>(BrowseOf(std::move(nodes), max), "i=530");
        // No request here asks for diagnostics, so every browse also checks that none are sent.
        EXPECT_FALSE(res.DiagnosticInfos && !res.DiagnosticInfos->empty());
        return res.Results.value_or(std::vector<tns::BrowseResult>{});
    }
    // A point may be absent (nullopt) as well as wrong. With release set, the points are given up
    // and no references are read. There is no page size to pass: it stays the one of the browse
    // that made the point.
    std::vector<tns::BrowseResult> Next(std::vector<opc::ByteString> points, bool release = false) {
        auto req = std::make_shared<tns::BrowseNextRequest>();
        req->ReleaseContinuationPoints = release;
        req->ContinuationPoints = std::move(points);
        return Answer<tns::BrowseNextResponse>(Call(BrowseNext, req), "i=536")
            .Results.value_or(std::vector<tns::BrowseResult>{});
    }
    // Sends a single path. If the number of results is wrong, the check records it and an empty
    // result is returned, so the caller does not read past the end of the vector.
    tns::BrowsePathResult Translate(const char* start, std::vector<tns::RelativePathElement> elements) {
        auto req = std::make_shared<tns::TranslateBrowsePathsToNodeIdsRequest>();
        tns::BrowsePath p;
        p.StartingNode = ua::NodeId(start);
        p.RelativePath.Elements = std::move(elements);
        req->BrowsePaths = std::vector<tns::BrowsePath>{p};
        auto results = Answer<tns::TranslateBrowsePathsToNodeIdsResponse>(Call(TranslateBrowsePathsToNodeIds, req),
                                                                          "i=557")
                           .Results.value_or(std::vector<tns::BrowsePathResult>{});
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? tns::BrowsePathResult{} : results[0];
    }
};

// Wraps a value in the form SetAttribute takes. The mask names the value as the one part that is
// present, so no status or timestamp goes with it.
ui::SharedDataValue Stored(ua::Variant v) {
    ui::SharedDataValue dv;
    dv.EncodingMask = data_value_encoding_mask::Value;
    dv.Value = std::make_shared<const ua::Variant>(std::move(v));
    return dv;
}

// One element of a relative path: which reference to follow, in which direction, and the browse
// name its target must have. The namespace index is part of that name, so 1:Objects does not match
// 0:Objects.
tns::RelativePathElement Step(const char* type, bool inverse, bool subtypes, uint16_t ns, const char* name) {
    tns::RelativePathElement e;
    e.ReferenceTypeId = ua::NodeId(type);
    e.IsInverse = inverse;
    e.IncludeSubtypes = subtypes;
    e.TargetName = ua::QualifiedName{ns, std::string(name)};
    return e;
}

TEST_F(View, BrowseFiltersByDirectionTypeAndNodeClass) {
    const sc::StatusCode badTarget = sc::BadTargetNodeIdInvalid;
    // Directions are 0 forward, 1 inverse and 2 both. Class masks add up bits: 2 is Variable, and
    // 5 is Object (1) plus Method (4). The type ids are the standard ones: i=33 hierarchical
    // references, i=35 Organizes, i=47 HasComponent.
    struct Case {
        const char* name;
        tns::BrowseDescription d;
        // The bad-target mark depends on the type filter. The target in the unknown namespace
        // hangs on Organizes, so a browse for i=35 is marked, while one for i=47 never meets it
        // and stays Good.
        sc::StatusCode status;
        std::vector<std::string> targets;
    } cases[] = {
        {"no such node", Desc("ns=1;s=Nowhere"), sc::BadNodeIdUnknown, {}},
        {"direction 3", Desc("ns=1;s=Mixed", 3), sc::BadBrowseDirectionInvalid, {}},
        // The target in an unknown namespace is left out and marks the result; the rest
        // is listed, the missing node among them while no class mask asks for a class.
        {"forward, any class", Desc("ns=1;s=Mixed"), badTarget,
         {"ns=1;s=V1", "ns=1;s=M1", "ns=1;s=O1", "ns=1;s=Gone"}},
        {"class mask Variable", Desc("ns=1;s=Mixed", 0, "i=0", false, 2), badTarget, {"ns=1;s=V1"}},
        {"class mask Object|Method", Desc("ns=1;s=Mixed", 0, "i=0", false, 5), badTarget, {"ns=1;s=M1", "ns=1;s=O1"}},
        {"inverse", Desc("ns=1;s=Mixed", 1), sc::Good, {"i=85"}},
        {"both", Desc("ns=1;s=Mixed", 2), badTarget, {"ns=1;s=V1", "ns=1;s=M1", "ns=1;s=O1", "ns=1;s=Gone", "i=85"}},
        {"Organizes exactly", Desc("ns=1;s=Mixed", 0, "i=35"), badTarget, {"ns=1;s=V1", "ns=1;s=Gone"}},
        {"ns=0 spelled out", Desc("ns=1;s=Mixed", 0, "ns=0;i=47"), sc::Good, {"ns=1;s=M1", "ns=1;s=O1"}},
        {"hierarchical with subtypes", Desc("ns=1;s=Mixed", 2, "i=33", true), badTarget,
         {"ns=1;s=V1", "ns=1;s=M1", "ns=1;s=O1", "ns=1;s=Gone", "i=85"}},
        {"hierarchical without subtypes", Desc("ns=1;s=Mixed", 0, "i=33"), sc::Good, {}},
        {"HasComponent subtypes only", Desc("ns=1;s=Mixed", 0, "i=47", true), sc::Good, {"ns=1;s=M1", "ns=1;s=O1"}},
        // A type that is no reference type filters by nothing it could name.
        {"a type that does not exist", Desc("ns=1;s=Mixed", 0, "i=999999"), sc::BadReferenceTypeIdInvalid, {}},
        {"an object type as the type", Desc("ns=1;s=Mixed", 2, "i=58", true), sc::BadReferenceTypeIdInvalid, {}},
        {"a variable as the type", Desc("ns=1;s=Mixed", 0, "ns=1;s=V1"), sc::BadReferenceTypeIdInvalid, {}},
        {"null spelled as a string id", Desc("ns=1;s=Mixed", 1, "s="), sc::Good, {"i=85"}},
    };
    for (const auto& c : cases) {
        // Alone, and cut after one reference (the paging walk checks the same).
        for (uint32_t max : {0u, 1u}) {
            // The status has to be the same with and without the cut, so a page of one reference
            // must already carry the mark of the whole list.
            auto results = Results({c.d}, max);
            ASSERT_EQ(results.size(), 1u) << c.name;
            EXPECT_EQ(results[0].StatusCode, c.status) << c.name << " max " << max;
            std::vector<std::string> want = c.targets;
            // The "both" case lists five targets; with max 1 only ns=1;s=V1 is wanted. Cases with
            // one target or none stay as they are.
            if (max != 0 && want.size() > max) want.resize(max);
            EXPECT_EQ(Targets(results[0]), want) << c.name << " max " << max;
            // A point is due exactly when something is left over: five targets with max 1 need
            // one, while the single i=85 of the inverse case does not. With max 0 there is never
            // one.
            EXPECT_EQ(results[0].ContinuationPoint.has_value(), max != 0 && c.targets.size() > max) << c.name;
        }
    }
}

TEST_F(View, ResultMaskFillsOnlyItsFieldsAndTypeDefinitionsOnlyForObjectsAndVariables) {
    // Class mask 7 is Object, Variable and Method together. It still drops ns=1;s=Gone, because a
    // missing node has no class that could match.
    auto full = Results({Desc("ns=1;s=Mixed", 0, "i=0", false, 7)})[0];
    ASSERT_EQ(Targets(full), (std::vector<std::string>{"ns=1;s=V1", "ns=1;s=M1", "ns=1;s=O1"}));
    const auto& v1 = (*full.References)[0];
    // i=35 is Organizes and i=63 BaseDataVariableType; i=61, expected for the object further down,
    // is FolderType.
    EXPECT_EQ(v1.ReferenceTypeId.Text, "i=35");
    EXPECT_TRUE(v1.IsForward);
    EXPECT_EQ(v1.NodeClass, NodeClass::Variable);
    EXPECT_EQ(v1.BrowseName.String(), "1:V1");
    EXPECT_EQ(v1.DisplayName.Text.value_or(""), "V1");
    EXPECT_EQ(v1.TypeDefinition.Text, "i=63");  // the first of its two
    EXPECT_EQ((*full.References)[1].TypeDefinition.Text, "i=0");  // a Method has none to show
    EXPECT_EQ((*full.References)[2].TypeDefinition.Text, "i=61");

    // Result mask 0 asks for no optional field. With both directions and no class mask the list
    // has five entries, and each still names its target node.
    auto bare = Results({Desc("ns=1;s=Mixed", 2, "i=0", false, 0, 0)})[0];
    ASSERT_EQ(bare.References->size(), 5u);
    for (const auto& ref : *bare.References) {
        EXPECT_EQ(ref.ReferenceTypeId.Text, "i=0") << ref.NodeId.Text;
        // Four of the five references are forward, so false here shows that the field was left
        // unfilled, not that the direction was read.
        EXPECT_FALSE(ref.IsForward) << ref.NodeId.Text;
        EXPECT_EQ(ref.NodeClass, NodeClass::Unspecified) << ref.NodeId.Text;
        // An absent name and an empty one both count as not filled.
        EXPECT_FALSE(ref.BrowseName.Name.has_value() && !ref.BrowseName.Name->empty()) << ref.NodeId.Text;
        EXPECT_EQ(ref.TypeDefinition.Text, "i=0") << ref.NodeId.Text;
    }
    // The reply encodes: the empty fields are valid null values on the wire.
    auto m = BrowseOf({Desc("ns=1;s=Mixed", 2, "i=0", false, 0, 0)});
    // The buffer has exactly the size the body reports, so the check also fails if encoding needs
    // more room than SizeDefaultBinary says.
    opc::Bytes bytes(m->Body()->SizeDefaultBinary());
    EXPECT_TRUE(m->Body()->MarshalDefaultBinary(bytes, 0).has_value());
}

TEST_F(View, TheStandardObjectsFolderAndServerObjectBrowseBothWays) {
    // Three descriptions in one request; the results come back in the same order, which the
    // indexes below rely on.
    auto results = Results({Desc("i=85", 0, "i=33", true), Desc("i=2253", 2, "i=33", true), Desc("i=2253", 1)});
    ASSERT_EQ(results.size(), 3u);
    // Looks for one target and ignores the rest, because the standard nodes hold more references
    // than this test wants to list.
    auto has = [](const tns::BrowseResult& r, const std::string& t) {
        auto ts = Targets(r);
        return std::find(ts.begin(), ts.end(), t) != ts.end();
    };
    EXPECT_TRUE(has(results[0], "i=2253"));
    EXPECT_TRUE(has(results[1], "i=2256"));  // ServerStatus, by HasComponent
    EXPECT_TRUE(has(results[1], "i=85"));    // back up to Objects, by Organizes
    // The last description has no type filter, so this also says that Objects is the only node
    // with a reference down to the Server object.
    EXPECT_EQ(Targets(results[2]), std::vector<std::string>{"i=85"});
    // The loop checks nothing if i=2256 is missing; that it is listed was already checked above.
    for (const auto& ref : *results[1].References)
        if (ref.NodeId.Text == "i=2256") {
            EXPECT_EQ(ref.TypeDefinition.Text, "i=2138");  // ServerStatusType
            EXPECT_EQ(ref.BrowseName.String(), "0:ServerStatus");
        }
}

// A reference type added while the server runs: references of it are left out of a
// browse for hierarchical subtypes until the type is made one, and listed from then on,
// however often the same question was asked before. The browse asks for two types, so
// each answer within one browse is told apart too.
TEST_F(View, AReferenceTypeMadeASubtypeLaterIsBrowsedAsOne) {
    static int run = 0;  // the namespace is shared: nodes of this run's own
    const std::string tag = std::to_string(++run);
    const std::string feeder = "ns=1;s=LateFeeder" + tag, feeds = "ns=1;s=LateFeeds" + tag;
    tns::ObjectNode o;
    o.NodeId = ua::NodeId(feeder);
    o.NodeClass = NodeClass::Object;
    o.BrowseName = ua::QualifiedName{1, "LateFeeder" + tag};
    // V2 and V4 hang on the new type and V3 on Organizes between them, so the later list also
    // shows that the order of the references is kept. The type definition (i=40) is not
    // hierarchical and must not appear in either list.
    o.References = {Ref(feeds.c_str(), false, "ns=1;s=V2"), Ref("i=35", false, "ns=1;s=V3"),
                    Ref(feeds.c_str(), false, "ns=1;s=V4"), Ref("i=40", false, "i=61")};
    ui::SetObjectNode(Ns(), o);

    const std::vector<std::string> before{"ns=1;s=V3"}, after{"ns=1;s=V2", "ns=1;s=V3", "ns=1;s=V4"};
    // The second round repeats the question, so an answer kept from the first round would be in
    // use by the time the type changes.
    for (int i = 0; i < 2; ++i) {
        auto results = Results({Desc(feeder.c_str(), 0, "i=33", true)});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(Targets(results[0]), before) << "round " << i;
    }
    // i=45 is HasSubtype. Read inversely, it says that the new type is a subtype of Organizes, and
    // so, one step further up, of the hierarchical references as well.
    const tns::ReferenceNode up = Ref("i=45", true, "i=35");
    Ns().AppendReferences(ua::NodeId(feeds), std::span(&up, 1));
    auto results = Results({Desc(feeder.c_str(), 0, "i=33", true), Desc(feeder.c_str(), 0, "i=35", true)});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(Targets(results[0]), after) << "hierarchical";
    // Organizes with subtypes must give the same three targets: V3 by the type itself, V2 and V4
    // by its new subtype.
    EXPECT_EQ(Targets(results[1]), after) << "Organizes";
}

// What a description shows of its target is read as the target is now: a type definition
// added later, a class or name written later, a target deleted and made again.
TEST_F(View, TheTargetIsDescribedAsItIsNow) {
    static int run = 0;  // the namespace is shared: nodes of this run's own
    const std::string tag = std::to_string(++run);
    const std::string parent = "ns=1;s=LateParent" + tag, child = "ns=1;s=LateChild" + tag;
    const ua::NodeId childId(child);
    // Writes the child afresh with the given references and its first name. It serves the start of
    // the test and the last step, where the deleted node is made again.
    auto object = [&](std::vector<tns::ReferenceNode> refs) {
        tns::ObjectNode o;
        o.NodeId = childId;
        o.NodeClass = NodeClass::Object;
        o.BrowseName = ua::QualifiedName{1, "Child"};
        o.DisplayName.Text = "Child";
        o.References = std::move(refs);
        ui::SetObjectNode(Ns(), o);
    };
    tns::ObjectNode p;
    p.NodeId = ua::NodeId(parent);
    p.NodeClass = NodeClass::Object;
    // The parent is written once and not touched again, so whatever changes in its browse result
    // comes from the child.
    p.References = {Ref("i=35", false, child.c_str())};
    ui::SetObjectNode(Ns(), p);
    object({});
    // The reference is taken by value and the span points at that copy, which lives until the call
    // returns.
    auto append = [&](tns::ReferenceNode r) { Ns().AppendReferences(childId, std::span(&r, 1)); };

    // The steps build on each other and cannot be reordered: each expects what the earlier ones
    // left. The name "1:Renamed", for example, stays through the change to a Method, and i=61
    // stays the definition after i=58 is appended because it is the first forward one.
    const struct Step {
        const char* name;
        std::function<void()> change;
        NodeClass nodeClass;
        const char* typeDefinition;
        const char* browseName;
    } steps[] = {
        {"no type definition yet", [] {}, NodeClass::Object, "i=0", "1:Child"},
        {"an inverse one does not count", [&] { append(Ref("i=40", true, "i=58")); }, NodeClass::Object, "i=0", "1:Child"},
        {"a forward one appended", [&] { append(Ref("i=40", false, "i=61")); }, NodeClass::Object, "i=61", "1:Child"},
        {"a second one changes nothing", [&] { append(Ref("i=40", false, "i=58")); }, NodeClass::Object, "i=61", "1:Child"},
        {"renamed",
         [&] { Ns().SetAttribute(childId, ui::AttributeId::BrowseName, Stored(ua::Variant::Scalar(ua::QualifiedName{1, "Renamed"}))); },
         NodeClass::Object, "i=61", "1:Renamed"},
        {"made a Method, which shows none",
         [&] { Ns().SetAttribute(childId, ui::AttributeId::NodeClass, Stored(ua::Variant::Scalar<int32_t>(4))); },
         NodeClass::Method, "i=0", "1:Renamed"},
        {"deleted", [&] { Ns().Delete(childId); }, NodeClass::Unspecified, "i=0", "0:"},
        {"made again with another type", [&] { object({Ref("i=40", false, "i=2004")}); }, NodeClass::Object, "i=2004",
         "1:Child"},
    };
    for (const auto& step : steps) {
        step.change();
        auto results = Results({Desc(parent.c_str())});
        ASSERT_EQ(results.size(), 1u) << step.name;
        // The child is listed in every step, even after its deletion: the parent's reference still
        // stands, and no class mask asks for the class of the missing node. Only the description
        // goes blank.
        ASSERT_EQ(Targets(results[0]), std::vector<std::string>{child}) << step.name;
        const auto& d = (*results[0].References)[0];
        EXPECT_EQ(d.NodeClass, step.nodeClass) << step.name;
        EXPECT_EQ(d.TypeDefinition.Text, step.typeDefinition) << step.name;
        EXPECT_EQ(d.BrowseName.String(), step.browseName) << step.name;
    }
}

TEST_F(View, ContinuationPointsHandOutTheRestTwoAtATimeAndAreUsedOnce) {
    // Five targets, two per page: V1 and V2 now, V3 and V4 by the first point, V5 by the second.
    auto first = Results({Desc("ns=1;s=Five")}, 2);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Targets(first[0]), (std::vector<std::string>{"ns=1;s=V1", "ns=1;s=V2"}));
    ASSERT_TRUE(first[0].ContinuationPoint);
    // This is the length of the point itself in bytes, not the number of references left.
    EXPECT_EQ(first[0].ContinuationPoint->size(), 2u);

    // Next sends no page size, so the two references expected here show that the limit of the
    // first browse is kept with the point.
    auto second = Next({first[0].ContinuationPoint});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].StatusCode, sc::Good);
    EXPECT_EQ(Targets(second[0]), (std::vector<std::string>{"ns=1;s=V3", "ns=1;s=V4"}));
    ASSERT_TRUE(second[0].ContinuationPoint);

    auto third = Next({second[0].ContinuationPoint});
    EXPECT_EQ(Targets(third[0]), std::vector<std::string>{"ns=1;s=V5"});
    EXPECT_FALSE(third[0].ContinuationPoint);
    // Each use takes its point out of the store, and the last page adds no new one, so nothing
    // stays behind.
    EXPECT_EQ(session->BrowseContinuationPoints().Len(), 0u);

    // A used point, a one-byte point and an absent one are no end of a list: each is
    // refused as a point the session does not hold.
    auto stale = Next({second[0].ContinuationPoint, opc::Bytes{1}, std::nullopt});
    // One result for each point sent: a bad point is refused in its own result and does not fail
    // the request.
    ASSERT_EQ(stale.size(), 3u);
    for (const auto& r : stale) {
        EXPECT_EQ(r.StatusCode, sc::BadContinuationPointInvalid);
        EXPECT_TRUE(Targets(r).empty());
        EXPECT_FALSE(r.ContinuationPoint);
    }
}

TEST_F(View, PagesJoinToTheWholeListUnderEveryFilter) {
    // Class mask 3 is Object plus Variable. Result mask 0x18 is 8 plus 16, the bits for browse
    // name and display name, so paging is also tried with most fields left out.
    struct Case {
        const char* name;
        tns::BrowseDescription d;
        uint32_t max;
    } cases[] = {
        {"all of the Server object, one at a time", Desc("i=2253", 2), 1},
        {"forward HasProperty only", Desc("i=2253", 0, "i=46"), 2},
        {"hierarchical subtypes, objects and variables", Desc("i=2253", 0, "i=33", true, 3), 3},
        {"names only", Desc("i=2256", 0, "i=0", false, 0, 0x18), 2},
        {"objects and methods of a mixed list", Desc("ns=1;s=Mixed", 2, "i=0", false, 5), 1},
    };
    for (const auto& c : cases) {
        // The unlimited answer is the standard the pages are measured against, so it must not be
        // cut itself.
        const auto whole = Results({c.d})[0];
        ASSERT_FALSE(whole.ContinuationPoint) << c.name;
        std::vector<std::string> joined;
        auto page = Results({c.d}, c.max)[0];
        // A target in an unknown namespace marks the first page just as it marks the whole list;
        // the pages fetched later by a point answer Good.
        EXPECT_EQ(page.StatusCode, whole.StatusCode) << c.name;
        for (int pages = 1;; ++pages) {
            ASSERT_LE(Targets(page).size(), c.max) << c.name;
            for (const auto& t : Targets(page)) joined.push_back(t);
            if (!page.ContinuationPoint) break;
            // Ends the walk if every answer keeps bringing a new point; without this bound the
            // loop would never stop.
            ASSERT_LT(pages, 200) << c.name;
            page = Next({page.ContinuationPoint})[0];
            EXPECT_EQ(page.StatusCode, sc::Good) << c.name;
        }
        EXPECT_EQ(joined, Targets(whole)) << c.name;
        // A list that fits on one page would pass the comparison without using a point, so each
        // case has to be longer than its page.
        EXPECT_GT(joined.size(), size_t{c.max}) << c.name << ": the list needs more than one page";
        EXPECT_EQ(session->BrowseContinuationPoints().Len(), 0u) << c.name;
    }
}

TEST_F(View, ReleasedPointsAnswerNothingAndAreGone) {
    // The same node twice in one request, three of five references each, so both lists need a
    // point. Equal descriptions must still get points of their own, or releasing one would take
    // the other's list with it.
    auto a = Results({Desc("ns=1;s=Five"), Desc("ns=1;s=Five")}, 3);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_TRUE(a[0].ContinuationPoint && a[1].ContinuationPoint);
    EXPECT_NE(*a[0].ContinuationPoint, *a[1].ContinuationPoint);
    // Round 0 releases both points; round 1 sends the same two again as an ordinary request for
    // more.
    for (int round = 0; round < 2; ++round) {
        auto r = Next({a[0].ContinuationPoint, a[1].ContinuationPoint}, round == 0);
        ASSERT_EQ(r.size(), 2u);
        // Releasing answers Good; asking for the released points afterwards is refused.
        for (const auto& x : r) {
            EXPECT_EQ(x.StatusCode, round == 0 ? sc::Good : sc::BadContinuationPointInvalid) << round;
            EXPECT_TRUE(Targets(x).empty()) << round;
        }
    }
    EXPECT_EQ(session->BrowseContinuationPoints().Len(), 0u);
}

TEST_F(View, AFullContinuationPointStoreFreesItsOldestPointForANewRequest) {
    // The first number limits the nodes per browse, the second the points a session may hold. With
    // one place, any second point needs the place of the first.
    SetLimits(1000, 1);
    // Four of five references fit, so one is left over and the only place is taken.
    auto held = Results({Desc("ns=1;s=Five")}, 4);
    ASSERT_TRUE(held[0].ContinuationPoint);
    auto newer = Results({Desc("ns=1;s=Five")}, 2);
    EXPECT_EQ(newer[0].StatusCode, sc::Good);
    EXPECT_EQ(Targets(newer[0]), (std::vector<std::string>{"ns=1;s=V1", "ns=1;s=V2"}));
    ASSERT_TRUE(newer[0].ContinuationPoint) << "the older request's point gave way";
    // Still one: the new point replaced the held one instead of being added to it.
    EXPECT_EQ(session->BrowseContinuationPoints().Len(), 1u);
    auto released = Next({held[0].ContinuationPoint});
    EXPECT_EQ(released[0].StatusCode, sc::BadContinuationPointInvalid);
    EXPECT_TRUE(Targets(released[0]).empty()) << "the held point was given up";
    EXPECT_FALSE(released[0].ContinuationPoint);

    // Within one request no point gives way to another: the second list is cut.
    auto cut = Results({Desc("ns=1;s=Five"), Desc("ns=1;s=Five"), Desc("ns=1;s=Mixed", 1)}, 2);
    // The first list gets its point although the store was full, because the point held there came
    // from an earlier request.
    ASSERT_TRUE(cut[0].ContinuationPoint);
    // The second list still returns its first two references. The status tells the client that
    // more exist and that no point will bring them.
    EXPECT_EQ(cut[1].StatusCode, sc::BadNoContinuationPoints);
    EXPECT_EQ(Targets(cut[1]), (std::vector<std::string>{"ns=1;s=V1", "ns=1;s=V2"}));
    EXPECT_FALSE(cut[1].ContinuationPoint);
    EXPECT_EQ(cut[2].StatusCode, sc::Good);  // short enough to need no point
    // The request's own point serves the rest of its list, two at a time.
    auto next = Next({cut[0].ContinuationPoint});
    EXPECT_EQ(Targets(next[0]), (std::vector<std::string>{"ns=1;s=V3", "ns=1;s=V4"}));
    // Going on works with a single place too: the point just used gives up its place before the
    // next one is stored.
    ASSERT_TRUE(next[0].ContinuationPoint);
    EXPECT_EQ(Targets(Next({next[0].ContinuationPoint})[0]), std::vector<std::string>{"ns=1;s=V5"});
}

TEST_F(View, RefusalsComeInTheirOrder) {
    // Most cases are wrong in more than one way, and the expected code shows which check comes
    // first. The foreign channel case also lacks a session table, names an object as its view and
    // browses nothing, yet the channel decides. "View is an object" has an empty node list as
    // well, so the view is checked before the number of nodes.
    struct Case {
        const char* name;
        std::function<void(View&)> setup;
        std::vector<tns::BrowseDescription> nodes;
        const char* view;
        uint32_t channelId;
        sc::StatusCode want;
    } cases[] = {
        {"foreign channel before all", [](View& t) { t.app->SetSessions(nullptr); }, {}, "i=85", 99,
         sc::BadSecureChannelIdInvalid},
        {"no session table", [](View& t) { t.app->SetSessions(nullptr); }, {}, "i=0", kChannelId,
         sc::BadInternalError},
        {"unknown token", [](View& t) { t.token = ua::NodeId("i=999"); }, {}, "i=0", kChannelId,
         sc::BadSessionIdInvalid},
        {"no address space", [](View& t) { t.app->SetAddressSpace(nullptr); }, {}, "i=85", kChannelId,
         sc::BadInternalError},
        {"view is an object", [](View&) {}, {}, "i=85", kChannelId, sc::BadViewIdUnknown},
        {"view does not exist", [](View&) {}, {Desc("i=85")}, "ns=1;s=NoView", kChannelId, sc::BadViewIdUnknown},
        {"nothing to browse", [](View&) {}, {}, "i=0", kChannelId, sc::BadNothingToDo},
        {"too many nodes", [](View& t) { t.SetLimits(1, 0); }, {Desc("i=85"), Desc("i=84")}, "i=0", kChannelId,
         sc::BadTooManyOperations},
        {"a limit of 0 refuses all", [](View& t) { t.SetLimits(0, 0); }, {Desc("i=85")}, "i=0", kChannelId,
         sc::BadTooManyOperations},
    };
    for (const auto& c : cases) {
        // Sets the fixture up again for every case. Without this, a session table, token, address
        // space or limit changed by one case would decide the answer of the next.
        SetUp();
        c.setup(*this);
        EXPECT_EQ(FaultOf(BrowseOf(c.nodes, 0, c.view, c.channelId)), c.want) << c.name;
    }
}

// An assembly whose node provider is not the static one leaves the address space without
// a namespace; every view service refuses the request as a whole, the way Read does.
TEST_F(View, AnAddressSpaceWithoutANamespaceIsAnInternalErrorForEveryViewService) {
    // With a null provider the address space object exists but has no namespace. That differs from
    // the refusal test above, where the app has no address space at all.
    app->SetAddressSpace(address_space::New(nullptr));
    auto translate = std::make_shared<tns::TranslateBrowsePathsToNodeIdsRequest>();
    tns::BrowsePath p;
    p.StartingNode = ua::NodeId("i=84");
    p.RelativePath.Elements = std::vector{Step("i=35", false, false, 0, "Objects")};
    translate->BrowsePaths = std::vector<tns::BrowsePath>{p};
    auto read = std::make_shared<tns::ReadRequest>();
    read->NodesToRead = std::vector<tns::ReadValueId>(1);
    read->NodesToRead->front().NodeId = ua::NodeId("i=84");
    read->NodesToRead->front().AttributeId = attribute_id::AttributeId::BrowseName;
    // The requests are sent while the array is filled, one after another; the loop only reads the
    // finished answers. The browse in a view expects the internal error too, so a missing
    // namespace is not reported as an unknown view.
    struct Case {
        const char* name;
        std::shared_ptr<ui::Message> answer;
    } cases[] = {
        {"browse", BrowseOf({Desc("i=84")})},
        {"browse in a view", BrowseOf({Desc("i=84")}, 0, "ns=1;s=AView")},
        {"translate", Call(TranslateBrowsePathsToNodeIds, translate)},
        {"read, for comparison", Call(service::Read, read)},
    };
    for (const auto& c : cases) EXPECT_EQ(FaultOf(c.answer), sc::BadInternalError) << c.name;
    // The helpers other services share answer the same way instead of dereferencing it.
    const auto& as = *app->AddressSpace();
    // Called directly, without a request around them. BrowseResult reports the error in the status
    // of its result, while Follow returns it in place of the targets.
    EXPECT_EQ(service::BrowseResult(as, Desc("i=84")).StatusCode, sc::BadInternalError);
    auto followed = service::Follow(*app, ua::NodeId("i=84"), {Step("i=35", false, false, 0, "Objects")});
    ASSERT_FALSE(followed.has_value());
    EXPECT_EQ(followed.error().AsStatus(), sc::BadInternalError.Code);
}

TEST_F(View, ANotActivatedSessionIsRefusedByEveryViewService) {
    // The new session uses the fixture's channel, so the channel check passes and the missing
    // activation is what gets refused.
    auto fresh = session::NewSession({ua::NodeId("ns=1;i=2"), ua::NodeId("ns=1;i=77"), {}, {}, {}, 60000, ch.Channel, {}});
    sessions->Add(ua::NodeId("ns=1;i=77"), fresh);
    // The session was added under this id; sending it as the token makes the requests find the new
    // session instead of the fixture's.
    token = ua::NodeId("ns=1;i=77");
    EXPECT_EQ(FaultOf(BrowseOf({Desc("i=85")})), sc::BadSessionNotActivated);
    // The requests for BrowseNext and Translate are empty, so this also shows that activation is
    // checked before the content is looked at.
    EXPECT_EQ(FaultOf(Call(BrowseNext, std::make_shared<tns::BrowseNextRequest>())), sc::BadSessionNotActivated);
    EXPECT_EQ(FaultOf(Call(TranslateBrowsePathsToNodeIds, std::make_shared<tns::TranslateBrowsePathsToNodeIdsRequest>())),
              sc::BadSessionNotActivated);
}

TEST_F(View, PathsFollowTheFirstMatchOfEachElement) {
    const auto hasComponent = "i=47", organizes = "i=35", hierarchical = "i=33";
    // The path is followed from start, one element after another, and a single element without a
    // match ends it with BadNoMatch, wherever it stands. A type given without subtypes has to
    // match exactly: ServerStatus hangs on HasComponent, so Organizes does not reach it.
    struct Case {
        const char* name;
        const char* start;
        std::vector<tns::RelativePathElement> path;
        sc::StatusCode status;
        std::vector<std::string> targets;
    } cases[] = {
        {"/Objects/Server.ServerStatus.CurrentTime", "i=84",
         {Step(organizes, false, false, 0, "Objects"), Step(organizes, false, false, 0, "Server"),
          Step(hasComponent, false, false, 0, "ServerStatus"), Step(hasComponent, false, false, 0, "CurrentTime")},
         sc::Good, {"i=2258"}},
        {"any reference type", "i=84",
         {Step("i=0", false, false, 0, "Objects"), Step("i=0", false, false, 0, "Server")}, sc::Good, {"i=2253"}},
        {"subtypes of hierarchical", "i=84",
         {Step(hierarchical, false, true, 0, "Objects"), Step(hierarchical, false, true, 0, "Server"),
          Step(hierarchical, false, true, 0, "ServerStatus")},
         sc::Good, {"i=2256"}},
        {"inverse back up", "i=2256", {Step(hasComponent, true, false, 0, "Server")}, sc::Good, {"i=2253"}},
        {"Organizes does not follow HasComponent", "i=2253", {Step(organizes, false, false, 0, "ServerStatus")},
         sc::BadNoMatch, {}},
        {"wrong namespace index", "i=84", {Step(organizes, false, false, 1, "Objects")}, sc::BadNoMatch, {}},
        {"an early element matches nothing", "i=84",
         {Step(organizes, false, false, 0, "Nothing"), Step(organizes, false, false, 0, "Server")}, sc::BadNoMatch, {}},
        {"the last element matches nothing", "i=84",
         {Step(organizes, false, false, 0, "Objects"), Step(organizes, false, false, 0, "Nothing")}, sc::BadNoMatch,
         {}},
        {"empty path", "i=84", {}, sc::BadNothingToDo, {}},
        {"a matching target in an unknown namespace", "ns=1;s=Mixed", {Step(organizes, false, false, 1, "V1")},
         sc::BadNodeIdUnknown, {}},
    };
    for (const auto& c : cases) {
        auto r = Translate(c.start, c.path);
        EXPECT_EQ(r.StatusCode, c.status) << c.name;
        std::vector<std::string> got;
        // A failed path may come without a target list; it then counts as an empty one, which is
        // what the failing cases expect.
        for (const auto& t : r.Targets.value_or(std::vector<tns::BrowsePathTarget>{})) {
            got.push_back(t.TargetId.Text);
            // The highest 32-bit number says that no element is left over: the whole path was
            // followed within this server.
            EXPECT_EQ(t.RemainingPathIndex, 0xFFFFFFFFu) << c.name;
        }
        EXPECT_EQ(got, c.targets) << c.name;
    }
}

TEST_F(View, TranslateAnswersEveryPathInOrderAndAnEmptyListWithNone) {
    auto req = std::make_shared<tns::TranslateBrowsePathsToNodeIdsRequest>();
    // The first request names no paths at all. Translate answers it with a response, unlike
    // Browse, which refuses an empty list with BadNothingToDo.
    auto res = Answer<tns::TranslateBrowsePathsToNodeIdsResponse>(Call(TranslateBrowsePathsToNodeIds, req), "i=557");
    // The substitute holds one element on purpose: an absent result list would turn into it and
    // fail the check, so the list must be present and empty.
    EXPECT_TRUE(res.Results.value_or(std::vector<tns::BrowsePathResult>{1}).empty());

    // The middle path gets a starting node but no elements. It fails between a good path and one
    // without a match, and neither neighbour's result may shift or change.
    std::vector<tns::BrowsePath> paths(3);
    paths[0].StartingNode = ua::NodeId("i=84");
    paths[0].RelativePath.Elements = std::vector{Step("i=35", false, false, 0, "Objects")};
    paths[1].StartingNode = ua::NodeId("i=84");
    paths[2].StartingNode = ua::NodeId("i=84");
    paths[2].RelativePath.Elements = std::vector{Step("i=35", false, false, 0, "Nope")};
    req->BrowsePaths = paths;
    res = Answer<tns::TranslateBrowsePathsToNodeIdsResponse>(Call(TranslateBrowsePathsToNodeIds, req), "i=557");
    ASSERT_EQ(res.Results->size(), 3u);
    EXPECT_EQ((*res.Results)[0].StatusCode, sc::Good);
    EXPECT_EQ((*res.Results)[1].StatusCode, sc::BadNothingToDo);
    EXPECT_EQ((*res.Results)[2].StatusCode, sc::BadNoMatch);
}

// A path that goes back and forth between two nodes is followed in a loop: 100,000
// elements cost no stack depth (the test build runs under AddressSanitizer, whose larger
// frames would overflow a recursive walk long before this).
TEST_F(View, AHundredThousandElementPathIsFollowedWithoutRecursion) {
    std::vector<tns::RelativePathElement> path;
    path.reserve(100000);
    // Each round goes from Server down to ServerStatus and back up by the inverse reference.
    // 50,000 rounds of two elements make 100,000, and because every round returns, the walk ends
    // where it began, at i=2253.
    for (int i = 0; i < 50000; ++i) {
        path.push_back(Step("i=47", false, false, 0, "ServerStatus"));
        path.push_back(Step("i=47", true, false, 0, "Server"));
    }
    // Follow is called directly, so the test measures the walk alone, without a request message or
    // its limits.
    auto targets = service::Follow(*app, ua::NodeId("i=2253"), path);
    ASSERT_TRUE(targets.has_value()) << targets.error().Message();
    // One target, not one per round: only the node reached by the last element is returned.
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ((*targets)[0].TargetId.Text, "i=2253");
    EXPECT_EQ((*targets)[0].RemainingPathIndex, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velmora::service_test
