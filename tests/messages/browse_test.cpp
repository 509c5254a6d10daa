/*
 * Checks the OPC UA binary form, the reported sizes, the error texts and the debug texts of the
 * browse, browse-next and add-nodes records, and how node records carry their common part. Small
 * builder functions return fresh filled records, with larger records composed from smaller ones,
 * so the same values feed the round trips, the size sums and the literal expectations. A value
 * changed in a builder must therefore be followed into the hex bytes and strings further down. The
 * tests share nothing but constants and these builders, so they do not depend on the order they
 * run in.
 */
#include "messages/tns/browse.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "messages/tns/nodes.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;
using browse_direction::BrowseDirection;
using browse_result_mask::BrowseResultMask;
using node_class::NodeClass;

const opc::DateTime kBrowseT1 = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
// The status text includes its terminal colour codes: green (0;32) around a good status here, red
// (0;31) around the bad ones in the literals below.
const std::string kGood = "\x1b[0;32mGood\x1b[0m";

RequestHeader BrowseReq() {
    RequestHeader h;
    h.AuthenticationToken = "i=99";
    h.Timestamp = kBrowseT1;
    h.RequestHandle = 42;
    h.TimeoutHint = 1500;
    return h;
}
// Must match BrowseReq() field for field: timestamp, handle 42 and timeout 1500 come from there.
// The two spaces before 1500 enclose an empty string field, and the token "i=99" is not printed at
// all.
const std::string kBrowseReqText = "{2024-05-06T07:08:09Z 42 Empty  1500 EO}";

// Uses the same time and handle as BrowseReq(), and kBrowseResText repeats both.
ResponseHeader BrowseRes() { return ResponseHeaderAt(kBrowseT1, 42); }
const std::string kBrowseResText = "{2024-05-06T07:08:09Z 42}";

// Leaves direction and node class mask at their defaults, which print as "Forward" and
// "Unspecified". The numeric ids 85 and 33 are small enough for the two-byte node id form, and the
// byte offsets in BrowseErrors rely on that.
BrowseDescription Bd(std::string node = "i=85") {
    BrowseDescription d;
    d.NodeId = std::move(node);
    d.ReferenceTypeId = "i=33";
    d.IncludeSubtypes = true;
    d.ResultMask = BrowseResultMask::All;
    return d;
}

ViewDescription View() {
    ViewDescription v;
    v.ViewId = "ns=1;s=View";
    v.Timestamp = kBrowseT1;
    v.ViewVersion = 3;
    return v;
}

ReferenceDescription Rd() {
    ReferenceDescription r;
    r.ReferenceTypeId = "i=35";
    r.IsForward = true;
    // An expanded node id with both a server index and a namespace URI, so the optional parts of
    // that encoding are covered as well.
    r.NodeId = "svr=2;nsu=urn:other;s=Remote";
    r.BrowseName = ua::QualifiedName{1, "Pump"};
    r.DisplayName = ua::LocalizedText{"en", "Pump 1"};
    r.NodeClass = NodeClass::Object;
    r.TypeDefinition = "i=58";
    return r;
}

BrowseResult FilledBrowseResult() {
    BrowseResult r;
    r.StatusCode = status_code::BadNoMatch;
    r.ContinuationPoint = opc::Bytes{1, 2, 3};
    // The second reference differs from the first in direction and in having no locale, which
    // prints as ":x" instead of "en:Pump 1".
    ReferenceDescription second = Rd();
    second.IsForward = false;
    second.DisplayName = ua::LocalizedText{std::nullopt, "x"};
    r.References = std::vector<ReferenceDescription>{Rd(), second};
    return r;
}

BrowseRequest FilledBrowseRequest() {
    BrowseRequest r;
    r.RequestHeader = BrowseReq();
    r.View = View();
    r.RequestedMaxReferencesPerNode = 100;
    // The second description is the richer one, with a string id, a combined class mask and every
    // result bit set. Other tests fetch it with at(1), so its position in the list matters.
    BrowseDescription many = Bd("ns=2;s=Tank");
    many.BrowseDirection = BrowseDirection::Both;
    many.NodeClassMask = NodeClass::Object | NodeClass::Variable;
    // Sets bits that have no name too; they have to survive encoding and decoding like the named
    // ones.
    many.ResultMask = static_cast<BrowseResultMask>(0xFFFFFFFF);
    r.NodesToBrowse = std::vector<BrowseDescription>{Bd(), many};
    return r;
}

