/*
 * Checks the read and write service messages in three respects: their bytes on the wire, their
 * debug text and the errors they give for short buffers. Small makers build headers and filled
 * messages; the tests encode these, decode the bytes into another object and compare, or cut the
 * bytes inside a chosen field. Expected sizes and cut points are added up from field widths, so
 * changing what a maker fills in can move them.
 */
#include "messages/tns/read_write.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;
using attribute_id::AttributeId;

const opc::DateTime kReadWriteT1 = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
const opc::DateTime kT2 = opc::DateTime::Date(2024, 5, 6, 7, 8, 10);

RequestHeader ReadWriteReq() {
    RequestHeader h;
    h.AuthenticationToken = "b=AQID";
    h.Timestamp = kReadWriteT1;
    h.RequestHandle = 42;
    h.AuditEntryId = "audit-1";
    h.TimeoutHint = 1500;
    return h;
}
// The text of ReadWriteReq(): the token is never printed.
const std::string kReadWriteReqText = "{2024-05-06T07:08:09Z 42 Empty audit-1 1500 EO}";

ResponseHeader ReadWriteRes() { return ResponseHeaderAt(kReadWriteT1, 42); }
const std::string kReadWriteResText = "{2024-05-06T07:08:09Z 42}";

// With i=2258 the result encodes to 18 bytes, since IndexRange stays null and DataEncoding keeps
// namespace 0 and a null name; the offsets in ChainsNameEveryLevel count on that.
ReadValueId Rvi(std::string node, AttributeId attr = AttributeId::Value) {
    ReadValueId r;
    r.NodeId = std::move(node);
    r.AttributeId = attr;
    return r;
}

ua::DataValue FullDouble(double v) {
    ua::DataValue d;
    // Sets all six presence bits, so every field below goes on the wire: 1 mask byte, 9 for the
    // double variant, 4 for the status, 8 + 2 for source time and 8 + 2 for server time, 34 bytes
    // in all.
    d.EncodingMask = 0x3F;
    d.Value = ua::Variant::Scalar(v);
    d.Status = status_code::BadNodeIdUnknown;
    d.SourceTimestamp = kReadWriteT1;
    d.SourcePicoseconds = 7;
    d.ServerTimestamp = kT2;
    d.ServerPicoseconds = 9;
    return d;
}

ReadRequest FilledReadRequest() {
    ReadRequest r;
    r.RequestHeader = ReadWriteReq();
    r.RequestHeader.ReturnDiagnostics = 0x3;
    r.MaxAge = 500.5;
    r.TimestampsToReturn = 2;
    // Goes into the list at index 2, where the round trip test picks it up as the ReadValueId
    // sample; it is the one element with both a range and an encoding name.
    ReadValueId ranged = Rvi("ns=3;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", AttributeId::DisplayName);
    ranged.IndexRange = "1:3";
    ranged.DataEncoding = ua::QualifiedName{0, "Default Binary"};
    r.NodesToRead = std::vector<ReadValueId>{Rvi("i=2258"), Rvi("ns=1;s=Pump.Speed"), ranged, Rvi("nsu=urn:test;s=Tank")};
    return r;
}

ReadResponse FilledReadResponse() {
    ReadResponse r;
    r.ResponseHeader = ReadWriteRes();
    // Text, empty and null entries: the last two differ only in their length, 0 against -1, and
    // the decoder must keep them apart.
    r.ResponseHeader.StringTable = std::vector<opc::String>{"first", "", std::nullopt};
    ua::DataValue plain;
    r.Results = std::vector<ua::DataValue>{FullDouble(1.5), plain};
    ua::DiagnosticInfo di;
    // The mask decides which fields are written, so it must name just the two that are set below;
    // their numbers are indexes into a string table, not texts.
    di.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit | ua::DiagnosticInfo::LocalizedTextBit;
    di.SymbolicId = 1;
    di.LocalizedText = 2;
    r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{di};
    return r;
}

