// Variants of all 25 built-in types (scalar, array and matrix), data values, diagnostic
// infos and extension objects against the outside peer, both ways.
//
// Each built-in type has a few sample values, each with the JSON form in which the peer
// holds it (see oracle.js). Every variant shape is built from the samples: each sample as
// a scalar, all of them as an array, one alone, an empty and a null array, and matrices of
// two and three dimensions. Where the peer writes a value back otherwise than we do, our
// values are compared after the round trip with VariantEqual rather than byte by byte.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agreement.h"
#include "peer_fixture.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/guid.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"
#include "types/ua/variant.h"

namespace velmora::peer {
namespace {

using nlohmann::json;
using opc::DateTime;
using ua::DataValue;
using ua::DiagnosticInfo;
using ua::Variant;

template <class T>
struct Sample {
    const char* Name;
    T Value;
    json Peer;
};

// The peer's form of a variant.
json VJ(uint8_t type, const char* array, json value) { return {{"type", type}, {"array", array}, {"value", std::move(value)}}; }
json MJ(uint8_t type, json values, json dims) {
    json j = VJ(type, "Matrix", std::move(values));
    j["dims"] = std::move(dims);
    return j;
}

// Every shape of variant made from the samples of one type.
template <class T>
std::vector<Agreement<Variant>> Shapes(const std::vector<Sample<T>>& samples) {
    constexpr uint8_t id = ua::TypeIdOf<T>;
    std::vector<Agreement<Variant>> out;
    std::vector<T> values;
    json peers = json::array();
    for (const auto& s : samples) {
        out.push_back({std::string("scalar ") + s.Name, Variant::Scalar(s.Value), VJ(id, "Scalar", s.Peer)});
        values.push_back(s.Value);
        peers.push_back(s.Peer);
    }
    const uint32_t n = static_cast<uint32_t>(values.size());
    out.push_back({"array of every sample", Variant::Array(values), VJ(id, "Array", peers)});
    out.push_back({"array of one", Variant::Array(std::vector<T>{values[0]}), VJ(id, "Array", json::array({peers[0]}))});
    out.push_back({"empty array", Variant::Array(std::vector<T>{}), VJ(id, "Array", json::array())});
    out.push_back({"null array", Variant::NullArray(id), VJ(id, "Array", nullptr)});
    out.push_back({"matrix n x 1", Variant::Matrix(values, {n, 1}), MJ(id, peers, {n, 1})});
    // the samples twice over, as 2 x 1 x n
    std::vector<T> twice = values;
    twice.insert(twice.end(), values.begin(), values.end());
    json peersTwice = peers;
    for (const auto& p : peers) peersTwice.push_back(p);
    out.push_back({"matrix 2 x 1 x n", Variant::Matrix(twice, {2, 1, n}), MJ(id, peersTwice, {2, 1, n})});
    return out;
}

float VariantFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

const DateTime kSubMillisecond = DateTime::Date(2024, 2, 29, 12, 34, 56, 123456700);  // 133536836961234567 ticks
const char* const kSubMillisecondTicks = "133536836961234567";

ua::Guid G(const char* text) { return ua::GuidMustParse(text); }

json VariantId(int ns, const char* kind, json value) {
    json j = {{"ns", ns}};
    j[kind] = std::move(value);
    return j;
}
json VariantEx(json id, json uri, uint32_t serverIndex) {
    id["nsu"] = std::move(uri);
    id["svr"] = serverIndex;
    return id;
}

// A data value with the given mask; the fields our decoder fills for absent ones (a
// present null variant, the zero date) are the defaults here.
DataValue DV(uint8_t mask, std::optional<Variant> value = Variant{}, uint32_t status = 0, DateTime source = opc::ZeroDate,
             uint16_t sourcePs = 0, DateTime server = opc::ZeroDate, uint16_t serverPs = 0) {
    DataValue d;
    d.EncodingMask = mask;
    d.Value = std::move(value);
    d.Status = status;
    d.SourceTimestamp = source;
    d.SourcePicoseconds = sourcePs;
    d.ServerTimestamp = server;
    d.ServerPicoseconds = serverPs;
    return d;
}

// The peer's form of a data value.
json DVJ(json value = VJ(0, "Scalar", nullptr), uint32_t status = 0, json source = nullptr, int sourcePs = 0,
         json server = nullptr, int serverPs = 0) {
    return {{"value", std::move(value)}, {"status", status},         {"sourceTimestamp", std::move(source)},
            {"sourcePicoseconds", sourcePs}, {"serverTimestamp", std::move(server)}, {"serverPicoseconds", serverPs}};
}

// The peer's form of a diagnostic info: -1, null and 0 are its absent fields.
json DIJ(json set = json::object()) {
    json j = {{"symbolicId", -1},          {"namespaceUri", -1},   {"locale", -1}, {"localizedText", -1},
              {"additionalInfo", nullptr}, {"innerStatusCode", 0}, {"inner", nullptr}};
    for (auto& [k, v] : set.items()) j[k] = v;
    return j;
}

opc::Bytes Text(std::string_view s) { return opc::Bytes(s.begin(), s.end()); }

// A diagnostic info with the given mask and the fields that `set` fills.
template <class F>
DiagnosticInfo With(uint8_t mask, F set) {
    DiagnosticInfo d;
    d.EncodingMask = mask;
    set(d);
    return d;
}

// A diagnostic info with every field, two levels deep below it.
DiagnosticInfo FullDiagnostics() {
    DiagnosticInfo innermost;
    innermost.EncodingMask = DiagnosticInfo::SymbolicIdBit | DiagnosticInfo::AdditionalInfoBit;
    innermost.SymbolicId = 9;
    innermost.AdditionalInfo = Text("deepest");
    DiagnosticInfo inner;
    inner.EncodingMask = DiagnosticInfo::LocalizedTextBit | DiagnosticInfo::InnerStatusCodeBit | DiagnosticInfo::InnerDiagnosticInfoBit;
    inner.LocalizedText = 4;
    inner.InnerStatusCode = static_cast<int32_t>(0x80340000u);
    inner.InnerDiagnosticInfo = innermost;
    DiagnosticInfo d;
    d.EncodingMask = 0x7F;
    d.SymbolicId = 1;
    d.NamespaceUri = 2;
    d.Locale = 3;
    d.LocalizedText = 0;
    d.AdditionalInfo = Text("more detail");
    d.InnerStatusCode = static_cast<int32_t>(0x80020000u);
    d.InnerDiagnosticInfo = inner;
    return d;
}
json FullDiagnosticsJson() {
    json innermost = DIJ({{"symbolicId", 9}, {"additionalInfo", "deepest"}});
    json inner = DIJ({{"localizedText", 4}, {"innerStatusCode", 0x80340000u}, {"inner", innermost}});
    return DIJ({{"symbolicId", 1},
                {"namespaceUri", 2},
                {"locale", 3},
                {"localizedText", 0},
                {"additionalInfo", "more detail"},
                {"innerStatusCode", 0x80020000u},
                {"inner", inner}});
}

ua::ExtensionObject EO(const char* typeId, uint8_t encoding, opc::ByteString body) {
    return ua::ExtensionObject{ua::ExpandedNodeId(typeId), encoding, std::move(body)};
}
json EOJ(json typeId, int encoding, json body) { return {{"typeId", std::move(typeId)}, {"encoding", encoding}, {"body", std::move(body)}}; }

// The body of the standard structure Range (low 1.0, high 2.0), which the peer decodes.
const char* const kRangeBody = "000000000000f03f0000000000000040";
json RangeJson() {
    json j = EOJ(VariantId(0, "i", 886), 1, kRangeBody);
    j["structure"] = "Range";
    return j;
}

class VariantPeer : public PeerTest {};

TEST_F(VariantPeer, Booleans) {
    ExpectAgreement(Peer(), "Variant", Shapes<bool>({{"false", false, false}, {"true", true, true}}));
}

TEST_F(VariantPeer, Integers) {
    ExpectAgreement(Peer(), "Variant", Shapes<int8_t>({{"smallest", -128, -128}, {"zero", 0, 0}, {"largest", 127, 127}}));
    ExpectAgreement(Peer(), "Variant", Shapes<uint8_t>({{"zero", 0, 0}, {"one", 1, 1}, {"largest", 255, 255}}));
    ExpectAgreement(Peer(), "Variant", Shapes<int16_t>({{"smallest", -32768, -32768}, {"minus one", -1, -1}, {"largest", 32767, 32767}}));
    ExpectAgreement(Peer(), "Variant", Shapes<uint16_t>({{"zero", 0, 0}, {"largest", 65535, 65535}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<int32_t>({{"smallest", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
                                     {"five", 5, 5},
                                     {"largest", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<uint32_t>({{"zero", 0, 0}, {"byte order", 0xDEADBEEF, 0xDEADBEEFu}, {"largest", 0xFFFFFFFF, 0xFFFFFFFFu}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<int64_t>({{"smallest", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                                     {"minus one", -1, "-1"},
                                     {"beyond a double's integers", (int64_t{1} << 53) + 1, "9007199254740993"}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<uint64_t>({{"zero", 0, "0"}, {"largest", std::numeric_limits<uint64_t>::max(), "18446744073709551615"}}));
}

// No NaN here: VariantEqual never counts NaN equal (the scalar peer checks keep NaN bits).
TEST_F(VariantPeer, FloatingPoint) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<float>({{"one and a half", 1.5f, "3fc00000"},
                                   {"negative zero", VariantFloat(0x80000000), "80000000"},
                                   {"infinity", std::numeric_limits<float>::infinity(), "7f800000"},
                                   {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "00000001"}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<double>({{"one tenth", 0.1, "3fb999999999999a"},
                                    {"negative", -2.75, "c006000000000000"},
                                    {"largest", std::numeric_limits<double>::max(), "7fefffffffffffff"},
                                    {"negative infinity", -std::numeric_limits<double>::infinity(), "fff0000000000000"}}));
}

TEST_F(VariantPeer, TextsAndBytes) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<opc::String>({{"null", std::nullopt, nullptr},
                                         {"empty", "", ""},
                                         {"ascii", "hello", "hello"},
                                         {"UTF-8", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<opc::ByteString>({{"null", std::nullopt, nullptr},
                                             {"empty", opc::Bytes{}, ""},
                                             {"three bytes", opc::Bytes{1, 2, 3}, "010203"}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<opc::XmlElement>({{"null", opc::XmlElement{}, nullptr},
                                             {"empty", opc::XmlElement{""}, ""},
                                             {"element", opc::XmlElement{"<a b=\"1\">x</a>"}, "<a b=\"1\">x</a>"}}));
}

TEST_F(VariantPeer, TimesAndGuids) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<DateTime>({{"zero date", opc::ZeroDate, "0"},
                                      {"unix epoch", DateTime::Date(1970, 1, 1), "116444736000000000"},
                                      {"ticks below the millisecond", kSubMillisecond, kSubMillisecondTicks}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::Guid>({{"all zero", ua::Guid{}, "00000000-0000-0000-0000-000000000000"},
                                      {"mixed", G("72962b91-fa75-4ae6-8d28-b404dc7daf63"), "72962b91-fa75-4ae6-8d28-b404dc7daf63"}}));
}

TEST_F(VariantPeer, NodeIdsAndStatusCodes) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::NodeId>({{"TwoByte", "i=85", VariantId(0, "i", 85)},
                                        {"Numeric", "ns=65535;i=4294967295", VariantId(65535, "i", 4294967295u)},
                                        {"String", "ns=2;s=Pump", VariantId(2, "s", "Pump")},
                                        {"Guid", "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", VariantId(1, "g", "72962b91-fa75-4ae6-8d28-b404dc7daf63")},
                                        {"ByteString", "ns=1;b=AQID", VariantId(1, "b", "010203")}}));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::ExpandedNodeId>({{"plain", "i=85", VariantEx(VariantId(0, "i", 85), nullptr, 0)},
                                                {"server index and URI", "svr=1;nsu=urn:x;ns=3;s=Pump", VariantEx(VariantId(3, "s", "Pump"), "urn:x", 1)},
                                                {"URI and bytes", "nsu=urn:y;ns=1;b=AQID", VariantEx(VariantId(1, "b", "010203"), "urn:y", 0)}}));
    // Only codes in the peer's table: it reads any other code as Bad (see the differences).
    ExpectAgreement(Peer(), "Variant",
                    Shapes<status_code::StatusCode>({{"Good", 0, 0},
                                                     {"BadNodeIdUnknown", 0x80340000u, 0x80340000u},
                                                     {"UncertainInitialValue", 0x40920000u, 0x40920000u},
                                                     {"Good with info bits", 0x00000400u, 0x00000400u}}));
}

TEST_F(VariantPeer, NamesAndTexts) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::QualifiedName>({{"null name", {0, std::nullopt}, {{"ns", 0}, {"name", nullptr}}},
                                               {"empty name", {0, ""}, {{"ns", 0}, {"name", ""}}},
                                               {"browse name", {1, "Temperature"}, {{"ns", 1}, {"name", "Temperature"}}}}));
    // No empty locale or text here: the peer drops their mask bits (see the node id checks).
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::LocalizedText>({{"both absent", {}, {{"locale", nullptr}, {"text", nullptr}}},
                                               {"locale and text", {"en", "Hello"}, {{"locale", "en"}, {"text", "Hello"}}},
                                               {"text only", {std::nullopt, "x"}, {{"locale", nullptr}, {"text", "x"}}}}));
}

TEST_F(VariantPeer, ExtensionObjects) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<ua::ExtensionObject>({{"no body", ua::NewExtensionObjectEmpty(), EOJ(VariantId(0, "i", 0), 0, nullptr)},
                                                 {"opaque body", EO("ns=1;i=5000", 1, opc::Bytes{1, 2, 3}), EOJ(VariantId(1, "i", 5000), 1, "010203")},
                                                 {"empty body", EO("ns=2;s=Vendor.Type", 1, opc::Bytes{}), EOJ(VariantId(2, "s", "Vendor.Type"), 1, "")},
                                                 {"standard structure", EO("i=886", 1, Wire(kRangeBody)), RangeJson()}}));
}

TEST_F(VariantPeer, DataValues) {
    ExpectAgreement(Peer(), "Variant",
                    Shapes<DataValue>({{"mask 0", DV(0), DVJ()},
                                       {"value", DV(0x01, Variant::Scalar(int32_t{5})), DVJ(VJ(6, "Scalar", 5))},
                                       {"every field", DV(0x3F, Variant::Scalar(opc::String("x")), 0x80340000u, kSubMillisecond, 1234, DateTime::Date(1970, 1, 1), 9999),
                                        DVJ(VJ(12, "Scalar", "x"), 0x80340000u, kSubMillisecondTicks, 1234, "116444736000000000", 9999)}}));
}

TEST_F(VariantPeer, Variants) {
    Variant deep = Variant::Scalar(Variant::Scalar(Variant::Array(std::vector<int16_t>{1, -1})));
    ExpectAgreement(Peer(), "Variant",
                    Shapes<Variant>({{"null variant", Variant{}, VJ(0, "Scalar", nullptr)},
                                     {"Int32", Variant::Scalar(int32_t{5}), VJ(6, "Scalar", 5)},
                                     {"array of strings", Variant::Array(std::vector<opc::String>{"a", std::nullopt}), VJ(12, "Array", {"a", nullptr})},
                                     {"nested twice", deep, VJ(24, "Scalar", VJ(24, "Scalar", VJ(4, "Array", {1, -1})))}}));
}

TEST_F(VariantPeer, DiagnosticInfos) {
    DiagnosticInfo symbolic;
    symbolic.EncodingMask = DiagnosticInfo::SymbolicIdBit;
    symbolic.SymbolicId = 7;
    ExpectAgreement(Peer(), "Variant",
                    Shapes<DiagnosticInfo>({{"empty", DiagnosticInfo{}, DIJ()},
                                            {"symbolic id", symbolic, DIJ({{"symbolicId", 7}})},
                                            {"nested", FullDiagnostics(), FullDiagnosticsJson()}}));
}

// The null type: a scalar writes nothing after the type byte, an array of it only its
// length (and dimensions); the peer holds the elements as nulls.
TEST_F(VariantPeer, NullType) {
    auto nullArray = [](uint8_t mask, int32_t length, opc::List<uint32_t> dims = std::nullopt) {
        Variant v;
        v.EncodingMask = mask;
        v.ArrayLength = length;
        v.ArrayDimensions = std::move(dims);
        return v;
    };
    const std::vector<Agreement<Variant>> cases = {
        {"null variant", Variant{}, VJ(0, "Scalar", nullptr)},
        {"empty array", nullArray(0x80, 0), VJ(0, "Array", json::array())},
        {"null array", nullArray(0x80, -1), VJ(0, "Array", nullptr)},
        {"array of three", nullArray(0x80, 3), VJ(0, "Array", {nullptr, nullptr, nullptr})},
        {"matrix 1 x 2", nullArray(0xC0, 2, std::vector<uint32_t>{1, 2}), MJ(0, {nullptr, nullptr}, {1, 2})},
    };
    ExpectAgreement(Peer(), "Variant", cases);
    EXPECT_EQ(Hex(OurBytes(cases[0].Value)), "00");
    EXPECT_EQ(Hex(OurBytes(cases[3].Value)), "8003000000");
}

// Variants within variants down to a depth both sides accept.
TEST_F(VariantPeer, DeepNesting) {
    Variant v = Variant::Scalar(int32_t{5});
    json j = VJ(6, "Scalar", 5);
    for (int i = 1; i < 50; ++i) {
        v = Variant::Scalar(std::move(v));
        j = VJ(24, "Scalar", std::move(j));
    }
    ExpectAgreement(Peer(), "Variant", Agreement<Variant>{"50 levels", v, j});
}

class VariantPeerDifferences : public PeerTest {};

std::string Repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST_F(VariantPeerDifferences, PeerDiffersFromUs) {
    Variant inconsistent = Variant::Matrix(std::vector<int32_t>{1, 2, 3}, {2, 2});
    Variant emptyMatrix = Variant::Matrix(std::vector<int32_t>{}, {0, 3});
    Variant noDims = Variant::Array(std::vector<int32_t>{5});
    noDims.EncodingMask = 0xC6;
    // a negative length other than -1 is kept as it came: still a null array
    Variant lengthMinus2 = Variant::NullArray(6);
    lengthMinus2.ArrayLength = -2;
    Variant stringsMinus2 = Variant::NullArray(12);
    stringsMinus2.ArrayLength = -2;
    Variant dimsBitOnScalar = Variant::Scalar(int32_t{5});
    dimsBitOnScalar.EncodingMask = 0x46;
    json peer120 = VJ(6, "Scalar", 5);
    for (int i = 1; i < 120; ++i) peer120 = VJ(24, "Scalar", std::move(peer120));

    const Difference cases[] = {
        // We carry a matrix whose dimensions do not multiply to its length as it came; the
        // peer refuses it.
        {.Name = "dimensions that do not fit the length",
         .Type = "Variant",
         .Hex = "c6 03000000 01000000 02000000 03000000 02000000 02000000 02000000",
         .Ours = Reads<Variant>(inconsistent, "c6 03000000 01000000 02000000 03000000 02000000 02000000 02000000"),
         .PeerError = "inconsistent matrix"},
        // An empty matrix keeps its dimensions with us; the peer reads them but writes an
        // empty matrix without them.
        {.Name = "empty matrix 0 x 3",
         .Type = "Variant",
         .Hex = "c6 00000000 02000000 00000000 03000000",
         .Ours = Reads<Variant>(emptyMatrix, "c6 00000000 02000000 00000000 03000000"),
         .PeerValue = MJ(6, json::array(), {0, 3}),
         .PeerWritesBack = "c6 00000000 00000000"},
        // A dimension count of -1 is absent dimensions with us; the peer refuses them.
        {.Name = "absent dimensions",
         .Type = "Variant",
         .Hex = "c6 01000000 05000000 ffffffff",
         .Ours = Reads<Variant>(noDims, "c6 01000000 05000000 ffffffff"),
         .PeerError = "inconsistent matrix"},
        // We read any negative array length as a null array (keeping the length), and any
        // negative dimension count as absent dimensions; the peer reads them unsigned and
        // refuses them.
        {.Name = "Int32 array length -2",
         .Type = "Variant",
         .Hex = "86 feffffff",
         .Ours = Reads<Variant>(lengthMinus2, "86 feffffff"),
         .PeerError = "maxTypedArrayLength"},
        {.Name = "String array length -2",
         .Type = "Variant",
         .Hex = "8c feffffff",
         .Ours = Reads<Variant>(stringsMinus2, "8c feffffff"),
         .PeerError = "maxArrayLength"},
        {.Name = "dimension count -2",
         .Type = "Variant",
         .Hex = "c6 01000000 05000000 feffffff",
         .Ours = Reads<Variant>(noDims, "c6 01000000 05000000 ffffffff"),
         .PeerError = "maxArrayLength"},
        // The dimensions bit means nothing without the array bit for us; the peer looks
        // for dimensions after the scalar.
        {.Name = "dimensions bit on a scalar",
         .Type = "Variant",
         .Hex = "46 05000000",
         .Ours = Reads<Variant>(dimsBitOnScalar, "46 05000000"),
         .PeerError = "out of range"},
        // The peer knows only the codes of its table and reads any other as Bad; we keep
        // the number.
        {.Name = "status code outside the table",
         .Type = "Variant",
         .Hex = "13 00003412",
         .Ours = Reads<Variant>(Variant::Scalar(status_code::StatusCode{0x12340000}), "13 00003412"),
         .PeerValue = VJ(19, "Scalar", 0x80000000u),
         .PeerWritesBack = "13 00000080"},
        // Our nesting bound is tighter than the peer's: 120 levels of variants we refuse,
        // the peer still reads.
        {.Name = "120 nested variants",
         .Type = "Variant",
         .Hex = Repeat("18", 119) + "06 05000000",
         .Ours = Refuses<Variant>("nesting too deep"),
         .PeerValue = peer120},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);
}

TEST_F(VariantPeerDifferences, BothRefuse) {
    const Refusal cases[] = {
        {"empty input", "Variant", "", Refuses<Variant>("short buffer"), "outside buffer bounds"},
        {"type 26", "Variant", "1a", Refuses<Variant>("invalid encoding mask"), "cannot find decoder for type 26"},
        {"array of type 63", "Variant", "bf 00000000", Refuses<Variant>("invalid encoding mask"), "cannot find decoder for type 63"},
        {"scalar cut short", "Variant", "06 0500", Refuses<Variant>("short buffer"), "outside buffer bounds"},
        {"array longer than the input", "Variant", "86 10000000 01000000", Refuses<Variant>("short buffer"), "buffer overrun"},
        {"dimensions longer than the input", "Variant", "c6 01000000 05000000 02000000 01000000",
         Refuses<Variant>("short buffer"), "out of range"},
        {"200 nested variants", "Variant", Repeat("18", 199) + "06 05000000", Refuses<Variant>("nesting too deep"), "nesting"},
    };
    for (const auto& c : cases) ExpectRefusal(Peer(), c);
}

class DataValuePeer : public PeerTest {};

TEST_F(DataValuePeer, UnderEachMask) {
    const DateTime server = DateTime::Date(2001, 2, 3, 4, 5, 6, 700000000);
    const char* const serverTicks = "126256467067000000";
    const DataValue bothStamps = DV(0x3C, Variant{}, 0, kSubMillisecond, 1, server, 9999);
    const std::vector<Agreement<DataValue>> cases = {
        {"mask 0", DV(0), DVJ()},
        {"value only", DV(0x01, Variant::Scalar(1.5)), DVJ(VJ(11, "Scalar", "3ff8000000000000"))},
        {"array value", DV(0x01, Variant::Array(std::vector<uint16_t>{1, 2})), DVJ(VJ(5, "Array", {1, 2}))},
        {"status only", DV(0x02, Variant{}, 0x80340000u), DVJ(VJ(0, "Scalar", nullptr), 0x80340000u)},
        {"value and status", DV(0x03, Variant::Scalar(true), 0x40920000u), DVJ(VJ(1, "Scalar", true), 0x40920000u)},
        {"source time-stamp", DV(0x04, Variant{}, 0, kSubMillisecond), DVJ(VJ(0, "Scalar", nullptr), 0, kSubMillisecondTicks)},
        {"server time-stamp", DV(0x08, Variant{}, 0, opc::ZeroDate, 0, server), DVJ(VJ(0, "Scalar", nullptr), 0, nullptr, 0, serverTicks)},
        // a time-stamp at the zero date is still present: the field is written as 0
        {"source time-stamp at the zero date", DV(0x04), DVJ(VJ(0, "Scalar", nullptr), 0, "0")},
        {"both time-stamps with picoseconds", bothStamps, DVJ(VJ(0, "Scalar", nullptr), 0, kSubMillisecondTicks, 1, serverTicks, 9999)},
        {"every field", DV(0x3F, Variant::Scalar(ua::LocalizedText{"en", "x"}), 0x80020000u, kSubMillisecond, 4321, server, 10),
         DVJ(VJ(21, "Scalar", {{"locale", "en"}, {"text", "x"}}), 0x80020000u, kSubMillisecondTicks, 4321, serverTicks, 10)},
    };
    ExpectAgreement(Peer(), "DataValue", cases);

    // The wire order is Value, Status, SourceTimestamp, SourcePicoseconds, ServerTimestamp,
    // ServerPicoseconds, whatever the order of the bits.
    EXPECT_EQ(Hex(OurBytes(bothStamps)), Packed("3c 87ee80b30b6bda01 0100 c0d41f7e968dc001 0f27"));
}

// Where the peer derives a data value's mask from its fields, a bit set over an empty
// field is lost; where it folds picoseconds into its time-stamps, large picoseconds carry
// into the tick count. The caller's mask decides what we write.
TEST_F(DataValuePeer, PeerDiffersFromUs) {
    const Difference cases[] = {
        // An absent variant under the value bit is written as the null variant; we read
        // it back as a present null variant; the peer drops the value bit.
        {.Name = "value bit over the null variant",
         .Type = "DataValue",
         .Hex = "01 00",
         .Ours = Reads<DataValue>(DV(0x01), "01 00"),
         .PeerValue = DVJ(),
         .PeerWritesBack = "00"},
        {.Name = "status bit over Good",
         .Type = "DataValue",
         .Hex = "02 00000000",
         .Ours = Reads<DataValue>(DV(0x02), "02 00000000"),
         .PeerValue = DVJ(),
         .PeerWritesBack = "00"},
        {.Name = "source picoseconds bit over 0",
         .Type = "DataValue",
         .Hex = "10 0000",
         .Ours = Reads<DataValue>(DV(0x10), "10 0000"),
         .PeerValue = DVJ(),
         .PeerWritesBack = "00"},
        // Picoseconds beyond 9999 (a whole tick or more) stay as they came with us.
        {.Name = "server picoseconds 10000 without a time-stamp",
         .Type = "DataValue",
         .Hex = "20 1027",
         .Ours = Reads<DataValue>(DV(0x20, Variant{}, 0, opc::ZeroDate, 0, opc::ZeroDate, 10000), "20 1027"),
         .PeerValue = DVJ(),
         .PeerWritesBack = "00"},
        {.Name = "source picoseconds 10000 after a time-stamp",
         .Type = "DataValue",
         .Hex = "14 87ee80b30b6bda01 1027",
         .Ours = Reads<DataValue>(DV(0x14, Variant{}, 0, kSubMillisecond, 10000), "14 87ee80b30b6bda01 1027"),
         .PeerValue = DVJ(VJ(0, "Scalar", nullptr), 0, "133536836961234568", 0),
         .PeerWritesBack = "04 88ee80b30b6bda01"},
        // Mask bits 0x40 and 0x80 mean nothing; we keep them, the peer drops them.
        {.Name = "unused mask bits",
         .Type = "DataValue",
         .Hex = "c1 06 05000000",
         .Ours = Reads<DataValue>(DV(0xC1, Variant::Scalar(int32_t{5})), "c1 06 05000000"),
         .PeerValue = DVJ(VJ(6, "Scalar", 5)),
         .PeerWritesBack = "01 06 05000000"},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);

    // An absent variant is written as the null variant.
    EXPECT_EQ(Hex(OurBytes(DV(0x01, std::nullopt))), "0100");
}

class DiagnosticInfoPeer : public PeerTest {};

TEST_F(DiagnosticInfoPeer, FieldsAndNesting) {
    const std::vector<Agreement<DiagnosticInfo>> cases = {
        {"empty", DiagnosticInfo{}, DIJ()},
        {"symbolic id", With(0x01, [](auto& d) { d.SymbolicId = 7; }), DIJ({{"symbolicId", 7}})},
        {"namespace uri", With(0x02, [](auto& d) { d.NamespaceUri = 0x7FFFFFFF; }), DIJ({{"namespaceUri", 0x7FFFFFFF}})},
        {"locale and localized text", With(0x0C, [](auto& d) { d.Locale = 1; d.LocalizedText = 2; }),
         DIJ({{"locale", 1}, {"localizedText", 2}})},
        {"indexes of 0", With(0x0F, [](auto&) {}), DIJ({{"symbolicId", 0}, {"namespaceUri", 0}, {"locale", 0}, {"localizedText", 0}})},
        {"additional info", With(0x10, [](auto& d) { d.AdditionalInfo = Text("disk full"); }), DIJ({{"additionalInfo", "disk full"}})},
        {"inner status code", With(0x20, [](auto& d) { d.InnerStatusCode = static_cast<int32_t>(0x80340000u); }),
         DIJ({{"innerStatusCode", 0x80340000u}})},
        {"inner info", With(0x40, [](auto& d) { d.InnerDiagnosticInfo = With(0x01, [](auto& i) { i.SymbolicId = 3; }); }),
         DIJ({{"inner", DIJ({{"symbolicId", 3}})}})},
        {"every field, nested twice", FullDiagnostics(), FullDiagnosticsJson()},
    };
    ExpectAgreement(Peer(), "DiagnosticInfo", cases);

    // Locale travels before LocalizedText although its bit is the higher one; the inner
    // status code before the inner info.
    EXPECT_EQ(Hex(OurBytes(cases[3].Value)), Packed("0c 01000000 02000000"));
    EXPECT_EQ(Hex(OurBytes(With(0x60, [](auto& d) {
                  d.InnerStatusCode = 5;
                  d.InnerDiagnosticInfo = DiagnosticInfo{};
              }))),
              Packed("60 05000000 00"));

    // An inner info under its bit but absent is written as the empty info; both sides
    // read that as a present, empty inner info.
    EXPECT_EQ(Hex(OurBytes(With(0x40, [](auto&) {}))), "4000");
    ExpectOtherForm(Peer(), "DiagnosticInfo",
                    OtherForm<DiagnosticInfo>{"absent inner info", "40 00",
                                              With(0x40, [](auto& d) { d.InnerDiagnosticInfo = DiagnosticInfo{}; }),
                                              DIJ({{"inner", DIJ()}}), "40 00"});
}

// The peer keeps no mask: -1 indexes, the Good inner status and an empty or null
// additional info are its absent fields, so such values under their bits are lost when it
// writes. Ours keeps the caller's mask.
TEST_F(DiagnosticInfoPeer, PeerDiffersFromUs) {
    const Difference cases[] = {
        {.Name = "inner status code Good",
         .Type = "DiagnosticInfo",
         .Hex = "20 00000000",
         .Ours = Reads<DiagnosticInfo>(With(0x20, [](auto&) {}), "20 00000000"),
         .PeerValue = DIJ(),
         .PeerWritesBack = "00"},
        {.Name = "symbolic id -1",
         .Type = "DiagnosticInfo",
         .Hex = "01 ffffffff",
         .Ours = Reads<DiagnosticInfo>(With(0x01, [](auto& d) { d.SymbolicId = -1; }), "01 ffffffff"),
         .PeerValue = DIJ(),
         .PeerWritesBack = "00"},
        {.Name = "negative locale",
         .Type = "DiagnosticInfo",
         .Hex = "08 fbffffff",
         .Ours = Reads<DiagnosticInfo>(With(0x08, [](auto& d) { d.Locale = -5; }), "08 fbffffff"),
         .PeerValue = DIJ({{"locale", -5}}),
         .PeerWritesBack = "00"},
        {.Name = "empty additional info",
         .Type = "DiagnosticInfo",
         .Hex = "10 00000000",
         .Ours = Reads<DiagnosticInfo>(With(0x10, [](auto& d) { d.AdditionalInfo = opc::Bytes{}; }), "10 00000000"),
         .PeerValue = DIJ({{"additionalInfo", ""}}),
         .PeerWritesBack = "00"},
        {.Name = "null additional info",
         .Type = "DiagnosticInfo",
         .Hex = "10 ffffffff",
         .Ours = Reads<DiagnosticInfo>(With(0x10, [](auto&) {}), "10 ffffffff"),
         .PeerValue = DIJ(),
         .PeerWritesBack = "00"},
        // Additional info is bytes to us; the peer decodes UTF-8 and replaces what is not.
        {.Name = "additional info not UTF-8",
         .Type = "DiagnosticInfo",
         .Hex = "10 01000000 ff",
         .Ours = Reads<DiagnosticInfo>(With(0x10, [](auto& d) { d.AdditionalInfo = opc::Bytes{0xFF}; }), "10 01000000 ff"),
         .PeerValue = DIJ({{"additionalInfo", "\xef\xbf\xbd"}}),
         .PeerWritesBack = "10 03000000 efbfbd"},
        {.Name = "unused mask bit",
         .Type = "DiagnosticInfo",
         .Hex = "80",
         .Ours = Reads<DiagnosticInfo>(With(0x80, [](auto&) {}), "80"),
         .PeerValue = DIJ(),
         .PeerWritesBack = "00"},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);

    // Our nesting bound is tighter than the peer's here too.
    ExpectDifference(Peer(), {.Name = "120 nested infos",
                              .Type = "DiagnosticInfo",
                              .Hex = Repeat("40", 120) + "00",
                              .Ours = Refuses<DiagnosticInfo>("nesting too deep"),
                              .PeerError = nullptr,
                              .PeerValue = [] {
                                  json j = DIJ();
                                  for (int i = 0; i < 120; ++i) j = DIJ({{"inner", j}});
                                  return j;
                              }()});
}

class ExtensionObjectPeer : public PeerTest {};

TEST_F(ExtensionObjectPeer, BodiesStayBytes) {
    const std::vector<Agreement<ua::ExtensionObject>> cases = {
        {"no body", ua::NewExtensionObjectEmpty(), EOJ(VariantId(0, "i", 0), 0, nullptr)},
        {"opaque body", EO("ns=1;i=5000", 1, opc::Bytes{1, 2, 3}), EOJ(VariantId(1, "i", 5000), 1, "010203")},
        {"empty body", EO("ns=2;s=Vendor.Type", 1, opc::Bytes{}), EOJ(VariantId(2, "s", "Vendor.Type"), 1, "")},
        {"GUID type id", EO("ns=3;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", 1, opc::Bytes(300, 0xAB)),
         EOJ(VariantId(3, "g", "72962b91-fa75-4ae6-8d28-b404dc7daf63"), 1, Hex(opc::Bytes(300, 0xAB)))},
        // The peer decodes the body of a standard structure and writes it back the same.
        {"standard structure", EO("i=886", 1, Wire(kRangeBody)), RangeJson()},
    };
    ExpectAgreement(Peer(), "ExtensionObject", cases);
    EXPECT_EQ(Hex(OurBytes(cases[0].Value)), "000000");
}

TEST_F(ExtensionObjectPeer, PeerDiffersFromUs) {
    const Difference cases[] = {
        // The peer holds an object without a body as null, so its type id is lost.
        {.Name = "type id without a body",
         .Type = "ExtensionObject",
         .Hex = "01 01 8813 00",
         .Ours = Reads<ua::ExtensionObject>(EO("ns=1;i=5000", 0, std::nullopt), "01 01 8813 00"),
         .PeerValue = EOJ(VariantId(0, "i", 0), 0, nullptr),
         .PeerWritesBack = "00 00 00"},
        // An absent body (length -1) is kept as absent with us; the peer refuses it.
        {.Name = "absent body",
         .Type = "ExtensionObject",
         .Hex = "01 01 8813 01 ffffffff",
         .Ours = Reads<ua::ExtensionObject>(EO("ns=1;i=5000", 1, std::nullopt), "01 01 8813 01 ffffffff"),
         .PeerError = "expecting a non-empty byte stream"},
        // An XML body keeps its encoding with us; the peer takes it for a byte string.
        {.Name = "XML body",
         .Type = "ExtensionObject",
         .Hex = "01 01 8813 02 04000000 3c612f3e",
         .Ours = Reads<ua::ExtensionObject>(EO("ns=1;i=5000", 2, Text("<a/>")), "01 01 8813 02 04000000 3c612f3e"),
         .PeerValue = EOJ(VariantId(1, "i", 5000), 1, "3c612f3e"),
         .PeerWritesBack = "01 01 8813 01 04000000 3c612f3e"},
        // An unknown encoding byte is kept, with nothing after it; the peer reads a body
        // length after any encoding but 0.
        {.Name = "encoding 7",
         .Type = "ExtensionObject",
         .Hex = "01 01 8813 07",
         .Ours = Reads<ua::ExtensionObject>(EO("ns=1;i=5000", 7, std::nullopt), "01 01 8813 07"),
         .PeerError = "out of range"},
        // A body under the type id 0 is a body like any other with us; the peer leaves it
        // unread and cannot write what it made of it.
        {.Name = "body under type id 0",
         .Type = "ExtensionObject",
         .Hex = "00 00 01 02000000 abcd",
         .Ours = Reads<ua::ExtensionObject>(EO("i=0", 1, opc::Bytes{0xAB, 0xCD}), "00 00 01 02000000 abcd"),
         .PeerError = "Expecting a extension object"},
        // The type id is an expanded node id with us; the peer reads a plain node id and
        // takes the URI's length for the encoding byte.
        {.Name = "type id with a URI",
         .Type = "ExtensionObject",
         .Hex = "81 01 8813 05000000 75726e3a78 01 01000000 ff",
         .Ours = Reads<ua::ExtensionObject>(EO("nsu=urn:x;ns=1;i=5000", 1, opc::Bytes{0xFF}),
                                            "81 01 8813 05000000 75726e3a78 01 01000000 ff"),
         .PeerError = "maxStringLength"},
    };
    for (const auto& c : cases) ExpectDifference(Peer(), c);
}

}  // namespace
}  // namespace velmora::peer