// Serves both BrowseResponse and BrowseNextResponse, which have the same three members. The
// default BrowseResult after the filled one puts absent lists next to present ones in a single
// message.
template <class T>
T FilledResults() {
    T r;
    r.ResponseHeader = BrowseRes();
    r.Results = std::vector<BrowseResult>{FilledBrowseResult(), BrowseResult{}};
    ua::DiagnosticInfo di;
    // The mask declares which optional fields are on the wire, so the bit has to be set together
    // with AdditionalInfo for the bytes to be encoded.
    di.EncodingMask = ua::DiagnosticInfo::AdditionalInfoBit;
    di.AdditionalInfo = opc::Bytes{9};
    r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{di};
    return r;
}

BrowseNextRequest FilledBrowseNextRequest() {
    BrowseNextRequest r;
    r.RequestHeader = BrowseReq();
    r.ReleaseContinuationPoints = true;
    // Covers the three states of a byte string: with content, empty and null. The last two print
    // as nothing, hence "[AQA=  ]" with two trailing spaces in the text test.
    r.ContinuationPoints = std::vector<opc::ByteString>{opc::Bytes{1, 0}, opc::Bytes{}, std::nullopt};
    return r;
}

AddNodesItem Ani() {
    AddNodesItem i;
    i.ParentNodeId = "i=85";
    i.ReferenceTypeId = "i=35";
    i.RequestedNewNodeId = "ns=1;s=Pump";
    i.BrowseName = ua::QualifiedName{1, "Pump"};
    i.NodeClass = NodeClass::Object;
    i.NodeAttributes = ua::NewExtensionObjectEmpty();
    i.TypeDefinition = "i=58";
    return i;
}

AddNodesRequest FilledAddNodesRequest() {
    AddNodesRequest r;
    r.RequestHeader = BrowseReq();
    AddNodesItem withBody = Ani();
    // The encoding value 1 marks a byte string body. The body holds 0x00 and 0xFF to show that it
    // is carried as raw bytes, neither cut at a zero nor interpreted.
    withBody.NodeAttributes = ua::ExtensionObject{"i=355", 1, opc::Bytes{0xDE, 0xAD, 0x00, 0xFF}};
    r.NodesToAdd = std::vector<AddNodesItem>{Ani(), withBody};
    return r;
}

AddNodesResponse FilledAddNodesResponse() {
    AddNodesResponse r;
    r.ResponseHeader = BrowseRes();
    r.Results = std::vector<AddNodesResult>{AddNodesResult{}, AddNodesResult{}};
    (*r.Results)[0].StatusCode = status_code::Good;
    (*r.Results)[0].AddedNodeId = "ns=1;s=Pump";
    (*r.Results)[1].StatusCode = status_code::BadNodeIdUnknown;
    (*r.Results)[1].AddedNodeId = "i=0";
    // Makes the list present but empty, which is encoded as count 0 and not as the null count -1.
    r.DiagnosticInfos.emplace();
    return r;
}

ReferenceNode Rn(bool inverse) {
    ReferenceNode n;
    n.ReferenceTypeId = "i=35";
    n.IsInverse = inverse;
    n.TargetId = "i=85";
    return n;
}