WriteValue FilledWriteValue() {
    WriteValue w;
    w.NodeId = "ns=1;s=Setpoint";
    w.AttributeId = 13;
    // Bits 0x01 and 0x04 announce the value and the source timestamp; the status, the server time
    // and both picosecond fields stay off the wire.
    w.Value.EncodingMask = 0x05;
    w.Value.Value = ua::Variant::Scalar(int32_t{7});
    w.Value.SourceTimestamp = kReadWriteT1;
    return w;
}

WriteRequest FilledWriteRequest() {
    WriteRequest r;
    r.RequestHeader = ReadWriteReq();
    WriteValue ranged = FilledWriteValue();
    ranged.IndexRange = "";  // present and empty, unlike the null range of the other
    ranged.AttributeId = 99;
    r.NodesToWrite = std::vector<WriteValue>{FilledWriteValue(), ranged};
    return r;
}

WriteResponse FilledWriteResponse() {
    WriteResponse r;
    r.ResponseHeader = ReadWriteRes();
    r.ResponseHeader.ServiceResult = status_code::BadNoMatch;
    r.Results = std::vector<status_code::StatusCode>{status_code::Good, status_code::BadNodeIdUnknown};
    r.DiagnosticInfos.emplace();
    return r;
}

TEST(ReadWriteRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    const RoundTripCase samples[] = {
        MakeSample<ReadValueId>("ReadValueId", [] { return FilledReadRequest().NodesToRead->at(2); }),
        MakeSample<ReadRequest>("ReadRequest", FilledReadRequest),
        MakeSample<ReadResponse>("ReadResponse", FilledReadResponse),
        MakeSample<WriteValue>("WriteValue", FilledWriteValue),
        MakeSample<WriteRequest>("WriteRequest", FilledWriteRequest),
        MakeSample<WriteResponse>("WriteResponse", FilledWriteResponse),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

TEST(ReadWriteRecords, ErrorWords) {
    // The prefixes end in a colon and a space because nested errors are joined by putting one in
    // front of the other, as in "read request: read value id: ...".
    EXPECT_EQ(ReadRequest::Words(), "read request: ");
    EXPECT_EQ(ReadResponse::Words(), "read response: ");
    EXPECT_EQ(ReadValueId::Words(), "read value id: ");
    EXPECT_EQ(WriteRequest::Words(), "write request: ");
    EXPECT_EQ(WriteResponse::Words(), "write response: ");
    EXPECT_EQ(WriteValue::Words(), "write value: ");
}

TEST(ReadValueId, PlainReadBytesAndSize) {
    ReadValueId r = Rvi("i=2258");
    // four-byte node id, attribute 13, null range, encoding 0 with a null name
    EXPECT_EQ(Encode(r), Hex("01 00 D2 08  0D 00 00 00  FF FF FF FF  00 00 FF FF FF FF"));

    // Node id + range bytes + encoding name bytes + 14.
    r.NodeId = "ns=1;s=Pump.Speed";
    r.IndexRange = "1:3";
    r.DataEncoding = ua::QualifiedName{0, "Default Binary"};
    // The name "Default Binary" gives the first 14. The second is the fixed part: 4 for the
    // attribute id, 4 for the range length, 2 for the encoding namespace and 4 for the name
    // length.
    EXPECT_EQ(r.SizeDefaultBinary(), r.NodeId.SizeDefaultBinary() + 3 + 14 + 14);
}

TEST(ReadValueId, AttributeIdIsTheEnumerationOnTheWireAndInText) {
    // 28 has no name in the text below, so it shows that an unnamed number is kept through the
    // codec and printed in decimal, not rejected.
    ReadValueId r = Rvi("i=1", static_cast<AttributeId>(28));
    auto b = Encode(r);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 6), Hex("1C 00 00 00"));  // after the two-byte i=1
    ReadValueId back;
    DecodeAll(back, b);
    EXPECT_EQ(back.AttributeId, static_cast<AttributeId>(28));
    EXPECT_EQ(back.String(), "RVI{i=1 28}");
}

