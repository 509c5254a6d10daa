/*
 * Pins down the binary form, sizes, debug texts and decode errors of the history read messages and
 * of the detail records they carry. Small builders supply a fixed request header, response header
 * and data value, so that expected texts and offsets can be written out by hand. The usual path is
 * to fill a record, encode it, compare bytes or size, then decode into another object, which may
 * hold stale data, and compare again. Cut or altered encodings show which level reports a failure.
 * Details and history data travel inside extension objects, so their bodies are encoded and
 * decoded apart from the message.
 */
#include "messages/tns/history_read.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "sample.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;

// Its printed form is kHistoryReadReqText, so a change to a printed field here has to be made
// there too. The token does not affect that text, because the header leaves it out.
RequestHeader HistoryReadReq() {
    RequestHeader h;
    h.AuthenticationToken = "b=AQID";
    h.Timestamp = kNewYear;
    h.RequestHandle = 7;
    h.TimeoutHint = 1000;
    return h;
}
// The two spaces before 1000 stand around the empty audit entry id, which keeps its place in the
// text.
const std::string kHistoryReadReqText = "{2024-01-01T00:00:00Z 7 Empty  1000 EO}";

ResponseHeader HistoryReadRes() { return ResponseHeaderAt(kNewYear, 7); }
const std::string kHistoryReadResText = "{2024-01-01T00:00:00Z 7}";

// The mask decides which fields go on the wire, so its two bits have to match the two fields set
// below it. The value takes 18 bytes: 1 for the mask, 1 for the variant's type, 8 for the double
// and 8 for the time.
ua::DataValue HistoryValue(double v) {
    ua::DataValue d;
    d.EncodingMask = 0x01 | 0x04;  // value and source time
    d.Value = ua::Variant::Scalar(v);
    d.SourceTimestamp = kNewYear;
    return d;
}