TEST(BrowseRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    // Nested records are taken out of the filled messages by index, at(1) being the fuller
    // variant, so a record is tested alone with the same content it has inside its message.
    const RoundTripCase samples[] = {
        MakeSample<ViewDescription>("ViewDescription", View),
        MakeSample<BrowseDescription>("BrowseDescription", [] { return FilledBrowseRequest().NodesToBrowse->at(1); }),
        MakeSample<ReferenceDescription>("ReferenceDescription", Rd),
        MakeSample<BrowseResult>("BrowseResult", FilledBrowseResult),
        MakeSample<BrowseRequest>("BrowseRequest", FilledBrowseRequest),
        MakeSample<BrowseResponse>("BrowseResponse", FilledResults<BrowseResponse>),
        MakeSample<BrowseNextRequest>("BrowseNextRequest", FilledBrowseNextRequest),
        MakeSample<BrowseNextResponse>("BrowseNextResponse", FilledResults<BrowseNextResponse>),
        MakeSample<AddNodesItem>("AddNodesItem", [] { return FilledAddNodesRequest().NodesToAdd->at(1); }),
        MakeSample<AddNodesRequest>("AddNodesRequest", FilledAddNodesRequest),
        MakeSample<AddNodesResult>("AddNodesResult", [] { return FilledAddNodesResponse().Results->at(0); }),
        MakeSample<AddNodesResponse>("AddNodesResponse", FilledAddNodesResponse),
        MakeSample<ReferenceNode>("ReferenceNode", [] { return Rn(true); }),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

// The words end in ": " because the errors of nested records are joined by plain concatenation, as
// in "browse request: view description: ...".
TEST(BrowseRecords, ErrorWords) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {AddNodesRequest::Words(), "add nodes request: "},   {AddNodesItem::Words(), "add nodes item: "},
        {AddNodesResponse::Words(), "add nodes response: "}, {AddNodesResult::Words(), "add nodes result: "},
        {BrowseRequest::Words(), "browse request: "},        {ViewDescription::Words(), "view description: "},
        {BrowseDescription::Words(), "browse description: "}, {BrowseResponse::Words(), "browse response: "},
        {BrowseResult::Words(), "browse result: "},          {ReferenceDescription::Words(), "reference description: "},
        {BrowseNextRequest::Words(), "browse next request: "}, {BrowseNextResponse::Words(), "browse next response: "},
        {ReferenceNode::Words(), "reference node: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BrowseDescription, BytesTextAndMasks) {
    BrowseDescription d = Bd();
    // In order: node id i=85 (0x55) in two bytes, direction 0, reference type i=33 (0x21), the
    // subtypes flag, class mask 0, and result mask 63 as little-endian 3F 00 00 00; 17 bytes in
    // all.
    EXPECT_EQ(Encode(d), Hex("00 55  00 00 00 00  00 21  01  00 00 00 00  3F 00 00 00"));
    EXPECT_EQ(d.String(), "BD{i=85 Forward i=33 true Unspecified All}");

    // Masks are sets of bits: any value passes both ways unchanged.
    struct Case {
        // The text names only known bits: 0x80000001 prints as "Object" although bit 31 is kept,
        // and 0x24 is 4 + 32, "NodeClass|TypeDefinition". Direction is no mask, but an unknown
        // value such as 7 also decodes unchanged and just prints as "Invalid".
        uint32_t nodeClassMask, resultMask, direction;
        std::string text;
    } cases[] = {
        {3, 63, 0, "BD{i=85 Forward i=33 true Object|Variable All}"},
        {255, 0, 1, "BD{i=85 Inverse i=33 true All None}"},
        {0x80000001, 0x24, 2, "BD{i=85 Both i=33 true Object NodeClass|TypeDefinition}"},
        {0, 3, 7, "BD{i=85 Invalid i=33 true Unspecified ReferenceTypeInfo}"},
    };
    for (const auto& c : cases) {
        BrowseDescription in = Bd();
        in.NodeClassMask = static_cast<NodeClass>(c.nodeClassMask);
        in.ResultMask = static_cast<BrowseResultMask>(c.resultMask);
        in.BrowseDirection = static_cast<BrowseDirection>(c.direction);
        BrowseDescription out;
        DecodeAll(out, Encode(in));
        EXPECT_EQ(static_cast<uint32_t>(out.NodeClassMask), c.nodeClassMask) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(out.ResultMask), c.resultMask) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(out.BrowseDirection), c.direction) << c.text;
        EXPECT_EQ(out.String(), c.text);
    }
}