TEST(ReadWriteText, DebugTexts) {
    // Range and encoding are printed together or not at all: once either one says something, both
    // slots appear. That is why a lone range is followed by a bare "0:" and a lone encoding is
    // preceded by two spaces.
    ReadValueId ranged = Rvi("i=5");
    ranged.IndexRange = "2:4";
    ReadValueId encoded = Rvi("i=5");
    encoded.DataEncoding = ua::QualifiedName{0, "Default Binary"};
    ReadValueId otherNs = Rvi("i=5", AttributeId::AccessLevelEx);
    otherNs.DataEncoding.NamespaceIndex = 2;
    ReadValueId emptyRange = Rvi("i=5", AttributeId::NodeId);
    emptyRange.IndexRange = "";  // present but empty says nothing either

    WriteValue wv;
    wv.NodeId = "i=5";
    wv.AttributeId = 13;

    ReadRequest rr;
    rr.RequestHeader = ReadWriteReq();
    rr.MaxAge = 1e6;
    rr.TimestampsToReturn = 3;
    rr.NodesToRead = std::vector<ReadValueId>{Rvi("i=2258"), ranged};

    ReadResponse rs;
    rs.ResponseHeader = ReadWriteRes();
    ua::DataValue dv;
    dv.EncodingMask = 0x01;
    dv.Value = ua::Variant::Scalar(2.5);
    rs.Results = std::vector<ua::DataValue>{dv, ua::DataValue{}};

    WriteRequest wr;
    wr.RequestHeader = ReadWriteReq();
    wr.NodesToWrite = std::vector<WriteValue>{wv};

    WriteResponse ws;
    ws.ResponseHeader = ReadWriteRes();
    // Each code is wrapped in its own terminal colour, green for Good and red for the bad one, and
    // the list puts no separator between them, unlike the space between other elements.
    ws.Results = std::vector<status_code::StatusCode>{status_code::Good, status_code::BadNodeIdUnknown};

    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"plain value read", Rvi("i=2258").String(), "RVI{i=2258 Value}"},
        {"index range alone", ranged.String(), "RVI{i=5 Value 2:4 0:}"},
        {"data encoding alone", encoded.String(), "RVI{i=5 Value  0:Default Binary}"},
        {"encoding namespace alone", otherNs.String(), "RVI{i=5 AccessLevelEx  2:}"},
        {"empty range is nothing", emptyRange.String(), "RVI{i=5 NodeId}"},
        {"attribute 0 has no name", Rvi("i=5", AttributeId{}).String(), "RVI{i=5 0}"},
        {"write value attribute in decimal", wv.String(), "WV{i=5 13  DV}"},
        {"read request", rr.String(), "ReaReq " + kReadWriteReqText + " 1e+06 3 [RVI{i=2258 Value} RVI{i=5 Value 2:4 0:}]"},
        {"read request absent list", ReadRequest{}.String(), "ReaReq {0001-01-01T00:00:00Z 0 Empty  0 EO} 0 0 []"},
        {"read response", rs.String(), "ReaRes " + kReadWriteResText + " [DV{Value V{Double 2.5}} DV] []"},
        {"write request", wr.String(), "WriReq " + kReadWriteReqText + " [WV{i=5 13  DV}]"},
        {"write response coloured names run together", ws.String(),
         "WriRes " + kReadWriteResText + " [\x1b[0;32mGood\x1b[0m\x1b[0;31mBadNodeIdUnknown\x1b[0m] []"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ReadWriteLists, AbsentAndEmptyDifferOnTheWireAndSurvive) {
    struct Case {
        const char* name;
        // Builds the message with the list under test present or absent. In each case that list is
        // the last field, so its count is the last four bytes of the encoding.
        std::function<std::unique_ptr<opc::UA>(bool present)> make;
        std::function<bool(const opc::UA&)> present;
        // Dereferences the optional, so call it only once present has returned true.
        std::function<bool(const opc::UA&)> empty;
    };
    const Case cases[] = {
        {"ReadRequest.NodesToRead",
         [](bool p) {
             auto r = std::make_unique<ReadRequest>();
             if (p) r->NodesToRead.emplace();
             return std::unique_ptr<opc::UA>(std::move(r));
         },
         [](const opc::UA& u) { return dynamic_cast<const ReadRequest&>(u).NodesToRead.has_value(); },
         [](const opc::UA& u) { return dynamic_cast<const ReadRequest&>(u).NodesToRead->empty(); }},
        {"WriteRequest.NodesToWrite",
         [](bool p) {
             auto r = std::make_unique<WriteRequest>();
             if (p) r->NodesToWrite.emplace();
             return std::unique_ptr<opc::UA>(std::move(r));
         },
         [](const opc::UA& u) { return dynamic_cast<const WriteRequest&>(u).NodesToWrite.has_value(); },
         [](const opc::UA& u) { return dynamic_cast<const WriteRequest&>(u).NodesToWrite->empty(); }},
        {"WriteResponse.DiagnosticInfos",
         [](bool p) {
             auto r = std::make_unique<WriteResponse>();
             // With Results filled, a text ending in "[]" can only come from DiagnosticInfos.
             r->Results = std::vector<status_code::StatusCode>{status_code::Good};
             if (p) r->DiagnosticInfos.emplace();
             return std::unique_ptr<opc::UA>(std::move(r));
         },
         [](const opc::UA& u) { return dynamic_cast<const WriteResponse&>(u).DiagnosticInfos.has_value(); },
         [](const opc::UA& u) { return dynamic_cast<const WriteResponse&>(u).DiagnosticInfos->empty(); }},
    };
    for (const auto& c : cases) {
        for (bool present : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (present ? " empty" : " absent"));
            auto v = c.make(present);
            auto b = Encode(*v);
            ASSERT_GE(b.size(), 4u);
            EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), present ? Hex("00000000") : Hex("FFFFFFFF"));
            auto back = c.make(!present);  // start from the other state so the decoder must set it
            DecodeAll(*back, b);
            ASSERT_EQ(c.present(*back), present);
            if (present) {
                EXPECT_TRUE(c.empty(*back));
            }
            // The text drops the difference that the wire keeps: both states print as [].
            EXPECT_TRUE(back->String().ends_with("[]"));
        }
    }
}