// The list is kept by hand, so a record added to this family is covered here once it has its own
// entry.
TEST(HistoryReadRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    const RoundTripCase samples[] = {
        FilledSample<HistoryReadRequest>(),        FilledSample<HistoryReadValueId>(),
        FilledSample<HistoryReadResponse>(),       FilledSample<HistoryReadResult>(),
        FilledSample<ReadEventDetails>(),          FilledSample<ReadRawModifiedDetails>(),
        FilledSample<ReadProcessedDetails>(),      FilledSample<ReadAtTimeDetails>(),
        FilledSample<ReadAnnotationDataDetails>(), FilledSample<AggregateConfiguration>(),
        FilledSample<HistoryData>(),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

// Words() gives the prefix a record puts before an error from inside it. It ends in a colon and a
// space because levels are joined as they stand: "history read response: " followed by "history
// read result: " starts one of the chains checked in ChainsNameEveryLevel.
TEST(HistoryReadRecords, ErrorWords) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {HistoryReadRequest::Words(), "history read request: "},
        {HistoryReadValueId::Words(), "history read value id: "},
        {HistoryReadResponse::Words(), "history read response: "},
        {HistoryReadResult::Words(), "history read result: "},
        {ReadEventDetails::Words(), "read event details: "},
        {ReadRawModifiedDetails::Words(), "read raw modified details: "},
        {ReadProcessedDetails::Words(), "read processed details: "},
        {ReadAtTimeDetails::Words(), "read at time details: "},
        {ReadAnnotationDataDetails::Words(), "read annotation data details: "},
        {AggregateConfiguration::Words(), "aggregate configuration: "},
        {HistoryData::Words(), "history data: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The expected bytes are written by hand. That catches a change a round trip would miss, such as
// two fields swapped in both the encoder and the decoder.
TEST(HistoryReadDetails, ExactBytes) {
    ReadRawModifiedDetails raw;
    raw.IsReadModified = true;
    raw.StartTime = kNewYear;
    raw.EndTime = kNewYearOneAm;
    raw.NumValuesPerNode = 1000;
    raw.ReturnBounds = true;

    // Encodes as 00 01 50 0A 01: the server defaults flag left false, the uncertain flag, 80 as
    // 0x50, 10 as 0x0A and the sloped flag. The processed record below ends in the same five
    // bytes.
    AggregateConfiguration agg;
    agg.TreatUncertainAsBad = true;
    agg.PercentDataBad = 80;
    agg.PercentDataGood = 10;
    agg.UseSlopedExtrapolation = true;

    ReadProcessedDetails processed;
    processed.StartTime = kNewYear;
    processed.EndTime = kNewYearOneAm;
    // The interval is a double, so 1000 is 0x408F400000000000 and goes out low byte first, ending
    // in 40 8F 40.
    processed.ProcessingInterval = 1000;
    // The first id fits the four-byte form, 01 00 26 09, since 2342 is 0x0926. The second needs
    // the string form: 03, namespace 0200, length 03000000 and the letters 41 76 67, ten bytes
    // together.
    processed.AggregateType = std::vector<ua::NodeId>{"i=2342", "ns=2;s=Avg"};
    processed.AggregateConfiguration = agg;

    ReadAtTimeDetails atTime;
    // The first time comes again at the end: the list must be written in the given order, neither
    // sorted nor with duplicates dropped.
    atTime.ReqTimes = std::vector<opc::DateTime>{kNewYear, kNewYearOneAm, kNewYear};
    atTime.UseSimpleBounds = true;

    ReadAnnotationDataDetails annotations;
    annotations.ReqTimes = std::vector<opc::DateTime>{kNewYearOneAm};

    ReadEventDetails events;
    // On the wire this count comes before the two times, although it is easy to expect it after
    // them. The untouched filter adds two absent lists, one for the select clauses and one for the
    // where clause.
    events.NumValuesPerNode = 5;
    events.StartTime = kNewYear;
    events.EndTime = kNewYearOneAm;

    // Records with nothing set pin the defaults: an unset time is eight zero bytes, and an unset
    // list is the length FFFFFFFF, not a count of zero.
    const ReadRawModifiedDetails rawZero;
    const ReadAnnotationDataDetails noAnnotations;

    const std::string t1 = kNewYearHex, t2 = kNewYearOneAmHex;
    struct Case {
        const char* name;
        const opc::UA& record;
        std::string hex;
    } cases[] = {
        {"raw modified", raw, "01" + t1 + t2 + "E8030000 01"},
        {"raw modified zero", rawZero, "00" + std::string(32, '0') + "00000000 00"},
        {"aggregate configuration", agg, "00 01 50 0A 01"},
        {"processed", processed,
         t1 + t2 + "000000000040 8F40 02000000 01002609 03 0200 03000000 417667 00 01 50 0A 01"},
        {"at time", atTime, "03000000" + t1 + t2 + t1 + "01"},
        {"annotation data", annotations, "01000000" + t2},
        {"annotation data absent", noAnnotations, "FFFFFFFF"},
        {"event with empty filter", events, "05000000" + t1 + t2 + "FFFFFFFF FFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = Encode(c.record);
        EXPECT_EQ(b, Hex(c.hex));
    }
}

// Compares the computed size and the length of the real encoding with the same number, because a
// buffer sized by SizeDefaultBinary is of use only if the encoder writes exactly that much.
TEST(HistoryReadDetails, FixedAndComputedSizes) {
    // Large values must not change a fixed size: a raw read takes 1 + 8 + 8 + 4 + 1 = 22 bytes
    // whether its fields are zero or near their limits.
    ReadRawModifiedDetails rawMax;
    rawMax.IsReadModified = true;
    rawMax.StartTime = opc::DateTime::Date(9999, 12, 31, 23, 59, 59);
    rawMax.NumValuesPerNode = 0xFFFFFFFF;
    AggregateConfiguration aggMax{};
    aggMax.UseServerCapabilitiesDefaults = true;
    aggMax.PercentDataBad = 255;
    aggMax.PercentDataGood = 255;

    // 33 is two times and the interval at 8 bytes each, 4 for the list count and 5 for the
    // configuration. An absent and an empty list both cost just the count, so the size does not
    // tell them apart.
    ReadProcessedDetails absent;
    ReadProcessedDetails empty;
    empty.AggregateType.emplace();
    ReadProcessedDetails two;
    two.AggregateType = std::vector<ua::NodeId>{"i=2342", "ns=2;s=Avg"};  // 4 + 10 bytes

    // The count takes 4 bytes, the three times 24 and the bounds flag 1, which makes 29. Without
    // times 5 bytes remain.
    ReadAtTimeDetails three;
    three.ReqTimes = std::vector<opc::DateTime>{kNewYear, kNewYearOneAm, kNewYear};
    ReadAtTimeDetails noTimes;

    ReadEventDetails events;
    // The filter's share comes from its own size method; what the case fixes is the 20 bytes
    // before it, 4 for the count and 16 for the two times.
    events.Filter.SelectClauses = std::vector<SimpleAttributeOperand>(2);

    const ReadRawModifiedDetails rawZero;
    const AggregateConfiguration aggZero;
    const ReadAnnotationDataDetails noAnnotations;

    struct Case {
        const char* name;
        const opc::UA& record;
        size_t size;
    } cases[] = {
        {"raw modified zero", rawZero, 22},
        {"raw modified max", rawMax, 22},
        {"aggregate zero", aggZero, 5},
        {"aggregate max", aggMax, 5},
        {"processed absent list", absent, 33},
        {"processed empty list", empty, 33},
        {"processed two aggregates", two, 33 + 4 + 10},
        {"at time three", three, 29},
        {"at time absent", noTimes, 5},
        {"annotation absent", noAnnotations, 4},
        {"event", events, 20 + events.Filter.SizeDefaultBinary()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.SizeDefaultBinary(), c.size);
        EXPECT_EQ(Encode(c.record).size(), c.size);
    }
    // The bounds flag is the last byte of an at-time read.
    three.UseSimpleBounds = true;
    EXPECT_EQ(Encode(three).back(), 1);
}

TEST(HistoryReadDetails, AbsentAndEmptyListsSurvive) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty" : "absent");
        ReadProcessedDetails p;
        if (present) p.AggregateType.emplace();
        auto b = Encode(p);
        // The list count sits at 24, after the two times and the interval of 8 bytes each.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 28), present ? Hex("00000000") : Hex("FFFFFFFF"));
        ReadProcessedDetails back;
        if (!present) back.AggregateType = std::vector<ua::NodeId>{"i=1"};  // the decoder must clear it
        DecodeAll(back, b);
        ASSERT_EQ(back.AggregateType.has_value(), present);
        if (present) {
            EXPECT_TRUE(back.AggregateType->empty());
        }

        ReadAtTimeDetails a;
        if (present) a.ReqTimes.emplace();
        ReadAtTimeDetails aback;
        DecodeAll(aback, Encode(a));
        EXPECT_EQ(aback.ReqTimes.has_value(), present);
    }
}

TEST(HistoryReadRequest, NodesToReadAbsentOrEmpty) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty" : "absent");
        HistoryReadRequest r;
        r.RequestHeader = HistoryReadReq();
        if (present) r.NodesToRead.emplace();
        auto b = Encode(r);
        // The node list is the last field, so with no nodes the final four bytes are its count.
        EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), present ? Hex("00000000") : Hex("FFFFFFFF"));
        HistoryReadRequest back;
        // One leftover node shows whether decoding an absent list resets the field or just skips
        // over it.
        if (!present) back.NodesToRead.emplace(1);
        DecodeAll(back, b);
        ASSERT_EQ(back.NodesToRead.has_value(), present);
        if (present) {
            EXPECT_TRUE(back.NodesToRead->empty());
        }
        // The text prints absent and empty lists alike; has_value() is what separates them.
        EXPECT_TRUE(back.String().ends_with(" []")) << back.String();
    }
}

