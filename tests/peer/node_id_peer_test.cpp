// Node ids, GUIDs, qualified names and localized texts against the outside peer, both
// ways. Our node ids are canonical texts; the peer holds them as records, so every case
// names the record the peer must see and the text our decoder must give back.
#include <cstdint>
#include <string>
#include <vector>

#include "agreement.h"
#include "peer_fixture.h"
#include "types/opc/codec.h"
#include "types/ua/guid.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::peer {
namespace {

using nlohmann::json;

// The peer's form of a node id: {"ns": n, kind: value}.
json Id(int ns, const char* kind, json value) {
    json j = {{"ns", ns}};
    j[kind] = std::move(value);
    return j;
}

// The same with the parts only an expanded node id has.
json Ex(json id, json uri, uint32_t serverIndex) {
    id["nsu"] = std::move(uri);
    id["svr"] = serverIndex;
    return id;
}

const std::string kLongName(300, 'n');

// Node ids without server index or URI: each one is checked as NodeId and again as
// ExpandedNodeId, where the peer must see no URI and server index 0.
std::vector<Agreement<ua::NodeId>> NodeIdCases() {
    return {
        // the three numeric forms and their boundaries
        {"TwoByte 0", "i=0", Id(0, "i", 0)},
        {"TwoByte 85", "i=85", Id(0, "i", 85)},
        {"TwoByte largest identifier", "i=255", Id(0, "i", 255)},
        {"FourByte for identifier 256 in namespace 0", "i=256", Id(0, "i", 256)},
        {"FourByte for namespace 1", "ns=1;i=300", Id(1, "i", 300)},
        {"FourByte ns=2;i=501", "ns=2;i=501", Id(2, "i", 501)},
        {"FourByte largest", "ns=255;i=65535", Id(255, "i", 65535)},
        {"Numeric for namespace 256", "ns=256;i=5", Id(256, "i", 5)},
        {"Numeric for identifier 65536", "i=65536", Id(0, "i", 65536)},
        {"Numeric largest", "ns=65535;i=4294967295", Id(65535, "i", 4294967295u)},
        // string identifiers
        {"String", "ns=3;s=Pump", Id(3, "s", "Pump")},
        {"String empty", "s=", Id(0, "s", "")},
        {"String holding ; and =", "ns=1;s=a;b=c", Id(1, "s", "a;b=c")},
        {"String UTF-8", "ns=2;s=Temp\xc3\xa9rature \xe6\xb8\xa9\xe5\xba\xa6", Id(2, "s", "Temp\xc3\xa9rature \xe6\xb8\xa9\xe5\xba\xa6")},
        {"String long", "ns=1;s=" + kLongName, Id(1, "s", kLongName)},
        // GUIDs: lower-case text with us, the same identifier at the peer
        {"Guid", "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", Id(1, "g", "72962b91-fa75-4ae6-8d28-b404dc7daf63")},
        {"Guid all zero", "g=00000000-0000-0000-0000-000000000000", Id(0, "g", "00000000-0000-0000-0000-000000000000")},
        {"Guid all ones, last namespace", "ns=65535;g=ffffffff-ffff-ffff-ffff-ffffffffffff",
         Id(65535, "g", "ffffffff-ffff-ffff-ffff-ffffffffffff")},
        // byte strings: base64 with us, bytes at the peer
        {"ByteString", "ns=1;b=AQID", Id(1, "b", "010203")},
        {"ByteString empty", "ns=1;b=", Id(1, "b", "")},
        {"ByteString one byte (two pad characters)", "b=/w==", Id(0, "b", "ff")},
        {"ByteString two bytes (one pad character)", "ns=7;b=AP8=", Id(7, "b", "00ff")},
        // texts not in canonical form: the same identifier, and our decoder gives the
        // canonical text back
        {"zero server and namespace parts", "svr=0;ns=0;i=85", Id(0, "i", 85), ua::NodeId("i=85")},
        {"bare text is a string identifier", "Pump", Id(0, "s", "Pump"), ua::NodeId("s=Pump")},
        {"empty text (the zero node id of a new variant)", "", Id(0, "s", ""), ua::NodeId("s=")},
        {"namespace with a leading zero", "ns=02;i=5", Id(2, "i", 5), ua::NodeId("ns=2;i=5")},
        {"identifier with leading zeros", "i=0085", Id(0, "i", 85), ua::NodeId("i=85")},
        {"upper-case GUID", "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", Id(1, "g", "72962b91-fa75-4ae6-8d28-b404dc7daf63"),
         ua::NodeId("ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63")},
    };
}

Agreement<ua::ExpandedNodeId> AsExpanded(const Agreement<ua::NodeId>& c) {
    Agreement<ua::ExpandedNodeId> e{c.Name, ua::ExpandedNodeId(c.Value.Text), Ex(c.Peer, nullptr, 0)};
    if (c.Back) e.Back = ua::ExpandedNodeId(c.Back->Text);
    return e;
}

class NodeIdPeer : public PeerTest {};

TEST_F(NodeIdPeer, EveryFormAsNodeId) { ExpectAgreement(Peer(), "NodeId", NodeIdCases()); }

TEST_F(NodeIdPeer, EveryFormAsExpandedNodeId) {
    std::vector<Agreement<ua::ExpandedNodeId>> cases;
    for (const auto& c : NodeIdCases()) cases.push_back(AsExpanded(c));
    ExpectAgreement(Peer(), "ExpandedNodeId", cases);
}

TEST_F(NodeIdPeer, ServerIndexAndNamespaceUri) {
    const std::vector<Agreement<ua::ExpandedNodeId>> cases = {
        {"server index and URI", "svr=1;nsu=urn:x;ns=3;s=Pump", Ex(Id(3, "s", "Pump"), "urn:x", 1)},
        {"URI only", "nsu=urn:x;ns=2;s=Valve", Ex(Id(2, "s", "Valve"), "urn:x", 0)},
        {"server index only", "svr=7;ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63",
         Ex(Id(1, "g", "72962b91-fa75-4ae6-8d28-b404dc7daf63"), nullptr, 7)},
        {"largest server index, byte string", "svr=4294967295;nsu=http://example.com/UA/;ns=2;b=AQID",
         Ex(Id(2, "b", "010203"), "http://example.com/UA/", 4294967295u)},
        {"UTF-8 URI", "nsu=urn:caf\xc3\xa9;s=x", Ex(Id(0, "s", "x"), "urn:caf\xc3\xa9", 0)},
        {"parts in canonical order from a text with zero parts", "svr=0;nsu=urn:x;ns=0;s=x", Ex(Id(0, "s", "x"), "urn:x", 0),
         ua::ExpandedNodeId("nsu=urn:x;s=x")},
        // With a URI or server index the peer no longer writes the short numeric forms; we
        // keep choosing the form by namespace and identifier alone. Both read either form
        // as the same identifier.
        {"numeric identifier with a URI", "nsu=urn:x;i=5", Ex(Id(0, "i", 5), "urn:x", 0), std::nullopt,
         "82 0000 05000000 05000000 75726e3a78"},
        {"numeric identifier with a server index", "svr=1;ns=1;i=300", Ex(Id(1, "i", 300), nullptr, 1), std::nullopt,
         "42 0100 2c010000 01000000"},
    };
    ExpectAgreement(Peer(), "ExpandedNodeId", cases);

    // Our bytes of those two keep the short forms.
    EXPECT_EQ(Hex(OurBytes(ua::ExpandedNodeId("nsu=urn:x;i=5"))), Packed("80 05 05000000 75726e3a78"));
    EXPECT_EQ(Hex(OurBytes(ua::ExpandedNodeId("svr=1;ns=1;i=300"))), Packed("41 01 2c01 01000000"));
}

// Longer forms than needed, and flags for parts that are absent: both sides read one
// identifier and write it back in the shortest form.
TEST_F(NodeIdPeer, LongerFormsReadAsOneIdentifier) {
    const std::vector<OtherForm<ua::NodeId>> plain = {
        {"FourByte for a TwoByte identifier", "01 00 5500", "i=85", Id(0, "i", 85), "00 55"},
        {"Numeric for a TwoByte identifier", "02 0000 55000000", "i=85", Id(0, "i", 85), "00 55"},
        {"Numeric for a FourByte identifier", "02 0100 2c010000", "ns=1;i=300", Id(1, "i", 300), "01 01 2c01"},
        // a null string identifier is the empty one, written with length 0
        {"null String identifier", "03 0100 ffffffff", "ns=1;s=", Id(1, "s", ""), "03 0100 00000000"},
    };
    ExpectOtherForms(Peer(), "NodeId", plain);

    const std::vector<OtherForm<ua::ExpandedNodeId>> expanded = {
        {"URI flag with a null URI", "80 55 ffffffff", "i=85", Ex(Id(0, "i", 85), nullptr, 0), "00 55"},
        // We keep in the text that a URI was there, empty; the peer cannot tell an empty
        // URI from none. Neither writes an empty URI back.
        {"URI flag with an empty URI", "80 55 00000000", "nsu=;i=85", Ex(Id(0, "i", 85), nullptr, 0), "00 55"},
        {"server index flag with index 0", "40 55 00000000", "i=85", Ex(Id(0, "i", 85), nullptr, 0), "00 55"},
    };
    ExpectOtherForms(Peer(), "ExpandedNodeId", expanded);
}

class NodeIdPeerDifferences : public PeerTest {};

TEST_F(NodeIdPeerDifferences, PeerDiffersFromUs) {
    const Difference cases[] = {
        // A byte-string identifier of length -1 is the empty one with us (a node id text
        // has no null bytes); the peer keeps it null and writes -1 back.
        {.Name = "null ByteString identifier",
         .Type = "NodeId",
         .Hex = "05 0100 ffffffff",
         .Ours = Reads<ua::NodeId>("ns=1;b=", "05 0100 00000000"),
         .PeerValue = Id(1, "b", nullptr),
         .PeerWritesBack = "05 0100 ffffffff"},
        // We read the URI and server index of a NodeId field whose flags say they follow
        // (and write them back); the peer's NodeId reader ignores the flags and stops
        // after the identifier.
        {.Name = "URI flag on a NodeId",
         .Type = "NodeId",
         .Hex = "80 55 05000000 75726e3a78",
         .Ours = Reads<ua::NodeId>("nsu=urn:x;i=85", "80 55 05000000 75726e3a78"),
         .PeerValue = Id(0, "i", 85),
         .PeerConsumed = 2,
         .PeerWritesBack = "00 55"},
        {.Name = "server index flag on a NodeId",
         .Type = "NodeId",
         .Hex = "40 55 07000000",
         .Ours = Reads<ua::NodeId>("svr=7;i=85", "40 55 07000000"),
         .PeerValue = Id(0, "i", 85),
         .PeerConsumed = 2,
         .PeerWritesBack = "00 55"},
        // A ';' in a URI would end the URI part of our text early and let the rest pose
        // as other parts, so we refuse it; the peer takes any URI.
        {.Name = "URI holding ';'",
         .Type = "ExpandedNodeId",
         .Hex = "80 05 0b000000 75726e3a783b6e733d393b",
         .Ours = Refuses<ua::ExpandedNodeId>("namespace uri contains ';'"),
         .PeerValue = Ex(Id(0, "i", 5), "urn:x;ns=9;", 0),
         .PeerWritesBack = "82 0000 05000000 0b000000 75726e3a783b6e733d393b"},
        // We read any negative string length as null (the empty identifier); the peer
        // reads the length unsigned and refuses it as too long.
        {.Name = "String identifier of length -2",
         .Type = "NodeId",
         .Hex = "03 0000 feffffff",
         .Ours = Reads<ua::NodeId>("s=", "03 0000 00000000"),
         .PeerError = "maxStringLength"},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);
}

TEST_F(NodeIdPeerDifferences, BothRefuse) {
    const Refusal cases[] = {
        {"empty input", "NodeId", "", Refuses<ua::NodeId>("short buffer"), "outside buffer bounds"},
        {"form 6", "NodeId", "06 0000", Refuses<ua::NodeId>("invalid encoding byte 0x06"), "unknown encoding_byte"},
        {"form 63", "NodeId", "3f 0000", Refuses<ua::NodeId>("invalid encoding byte 0x3f"), "unknown encoding_byte"},
        {"TwoByte without its byte", "NodeId", "00", Refuses<ua::NodeId>("short buffer"), "out of range"},
        {"Numeric cut short", "NodeId", "02 0000 5500", Refuses<ua::NodeId>("short buffer"), "out of range"},
        {"GUID cut short", "NodeId", "04 0100 0403020106050807", Refuses<ua::NodeId>("short buffer"), "out of range"},
        {"String longer than the input", "NodeId", "03 0000 05000000 6162", Refuses<ua::NodeId>("short buffer"), "not enough bytes"},
        {"URI cut short", "ExpandedNodeId", "80 55 05000000 7572", Refuses<ua::ExpandedNodeId>("short buffer"), "not enough bytes"},
        {"server index cut short", "ExpandedNodeId", "40 55 0700", Refuses<ua::ExpandedNodeId>("short buffer"), "out of range"},
    };
    for (const auto& c : cases) ExpectRefusal(Peer(), c);
}

class GuidPeer : public PeerTest {};

TEST_F(GuidPeer, BytesBothWays) {
    std::vector<Agreement<ua::Guid>> cases = {
        {"all zero", ua::Guid{}, "00000000-0000-0000-0000-000000000000"},
        {"field byte order", ua::GuidMustParse("01020304-0506-0708-090a-0b0c0d0e0f10"), "01020304-0506-0708-090a-0b0c0d0e0f10"},
        {"all ones", ua::GuidMustParse("ffffffff-ffff-ffff-ffff-ffffffffffff"), "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"mixed", ua::GuidMustParse("72962b91-fa75-4ae6-8d28-b404dc7daf63"), "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
    };
    for (int i = 0; i < 4; ++i) {
        ua::Guid g = ua::NewRandomGuid();
        cases.push_back({"random " + g.String(), g, g.String()});
    }
    ExpectAgreement(Peer(), "Guid", cases);

    // The first three groups are little-endian numbers, the last eight bytes go in order.
    EXPECT_EQ(Hex(OurBytes(cases[1].Value)), Packed("04030201 0605 0807 090a0b0c0d0e0f10"));

    // The peer takes upper-case text too, for the same bytes.
    auto upper = Peer().Encode("Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    ASSERT_TRUE(upper) << upper.error().Message();
    EXPECT_TRUE(SameBytes(*upper, OurBytes(cases[3].Value)));
}

class QualifiedNamePeer : public PeerTest {};

TEST_F(QualifiedNamePeer, BothWays) {
    const std::vector<Agreement<ua::QualifiedName>> cases = {
        {"null name", ua::QualifiedName{0, std::nullopt}, {{"ns", 0}, {"name", nullptr}}},
        {"empty name", ua::QualifiedName{0, ""}, {{"ns", 0}, {"name", ""}}},
        {"browse name", ua::QualifiedName{1, "Temperature"}, {{"ns", 1}, {"name", "Temperature"}}},
        {"name holding ':'", ua::QualifiedName{65535, "a:b"}, {{"ns", 65535}, {"name", "a:b"}}},
        {"UTF-8 name", ua::QualifiedName{2, "\xe6\xb8\xa9\xe5\xba\xa6"}, {{"ns", 2}, {"name", "\xe6\xb8\xa9\xe5\xba\xa6"}}},
        {"long name", ua::QualifiedName{3, kLongName}, {{"ns", 3}, {"name", kLongName}}},
    };
    ExpectAgreement(Peer(), "QualifiedName", cases);
}

class LocalizedTextPeer : public PeerTest {};

json LT(json locale, json text) { return {{"locale", std::move(locale)}, {"text", std::move(text)}}; }

TEST_F(LocalizedTextPeer, BothWays) {
    const std::vector<Agreement<ua::LocalizedText>> cases = {
        {"both absent", ua::LocalizedText{}, LT(nullptr, nullptr)},
        {"locale and text", ua::LocalizedText{"en-US", "Hello"}, LT("en-US", "Hello")},
        {"locale only", ua::LocalizedText{"de", std::nullopt}, LT("de", nullptr)},
        {"text only", ua::LocalizedText{std::nullopt, "Hallo"}, LT(nullptr, "Hallo")},
        {"UTF-8", ua::LocalizedText{"ja", "\xe6\xb8\xa9\xe5\xba\xa6"}, LT("ja", "\xe6\xb8\xa9\xe5\xba\xa6")},
    };
    ExpectAgreement(Peer(), "LocalizedText", cases);

    // Mask bits other than locale and text mean nothing to either side.
    const std::vector<OtherForm<ua::LocalizedText>> other = {
        {"unknown mask bits", "fc", ua::LocalizedText{}, LT(nullptr, nullptr), "00"},
        {"unknown mask bits beside the text", "fe 01000000 78", ua::LocalizedText{std::nullopt, "x"}, LT(nullptr, "x"),
         "02 01000000 78"},
    };
    ExpectOtherForms(Peer(), "LocalizedText", other);
}

// A present but empty locale or text keeps its mask bit with us: null and empty differ
// everywhere in this system. The peer reads such bytes to the same fields but, when it
// writes, sets the bits only for non-empty fields, so the empty ones vanish.
TEST_F(LocalizedTextPeer, EmptyPartsKeepTheirBitWithUs) {
    const Difference cases[] = {
        {.Name = "empty locale, absent text",
         .Type = "LocalizedText",
         .Hex = "01 00000000",
         .Ours = Reads<ua::LocalizedText>({"", std::nullopt}, "01 00000000"),
         .PeerValue = LT("", nullptr),
         .PeerWritesBack = "00"},
        {.Name = "absent locale, empty text",
         .Type = "LocalizedText",
         .Hex = "02 00000000",
         .Ours = Reads<ua::LocalizedText>({std::nullopt, ""}, "02 00000000"),
         .PeerValue = LT(nullptr, ""),
         .PeerWritesBack = "00"},
        {.Name = "both empty",
         .Type = "LocalizedText",
         .Hex = "03 00000000 00000000",
         .Ours = Reads<ua::LocalizedText>({"", ""}, "03 00000000 00000000"),
         .PeerValue = LT("", ""),
         .PeerWritesBack = "00"},
        {.Name = "empty locale beside a text",
         .Type = "LocalizedText",
         .Hex = "03 00000000 01000000 78",
         .Ours = Reads<ua::LocalizedText>({"", "x"}, "03 00000000 01000000 78"),
         .PeerValue = LT("", "x"),
         .PeerWritesBack = "02 01000000 78"},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);

    // Our own bytes of the first value are exactly the five of the mask and the length.
    EXPECT_EQ(Hex(OurBytes(ua::LocalizedText{"", std::nullopt})), "0100000000");
}

}  // namespace
}  // namespace velmora::peer