TEST(ReadResponse, TwoValuesAndAbsentDiagnosticsEndInMinusOne) {
    ReadResponse r;
    r.ResponseHeader = ReadWriteRes();
    r.Results = std::vector<ua::DataValue>{FullDouble(1), FullDouble(2)};
    auto b = Encode(r);
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), Hex("FFFFFFFF"));
    // Header + 4 per list count + the elements (a full double value is 1+9+4+8+2+8+2).
    EXPECT_EQ(b.size(), r.ResponseHeader.SizeDefaultBinary() + 4 + 2 * 34 + 4);
    ReadResponse back;
    DecodeAll(back, b);
    ASSERT_TRUE(back.Results.has_value());
    ASSERT_EQ(back.Results->size(), 2u);
    EXPECT_EQ((*back.Results)[1], FullDouble(2));
    EXPECT_FALSE(back.DiagnosticInfos.has_value());
}

TEST(ReadWriteSizes, SumsOfTheirParts) {
    ReadRequest rr = FilledReadRequest();
    size_t elements = 0;
    for (const auto& e : *rr.NodesToRead) elements += e.SizeDefaultBinary();
    // 16 is MaxAge with 8, TimestampsToReturn with 4 and the list count with 4.
    EXPECT_EQ(rr.SizeDefaultBinary(), rr.RequestHeader.SizeDefaultBinary() + 16 + elements);

    WriteValue wv = FilledWriteValue();
    wv.IndexRange = "0:9";
    // 3 is the length of "0:9"; 8 is the attribute id plus the length prefix of the range.
    EXPECT_EQ(wv.SizeDefaultBinary(), wv.NodeId.SizeDefaultBinary() + 3 + wv.Value.SizeDefaultBinary() + 8);

    WriteResponse ws = FilledWriteResponse();
    EXPECT_EQ(ws.SizeDefaultBinary(), ws.ResponseHeader.SizeDefaultBinary() + 4 + 2 * 4 + 4);
}