TEST(BrowseErrors, EachMaskAddsItsOwnWords) {
    BrowseRequest r;
    r.RequestHeader = BrowseReq();
    r.View = View();
    r.NodesToBrowse = std::vector<BrowseDescription>{Bd()};
    auto b = Encode(r);
    // Header, view, max references, count; then node id 2, direction 4, reference
    // type 2, include-subtypes 1, node class mask 4, result mask 4.
    const size_t first = r.RequestHeader.SizeDefaultBinary() + r.View.SizeDefaultBinary() + 4 + 4;
    // Keeps n bytes of the first description and decodes that prefix. With the field sizes above,
    // cut(4) ends two bytes into the direction, cut(8) just before the subtypes flag, cut(11) two
    // bytes into the class mask (2+4+2+1 = 9), and cut(15) two bytes into the result mask, which
    // starts at 13.
    auto cut = [&](size_t n) { return DecodeError<BrowseRequest>({b.begin(), b.begin() + first + n}); };
    struct Case {
        const char* name;
        // The view version case removes 10 bytes: the count (4), the max references (4) and the
        // last 2 bytes of the version, which ends the view.
        std::string got, want;
    } cases[] = {
        {"view version", DecodeError<BrowseRequest>({b.begin(), b.begin() + first - 10}),
         "browse request: view description: uint32 unmarshal default binary: short buffer"},
        {"browse direction", cut(4), "browse request: browse description: browse direction: uint32 unmarshal default binary: short buffer"},
        {"include subtypes", cut(8), "browse request: browse description: boolean unmarshal default binary: short buffer"},
        {"node class mask", cut(11), "browse request: browse description: node class: uint32 unmarshal default binary: short buffer"},
        {"result mask", cut(15), "browse request: browse description: uint32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    BrowseResponse res;
    std::vector<uint8_t> big = Encode(BrowseRes());
    // A result count of 1000 (0x3E8, little-endian) with only 20 bytes after it. The expected
    // error has no "browse result: " in it, so the count itself must be refused before an element
    // is decoded; the zeros would otherwise pass as one whole 12-byte result.
    for (uint8_t x : Hex("E8030000")) big.push_back(x);
    big.resize(big.size() + 20, 0);
    EXPECT_EQ(DecodeError<BrowseResponse>(big), "browse response: short buffer");
    EXPECT_FALSE(res.Results.has_value());
}

TEST(ReferenceNode, BytesAndText) {
    EXPECT_EQ(Rn(true).String(), "RN{i=35 inverse i=85}");
    EXPECT_EQ(Rn(false).String(), "RN{i=35 i=85}");
    // Only the flag byte differs between the two directions. The text shows the word "inverse"
    // when it is set and nothing when it is clear.
    EXPECT_EQ(Encode(Rn(true)), Hex("00 23 01 00 55"));
    EXPECT_EQ(Encode(Rn(false)), Hex("00 23 00 00 55"));
    EXPECT_EQ(Rn(true).SizeDefaultBinary(), 5u);
}

TEST(BrowseResult, BytesAndText) {
    BrowseResult r;
    r.StatusCode = status_code::Good;
    // A null byte string and a null array both have the length -1, FF FF FF FF, so the smallest
    // result is 12 bytes: status, continuation point, references.
    EXPECT_EQ(Encode(r), Hex("00 00 00 00  FF FF FF FF  FF FF FF FF"));
    EXPECT_EQ(r.String(), "BR{" + kGood + "  []}");

    // The trailing zero byte must be kept, since a continuation point is binary; the text shows it
    // in base64, where 01 00 is "AQA=".
    r.ContinuationPoint = opc::Bytes{0x01, 0x00};
    EXPECT_EQ(Encode(r), Hex("00 00 00 00  02 00 00 00 01 00  FF FF FF FF"));
    EXPECT_EQ(r.String(), "BR{" + kGood + " AQA= []}");

    // An empty continuation point is not an absent one on the wire, but prints the same.
    r.ContinuationPoint = opc::Bytes{};
    EXPECT_EQ(Encode(r), Hex("00 00 00 00  00 00 00 00  FF FF FF FF"));
    BrowseResult back;
    DecodeAll(back, Encode(r));
    ASSERT_TRUE(back.ContinuationPoint.has_value());
    EXPECT_TRUE(back.ContinuationPoint->empty());
    EXPECT_EQ(back.String(), "BR{" + kGood + "  []}");
}

TEST(BrowseNextRequest, ContinuationPointsBytesAndSize) {
    BrowseNextRequest r;
    r.RequestHeader = BrowseReq();
    const size_t header = r.RequestHeader.SizeDefaultBinary();
    auto b = Encode(r);
    // After the header come the release flag (00) and the null list (-1), which are the 5 bytes
    // counted next.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + header, b.end()), Hex("00 FF FF FF FF"));
    EXPECT_EQ(r.SizeDefaultBinary(), header + 5);
    EXPECT_TRUE(r.String().ends_with(" false []")) << r.String();

    r.ContinuationPoints = std::vector<opc::ByteString>{opc::Bytes{1, 2}, opc::Bytes{3, 4}};
    // 17 is the flag (1), the count (4) and two points of 4 length bytes plus 2 content bytes
    // each.
    EXPECT_EQ(r.SizeDefaultBinary(), header + 17);
    EXPECT_EQ(r.String(), "BroNexReq " + kBrowseReqText + " false [AQI= AwQ=]");
}

TEST(AddNodes, ItemTextAndRawAttributes) {
    // The item's text has no separators between its fields: "ns=1;s=Pump1:Pump" is the new node id
    // followed by the browse name "1:Pump".
    EXPECT_EQ(Ani().String(), "ANI{i=85i=35ns=1;s=Pump1:PumpObjectEOi=58}");

    AddNodesRequest r = FilledAddNodesRequest();
    AddNodesRequest back;
    DecodeAll(back, Encode(r));
    ASSERT_TRUE(back.NodesToAdd.has_value());
    ASSERT_EQ(back.NodesToAdd->size(), 2u);
    // Refers into back, so back has to outlive the checks below.
    const auto& eo = (*back.NodesToAdd)[1].NodeAttributes;
    EXPECT_EQ(eo.TypeId.Text, "i=355");
    EXPECT_EQ(static_cast<uint8_t>(eo.Encoding), 1);
    EXPECT_EQ(eo.Body, (opc::ByteString{opc::Bytes{0xDE, 0xAD, 0x00, 0xFF}}));
}

TEST(BrowseText, DebugTexts) {
    BrowseRequest br;
    br.RequestHeader = BrowseReq();
    br.View = View();
    br.RequestedMaxReferencesPerNode = 7;
    br.NodesToBrowse = std::vector<BrowseDescription>{Bd()};

    BrowseResponse bres;
    bres.ResponseHeader = BrowseRes();
    // A default result has status Good and no references. Responses with an absent list print "[]"
    // for it, the same as for an empty one.
    bres.Results = std::vector<BrowseResult>{BrowseResult{}};
    BrowseNextResponse bnres;
    bnres.ResponseHeader = BrowseRes();
    bnres.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{ua::DiagnosticInfo{}};

    AddNodesRequest anr;
    anr.RequestHeader = BrowseReq();
    anr.NodesToAdd = std::vector<AddNodesItem>{Ani()};
    AddNodesResponse anres = FilledAddNodesResponse();

    // Shared by the reference description case and the browse result case, whose first reference
    // is the same Rd().
    const std::string rd = "RD{i=35 true svr=2;nsu=urn:other;s=Remote 1:Pump en:Pump 1 Object i=58}";
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"view description", View().String(), "VD{ns=1;s=View 2024-05-06T07:08:09Z 3}"},
        {"zero view, its id printed as held", ViewDescription{}.String(), "VD{ 0001-01-01T00:00:00Z 0}"},
        {"reference description", Rd().String(), rd},
        {"browse result", FilledBrowseResult().String(),
         "BR{\x1b[0;31mBadNoMatch\x1b[0m AQID [" + rd + " RD{i=35 false svr=2;nsu=urn:other;s=Remote 1:Pump :x Object i=58}]}"},
        {"add nodes result", anres.Results->at(1).String(), "ANR{\x1b[0;31mBadNodeIdUnknown\x1b[0m i=0}"},
        {"browse request", br.String(),
         "BroReq " + kBrowseReqText + " VD{ns=1;s=View 2024-05-06T07:08:09Z 3} 7 [BD{i=85 Forward i=33 true Unspecified All}]"},
        {"browse response", bres.String(), "BroRes " + kBrowseResText + " [BR{\x1b[0;32mGood\x1b[0m  []}] []"},
        {"browse next response", bnres.String(), "BroNexRes " + kBrowseResText + " [] [DI]"},
        {"browse next request", FilledBrowseNextRequest().String(), "BroNexReq " + kBrowseReqText + " true [AQA=  ]"},
        {"add nodes request", anr.String(), "AddNodReq " + kBrowseReqText + " [ANI{i=85i=35ns=1;s=Pump1:PumpObjectEOi=58}]"},
        {"add nodes response", anres.String(),
         "AddNodRes " + kBrowseResText + " [ANR{" + kGood + " ns=1;s=Pump} ANR{\x1b[0;31mBadNodeIdUnknown\x1b[0m i=0}] []"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(BrowseLists, AbsentAndEmptyNodesToBrowse) {
    for (bool present : {false, true}) {
        BrowseRequest r;
        if (present) r.NodesToBrowse.emplace();
        auto b = Encode(r);
        // The list is the request's last field, so with no elements the final four bytes are its
        // count: 0 when present, -1 when absent.
        EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), present ? Hex("00000000") : Hex("FFFFFFFF"));
        BrowseRequest back;
        // Starts the target with two stale elements, so the check fails if decoding a null list
        // merely leaves the old list in place.
        if (!present) back.NodesToBrowse.emplace(2);
        DecodeAll(back, b);
        ASSERT_EQ(back.NodesToBrowse.has_value(), present);
        if (present) {
            EXPECT_TRUE(back.NodesToBrowse->empty());
        }
        EXPECT_TRUE(back.String().ends_with("[]"));
    }
}

TEST(BrowseSizes, SumsOfTheirParts) {
    // Variable parts are measured through the fields themselves, leaving just the fixed bytes as
    // numbers in the table.
    auto s = [](const auto& v) { return v.SizeDefaultBinary(); };
    AddNodesItem ani = FilledAddNodesRequest().NodesToAdd->at(1);
    ReferenceDescription rd = Rd();
    BrowseResult br = FilledBrowseResult();
    BrowseRequest req = FilledBrowseRequest();
    BrowseDescription bd = req.NodesToBrowse->at(1);
    ViewDescription vd = View();
    AddNodesResult anr = FilledAddNodesResponse().Results->at(0);
    ReferenceNode rn = Rn(true);
    struct Case {
        const char* name;
        // For example, the item's 10 is the node class (4), the browse name's namespace index (2)
        // and its string length (4), followed by 4 for "Pump". The reference description's 11 adds
        // the forward flag to the same three. The browse result's 12 is status, point length and
        // count, plus 3 point bytes.
        size_t got, want;
    } cases[] = {
        {"AddNodesItem", s(ani),
         10 + s(ani.ParentNodeId) + s(ani.ReferenceTypeId) + s(ani.RequestedNewNodeId) + 4 + s(ani.NodeAttributes) +
             s(ani.TypeDefinition)},
        {"AddNodesResult", s(anr), 4 + s(anr.AddedNodeId)},
        {"ViewDescription", s(vd), 12 + s(vd.ViewId)},
        {"BrowseDescription", s(bd), 13 + s(bd.NodeId) + s(bd.ReferenceTypeId)},
        {"ReferenceDescription", s(rd), 11 + s(rd.ReferenceTypeId) + s(rd.NodeId) + 4 + s(rd.DisplayName) + s(rd.TypeDefinition)},
        {"BrowseResult", s(br), 12 + 3 + s(br.References->at(0)) + s(br.References->at(1))},
        {"BrowseRequest", s(req), s(req.RequestHeader) + s(req.View) + 8 + s(req.NodesToBrowse->at(0)) + s(bd)},
        {"ReferenceNode", s(rn), 1 + s(rn.ReferenceTypeId) + s(rn.TargetId)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The node records hand their common part to whatever stores a Node; a class record's
// own fields stay with it.
TEST(NodeRecords, ClassRecordsCarryTheCommonPart) {
    VariableNode v;
    v.NodeId = "ns=1;s=Speed";
    v.NodeClass = NodeClass::Variable;
    v.References = std::vector<ReferenceNode>{Rn(true)};
    v.Value = ua::Variant::Scalar(1.5);
    v.ValueRank = -1;
    // Takes a const Node&, so it compiles for a VariableNode only while that class derives from
    // Node, and it sees the common fields without Value or ValueRank.
    auto common = [](const Node& n) { return n.NodeId.Text + " " + node_class::String(n.NodeClass) + " " + n.References->at(0).String(); };
    EXPECT_EQ(common(v), "ns=1;s=Speed Variable RN{i=35 inverse i=85}");

    ObjectNode o;
    EXPECT_FALSE(o.References.has_value());
    EXPECT_FALSE(o.RolePermissions.has_value());
    EXPECT_EQ(o.EventNotifier, 0);
    ReferenceTypeNode rt;
    rt.InverseName = ua::LocalizedText{std::nullopt, "InverseOf"};
    // A write through the base must show up in the derived record. If ReferenceTypeNode declared a
    // BrowseName of its own, it would hide the common one and the check below would read an unset
    // name.
    Node& base = rt;
    base.BrowseName = ua::QualifiedName{0, "HasThing"};
    EXPECT_EQ(rt.BrowseName.String(), "0:HasThing");
}

}  // namespace
}  // namespace velmora::tns