TEST(HistoryReadRequest, ValuesPassThroughUnchecked) {
    HistoryReadRequest r;
    r.RequestHeader = HistoryReadReq();
    r.TimestampsToReturn = 7;  // no such TimestampsToReturn; the service refuses it, not the codec
    r.ReleaseContinuationPoints = true;
    auto b = Encode(r);
    // After the header and the details come 4 bytes for the timestamps choice, 1 for the release
    // flag and 4 for the absent node list, which makes the 9 checked below.
    const size_t at = r.RequestHeader.SizeDefaultBinary() + r.HistoryReadDetails.SizeDefaultBinary();
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + at, b.end()), Hex("07000000 01 FFFFFFFF"));
    EXPECT_EQ(b.size(), at + 9);
    HistoryReadRequest back;
    DecodeAll(back, b);
    EXPECT_EQ(back.TimestampsToReturn, 7u);
    EXPECT_TRUE(back.ReleaseContinuationPoints);
}

// The request carries its details raw: a body that no registered record reads (an event
// read) goes through the request's codec untouched and is only read when asked for.
TEST(HistoryReadRequest, DetailsBodyTravelsRaw) {
    ReadEventDetails details = testing::Sample<ReadEventDetails>();
    HistoryReadRequest r;
    r.RequestHeader = HistoryReadReq();
    // The record is turned into body bytes here, before the request is encoded. The request's
    // codec then has a type id, an encoding and a byte string to carry, whatever the body means.
    r.HistoryReadDetails = ua::NewExtensionObjectDefaultBinary("i=646", extension_object_encoding::ByteString, details);
    HistoryReadValueId node;
    node.NodeId = "ns=2;s=Temp";
    r.NodesToRead = std::vector<HistoryReadValueId>{node};

    auto b = Encode(r);
    HistoryReadRequest back;
    DecodeAll(back, b);
    EXPECT_EQ(back.HistoryReadDetails, r.HistoryReadDetails);
    ASSERT_TRUE(back.HistoryReadDetails.Body.has_value());
    EXPECT_EQ(*back.HistoryReadDetails.Body, Encode(details));

    ReadEventDetails body;
    // Reading the body is a step of its own, and the caller chooses the record type to read it as.
    DecodeAll(body, *back.HistoryReadDetails.Body);
    EXPECT_EQ(Encode(body), Encode(details));
}