// Cut points are taken from an encoded request so that each lands inside one field.
TEST(ReadWriteErrors, ChainsNameEveryLevel) {
    ReadRequest rr;
    rr.RequestHeader = ReadWriteReq();
    rr.NodesToRead = std::vector<ReadValueId>{Rvi("i=2258"), Rvi("i=2258"), Rvi("i=2258")};
    auto rb = Encode(rr);
    const size_t header = rr.RequestHeader.SizeDefaultBinary();
    const size_t third = header + 8 + 4 + 4 + 2 * 18;  // MaxAge, TimestampsToReturn, count, two elements

    WriteRequest wr;
    wr.RequestHeader = ReadWriteReq();
    wr.NodesToWrite = std::vector<WriteValue>{FilledWriteValue()};
    auto wb = Encode(wr);
    const size_t wheader = wr.RequestHeader.SizeDefaultBinary();
    const size_t wnode = FilledWriteValue().NodeId.SizeDefaultBinary();

    // An encoded header alone is a valid start of a response, so the bytes added next are read as
    // the count of Results.
    std::vector<uint8_t> bigCount = Encode(ReadWriteRes());
    for (uint8_t b : Hex("E8030000")) bigCount.push_back(b);  // 1000 results, 20 bytes left
    bigCount.resize(bigCount.size() + 20, 0);

    // Inside an 18-byte element the node id takes bytes 0 to 3, the attribute id 4 to 7, the range
    // length 8 to 11 and the encoding namespace 12 and 13. So + 6 splits the attribute id and + 13
    // leaves one byte of the namespace. The oversized count names no element level, since it is
    // refused before an element is read.
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"max age cut", DecodeError<ReadRequest>({rb.begin(), rb.begin() + header + 5}),
         "read request: double unmarshal default binary: short buffer"},
        {"timestamps to return cut", DecodeError<ReadRequest>({rb.begin(), rb.begin() + header + 10}),
         "read request: uint32 unmarshal default binary: short buffer"},
        {"third element's attribute id cut", DecodeError<ReadRequest>({rb.begin(), rb.begin() + third + 6}),
         "read request: read value id: attribute id: uint32 unmarshal default binary: short buffer"},
        {"third element's encoding namespace cut", DecodeError<ReadRequest>({rb.begin(), rb.begin() + third + 13}),
         "read request: read value id: uint16 unmarshal default binary: short buffer"},
        {"write value's plain attribute id cut",
         DecodeError<WriteRequest>({wb.begin(), wb.begin() + wheader + 4 + wnode + 1}),
         "write request: write value: uint32 unmarshal default binary: short buffer"},
        {"response count beyond the bytes left", DecodeError<ReadResponse>(bigCount), "read response: short buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // The encoder names the same levels: a buffer that ends inside TimestampsToReturn.
    std::vector<uint8_t> small(header + 10);
    auto r = rr.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "read request: uint32 marshal default binary: short buffer");
    // The words added at each level must not hide the original error from callers that test for
    // it.
    EXPECT_TRUE(r.error().Is(ShortBuffer()));
}

TEST(ReadResponse, CountBeyondBytesLeftMakesNoList) {
    std::vector<uint8_t> b = Encode(ReadWriteRes());
    // Little-endian 0x7FFFFFFF, the largest positive count, with no bytes behind it. The count has
    // to be checked against the buffer before room is made for 2147483647 values.
    for (uint8_t x : Hex("FFFFFF7F")) b.push_back(x);
    ReadResponse r;
    auto res = r.UnmarshalDefaultBinary(b, 0);
    ASSERT_FALSE(res);
    // The failed decode must leave the list absent, not present and partly sized.
    EXPECT_FALSE(r.Results.has_value());
}

}  // namespace
}  // namespace velmora::tns
