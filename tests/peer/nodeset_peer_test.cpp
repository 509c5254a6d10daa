// The structure values of the standard nodeset, as the nodeset conversion makes them,
// decoded by the outside peer's own factory under their type ids: each must be the
// binary encoding of its structure, read whole and written back byte for byte.
#include <fstream>
#include <map>
#include <sstream>

#include "address_space/uanodeset_to_variants/uanodeset_to_variants.h"
#include "peer_fixture.h"

namespace velmora::peer {
namespace {

namespace conv = uanodeset_to_variants;

using NodesetPeer = PeerTest;

// One structure value lifted out of a node. Where is the node id of the variable or variable type
// and serves only the failure messages; TypeId picks the peer's decoder. Bytes is a copy, so it
// outlives the converted node, which is gone after each loop pass.
struct Body {
    std::string Where;
    std::string TypeId;
    opc::Bytes Bytes;
};

// Adds one entry per extension object, so a list value yields several entries with the same Where.
// Values of other types, and objects without a byte-string body (encoding 1), are passed over
// silently; the total asserted in the test is what notices a lost one.
void Collect(const std::string& where, const ua::Variant& v, std::vector<Body>& out) {
    if (const auto* eos = v.ValuesOf<ua::ExtensionObject>())
        for (const ua::ExtensionObject& eo : *eos)
            if (eo.Encoding.Value == 1 && eo.Body) out.push_back({where, eo.TypeId.Text, *eo.Body});
}

// Used for the nodeset file and for the inline XML alike, so both reach the conversion after the
// same steps. A parse error is returned before those steps run.
std::expected<uanodesetxsd::UANodeSet, Error> Read(std::string_view xml) {
    auto s = uanodesetxsd::Unmarshal(xml);
    if (!s) return s;
    s->Default();
    s->ReplaceAliases();
    return s;
}

TEST_F(NodesetPeer, StructureValuesDecodeUnderTheirTypeIds) {
    // Binary mode keeps the platform from translating line ends, so the parser gets the file's own
    // bytes.
    std::ifstream in(VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml", std::ios::binary);
    ASSERT_TRUE(in) << "the standard nodeset is missing: scripts/test installs it";
    std::stringstream ss;
    ss << in.rdbuf();
    auto standard = Read(ss.str());
    ASSERT_TRUE(standard) << standard.error().Message();

    // The file has no Range value and no Argument or EnumValueType with a description.
    auto extra = Read(R"(<UANodeSet><UAVariable NodeId="x" BrowseName="x"><Value><ListOfExtensionObject>
  <ExtensionObject><TypeId><Identifier>i=885</Identifier></TypeId><Body><Range><Low>-1.5</Low><High>1e300</High></Range></Body></ExtensionObject>
  <ExtensionObject><TypeId><Identifier>i=297</Identifier></TypeId><Body><Argument><Name></Name><DataType><Identifier>ns=2;s=T</Identifier></DataType>
    <ValueRank>2</ValueRank><ArrayDimensions><UInt32>2</UInt32><UInt32>3</UInt32></ArrayDimensions>
    <Description><Locale>en</Locale><Text>two by three</Text></Description></Argument></Body></ExtensionObject>
  <ExtensionObject><TypeId><Identifier>i=7616</Identifier></TypeId><Body><EnumValueType><Value>-9000000000</Value>
    <DisplayName><Locale>de</Locale><Text>Aus</Text></DisplayName><Description><Text>off</Text></Description></EnumValueType></Body></ExtensionObject>
  <ExtensionObject><TypeId><Identifier>i=888</Identifier></TypeId><Body><EUInformation><NamespaceUri>http://www.opcfoundation.org/UA/units/un/cefact</NamespaceUri>
    <UnitId>5066068</UnitId><DisplayName><Text>mm</Text></DisplayName><Description><Locale>en</Locale><Text>millimetre</Text></Description></EUInformation></Body></ExtensionObject>
</ListOfExtensionObject></Value></UAVariable></UANodeSet>)");
    ASSERT_TRUE(extra) << extra.error().Message();

    std::vector<Body> bodies;
    // Pointers keep the two parsed sets from being copied into the initializer list.
    for (const auto* set : {&*standard, &*extra}) {
        for (const auto& n : set->UAVariable) {
            auto v = conv::NewVariableNode(n);
            ASSERT_TRUE(v) << v.error().Message();
            Collect(n.NodeId, v->Value, bodies);
        }
        for (const auto& n : set->UAVariableType) {
            auto v = conv::NewVariableTypeNode(n);
            ASSERT_TRUE(v) << v.error().Message();
            Collect(n.NodeId, v->Value, bodies);
        }
    }
    // The file gives 1137 bodies and the inline XML four, one of each structure. The number is
    // tied to the installed nodeset and changes with it.
    ASSERT_EQ(bodies.size(), 1137u + 4u);

    // One batch carries all requests; reply i is matched to body i by position alone, so bodies
    // must keep its order from here on.
    std::vector<nlohmann::json> requests;
    for (const Body& b : bodies) requests.push_back(PeerClient::DecodeByIdRequest(b.TypeId, b.Bytes));
    auto replies = Peer().Batch(requests);
    ASSERT_TRUE(replies) << replies.error().Message();

    // These are the binary encoding ids. The inline XML carries the XML ones, so its Range goes in
    // under i=885 and must come out of the conversion as i=886.
    const std::map<std::string, std::string> names = {
        {"i=298", "Argument"}, {"i=8251", "EnumValueType"}, {"i=889", "EUInformation"}, {"i=886", "Range"}};
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Body& b = bodies[i];
        auto d = PeerClient::FactoryDecodedFrom((*replies)[i]);
        ASSERT_TRUE(d) << b.Where << " " << b.TypeId << ": " << d.error().Message();
        // Asserted first because names.at below throws on an unknown id.
        ASSERT_TRUE(names.contains(b.TypeId)) << b.Where << ": type id " << b.TypeId;
        EXPECT_EQ(d->Encoding, "binary") << b.Where;
        EXPECT_EQ(d->Name, names.at(b.TypeId)) << b.Where;
        // Bytes left over after the structure would show here even if the part that was read is
        // written back correctly.
        EXPECT_EQ(d->Consumed, b.Bytes.size()) << b.Where;
        EXPECT_TRUE(SameBytes(d->Reencoded, b.Bytes)) << b.Where;
        ++seen[d->Name];
    }
    // The inline XML adds one to each count: 982, 152, 3 and 0 come from the file, which makes its
    // 1137.
    EXPECT_EQ(seen["Argument"], 983u);
    EXPECT_EQ(seen["EnumValueType"], 153u);
    EXPECT_EQ(seen["EUInformation"], 4u);
    EXPECT_EQ(seen["Range"], 1u);
}

}  // namespace
}  // namespace velmora::peer