TEST(HistoryReadSizes, SumsOfTheirParts) {
    HistoryReadValueId id;
    id.NodeId = "ns=2;s=Temp";
    id.IndexRange = "1:2";
    id.DataEncoding = ua::QualifiedName{0, "Default Binary"};
    id.ContinuationPoint = opc::Bytes{1, 2, 3, 4};
    // The 14 fixed bytes are three length prefixes of 4 (index range, encoding name, continuation
    // point) and 2 for the name's namespace. Then come the 3 characters of "1:2", the 14 of
    // "Default Binary" and the 4 point bytes.
    EXPECT_EQ(id.SizeDefaultBinary(), 14 + id.NodeId.SizeDefaultBinary() + 3 + 14 + 4);

    HistoryReadRequest req = testing::Sample<HistoryReadRequest>();
    size_t nodes = 0;
    for (const auto& n : *req.NodesToRead) nodes += n.SizeDefaultBinary();
    // 9 is the timestamps choice 4, the release flag 1 and the node count 4.
    EXPECT_EQ(req.SizeDefaultBinary(),
              req.RequestHeader.SizeDefaultBinary() + req.HistoryReadDetails.SizeDefaultBinary() + 9 + nodes);

    HistoryReadResult res;
    res.ContinuationPoint = opc::Bytes{9, 9};
    res.HistoryData = ua::NewExtensionObjectEmpty();
    // 8 is the status and the length prefix of the continuation point; the 2 are its bytes.
    EXPECT_EQ(res.SizeDefaultBinary(), 8 + 2 + res.HistoryData.SizeDefaultBinary());

    HistoryReadResponse resp = testing::Sample<HistoryReadResponse>();
    size_t parts = 0;
    for (const auto& x : *resp.Results) parts += x.SizeDefaultBinary();
    for (const auto& x : *resp.DiagnosticInfos) parts += x.SizeDefaultBinary();
    // Two list counts of 4 bytes each make the 8.
    EXPECT_EQ(resp.SizeDefaultBinary(), resp.ResponseHeader.SizeDefaultBinary() + 8 + parts);

    HistoryData data;
    data.DataValues = std::vector<ua::DataValue>{HistoryValue(1), HistoryValue(2)};
    // Both values hold a double and a source time, so one size can stand for the two.
    EXPECT_EQ(data.SizeDefaultBinary(), 4 + 2 * HistoryValue(1).SizeDefaultBinary());
}

TEST(HistoryReadText, DebugTexts) {
    HistoryReadValueId id;
    id.NodeId = "ns=2;s=Temp";
    id.IndexRange = "0:3";
    id.DataEncoding = ua::QualifiedName{0, "Default Binary"};
    // Continuation points print in base 64, so the bytes 1, 2, 3 become AQID.
    id.ContinuationPoint = opc::Bytes{1, 2, 3};

    HistoryReadValueId bare;
    bare.NodeId = "i=85";

    ReadRawModifiedDetails raw;
    raw.NumValuesPerNode = 10;
    HistoryReadRequest req;
    req.RequestHeader = HistoryReadReq();
    req.HistoryReadDetails = ua::NewExtensionObjectDefaultBinary("i=649", extension_object_encoding::ByteString, raw);
    req.TimestampsToReturn = 2;
    req.NodesToRead = std::vector<HistoryReadValueId>{id, bare};

    HistoryData data;
    // The second value has an empty mask and prints as a bare DV.
    data.DataValues = std::vector<ua::DataValue>{HistoryValue(1.5), ua::DataValue{}};

    HistoryReadResult withData;
    withData.StatusCode = status_code::BadNodeIdUnknown;
    // These two bytes give /+4=, which shows that the text uses the standard base 64 alphabet,
    // with its slash, plus and padding.
    withData.ContinuationPoint = opc::Bytes{0xFF, 0xEE};
    withData.HistoryData = ua::NewExtensionObjectDefaultBinary("i=658", extension_object_encoding::ByteString, data);

    HistoryReadResult noPoint;
    noPoint.HistoryData = ua::NewExtensionObjectEmpty();

    HistoryReadResponse resp;
    resp.ResponseHeader = HistoryReadRes();
    resp.Results = std::vector<HistoryReadResult>{noPoint};
    ua::DiagnosticInfo di;
    // Without this bit in the mask the symbolic id would not count as present, even though the
    // field is set.
    di.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit;
    di.SymbolicId = 3;
    resp.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{di};

    const std::string good = "\x1b[0;32mGood\x1b[0m";
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"value id", id.String(), "HRVI{ns=2;s=Temp 0:3 0:Default Binary AQID}"},
        {"bare value id", bare.String(), "HRVI{i=85  0: }"},
        {"request", req.String(),
         "HisReaReq " + kHistoryReadReqText + " " + req.HistoryReadDetails.String() +
             " 2 false [HRVI{ns=2;s=Temp 0:3 0:Default Binary AQID} HRVI{i=85  0: }]"},
        {"empty request", HistoryReadRequest{}.String(), "HisReaReq {0001-01-01T00:00:00Z 0 Empty  0 EO} EO 0 false []"},
        {"history data", data.String(), "HD{[" + HistoryValue(1.5).String() + " DV]}"},
        {"empty history data", HistoryData{}.String(), "HD{[]}"},
        {"result", withData.String(),
         "HRR{\x1b[0;31mBadNodeIdUnknown\x1b[0m /+4= " + withData.HistoryData.String() + "}"},
        {"result without continuation point", noPoint.String(), "HRR{" + good + "  EO}"},
        {"response", resp.String(), "HisReaRes " + kHistoryReadResText + " [HRR{" + good + "  EO}] [" + di.String() + "]"},
        {"empty response", HistoryReadResponse{}.String(), "HisReaRes {0001-01-01T00:00:00Z 0} [] []"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Cut points are taken from encoded records so that each lands inside one field.
TEST(HistoryReadErrors, ChainsNameEveryLevel) {
    // The interval starts at 16 and the list count at 24. So 20 bytes end inside the interval, 30
    // end after the configuration's two leading flags, where the first percentage is due, and 32
    // end just before the last flag.
    ReadProcessedDetails processed;  // absent list: the configuration starts at 28
    auto pb = Encode(processed);

    // The count fills the first 4 bytes and the times the next 16. Thus 13 bytes end one byte into
    // the end time, 22 halfway through the select clause count, and 25 one byte into the where
    // clause count.
    ReadEventDetails events;  // the filter starts at 20
    auto eb = Encode(events);

    HistoryReadResponse resp;
    resp.ResponseHeader = HistoryReadRes();
    HistoryReadResult one;
    one.ContinuationPoint = opc::Bytes{1, 2, 3};
    one.HistoryData = ua::NewExtensionObjectEmpty();
    resp.Results = std::vector<HistoryReadResult>{one, one};
    auto rb = Encode(resp);
    // The second result starts after the header, the list count and one whole result. Two bytes
    // further on is the middle of its status; eight bytes further on the status and the length of
    // 3 have been read, but the three point bytes are missing.
    const size_t second = resp.ResponseHeader.SizeDefaultBinary() + 4 + one.SizeDefaultBinary();

    HistoryReadRequest req;
    req.RequestHeader = HistoryReadReq();
    auto qb = Encode(req);
    // Takes off the absent list's FFFFFFFF so that a false count can go in its place. The expected
    // error has no node level in it, because the count is refused rather than a node that runs out
    // of bytes.
    qb.resize(qb.size() - 4);
    for (uint8_t x : Hex("E8030000")) qb.push_back(x);  // 1000 nodes, 20 bytes left
    qb.resize(qb.size() + 20, 0);

    auto cut = [](const std::vector<uint8_t>& b, size_t keep) { return std::vector<uint8_t>(b.begin(), b.begin() + keep); };
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"processed: percentage byte", DecodeError<ReadProcessedDetails>(cut(pb, 30)),
         "read processed details: aggregate configuration: byte unmarshal default binary: short buffer"},
        {"processed: last flag", DecodeError<ReadProcessedDetails>(cut(pb, 32)),
         "read processed details: aggregate configuration: boolean unmarshal default binary: short buffer"},
        {"processed: interval", DecodeError<ReadProcessedDetails>(cut(pb, 20)),
         "read processed details: double unmarshal default binary: short buffer"},
        {"event: select clause count", DecodeError<ReadEventDetails>(cut(eb, 22)),
         "read event details: event filter: int32 unmarshal default binary: short buffer"},
        {"event: where clause count", DecodeError<ReadEventDetails>(cut(eb, 25)),
         "read event details: event filter: content filter: int32 unmarshal default binary: short buffer"},
        {"event: end time", DecodeError<ReadEventDetails>(cut(eb, 13)),
         "read event details: date time unmarshal default binary: short buffer"},
        {"response: second result's status", DecodeError<HistoryReadResponse>(cut(rb, second + 2)),
         "history read response: history read result: status code: uint32 unmarshal default binary: short buffer"},
        {"response: second result's continuation point", DecodeError<HistoryReadResponse>(cut(rb, second + 8)),
         "history read response: history read result: byte string unmarshal default binary: short buffer"},
        {"request: node count beyond the bytes left", DecodeError<HistoryReadRequest>(qb),
         "history read request: short buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // The encoder names the same levels.
    std::vector<uint8_t> small(second + 2);
    // The buffer ends halfway through the second result's status, the same spot as the decoder's
    // cut, so both directions can be compared. Apart from marshal in place of unmarshal the texts
    // agree.
    auto r = resp.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "history read response: history read result: status code: uint32 marshal default binary: short buffer");
    // Is() still finds the root cause beneath the added levels, so a caller can test for a short
    // buffer without comparing text.
    EXPECT_TRUE(r.error().Is(ShortBuffer()));
}

}  // namespace
}  // namespace velmora::tns
