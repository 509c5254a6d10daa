/*
 * Pins down the binary form, sizes, debug text and decode errors of the history update messages
 * and of the records that insert, replace or delete history. Records are filled, encoded and
 * compared with hand-written bytes or summed sizes, then decoded into a second object to see that
 * absent, empty and unknown values survive. The request carries its operations as a list of
 * extension objects, whose bodies are read in a later, separate step. The error tests cut
 * encodings at computed offsets and compare the full chain of level names.
 */
#include "messages/tns/history_update.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "sample.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;
using perform_update_type::PerformUpdateType;

// Sets the value bit and no time, so the encoding is 10 bytes: mask, variant type and an 8-byte
// double. A field added here also needs its bit in the mask.
ua::DataValue UpdateValue(double v) {
    ua::DataValue d;
    d.EncodingMask = 0x01;
    d.Value = ua::Variant::Scalar(v);
    return d;
}

// The samples are listed by hand, so a new update or delete record has to be added here to get the
// round trip and cut checks.
TEST(HistoryUpdateRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    const RoundTripCase samples[] = {
        FilledSample<HistoryUpdateRequest>(),       FilledSample<HistoryUpdateResponse>(),
        FilledSample<HistoryUpdateResult>(),        FilledSample<UpdateDataDetails>(),
        FilledSample<UpdateStructureDataDetails>(), FilledSample<UpdateEventDetails>(),
        FilledSample<HistoryEventFieldList>(),      FilledSample<DeleteRawModifiedDetails>(),
        FilledSample<DeleteAtTimeDetails>(),        FilledSample<DeleteEventDetails>(),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

// These prefixes are joined without a separator of their own when errors nest, so the closing
// colon and space are part of what is checked.
TEST(HistoryUpdateRecords, ErrorWords) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {HistoryUpdateRequest::Words(), "history update request: "},
        {HistoryUpdateResponse::Words(), "history update response: "},
        {HistoryUpdateResult::Words(), "history update result: "},
        {UpdateDataDetails::Words(), "update data details: "},
        {UpdateStructureDataDetails::Words(), "update structure data details: "},
        {UpdateEventDetails::Words(), "update event details: "},
        {HistoryEventFieldList::Words(), "history event field list: "},
        {DeleteRawModifiedDetails::Words(), "delete raw modified details: "},
        {DeleteAtTimeDetails::Words(), "delete at time details: "},
        {DeleteEventDetails::Words(), "delete event details: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HistoryUpdateDetails, ExactBytes) {
    UpdateDataDetails update;
    update.NodeId = "i=2258";
    update.PerformInsertReplace = PerformUpdateType::Insert;
    // An empty data value is the single byte 00. The next one is 01 for the mask, 0B for a double,
    // and 1.5, or 0x3FF8000000000000, low byte first.
    update.UpdateValues = std::vector<ua::DataValue>{ua::DataValue{}, UpdateValue(1.5)};

    DeleteRawModifiedDetails raw;
    // The number 7 is small, but the namespace is not zero, so the id takes the four-byte form 01
    // 01 0700. The plain i=5 used further down fits in two bytes, 00 05.
    raw.NodeId = "ns=1;i=7";
    raw.IsDeleteModified = true;
    raw.StartTime = kNewYear;
    raw.EndTime = kNewYearOneAm;

    DeleteAtTimeDetails atTime;
    atTime.NodeId = "i=5";
    atTime.ReqTimes = std::vector<opc::DateTime>{kNewYearOneAm, kNewYear};

    DeleteEventDetails events;
    events.NodeId = "i=5";
    // Three kinds of entry in one list: two bytes with length 02000000, an absent string as
    // FFFFFFFF and an empty one as 00000000. Absent and empty must stay distinct within the list.
    events.EventIds = std::vector<opc::ByteString>{opc::Bytes{0xAA, 0xBB}, std::nullopt, opc::Bytes{}};

    UpdateEventDetails eventUpdate;
    eventUpdate.NodeId = "i=5";
    // The kind goes out as a four-byte number, 04000000. The filter follows it and comes before
    // the event data, here as two absent lists.
    eventUpdate.PerformInsertReplace = PerformUpdateType::Remove;
    HistoryEventFieldList fields;
    // The field list has a count of its own inside the event data's count, hence 01000000 twice,
    // then 06 for an int32 and the value.
    fields.EventFields = std::vector<ua::Variant>{ua::Variant::Scalar(int32_t{1})};
    eventUpdate.EventData = std::vector<HistoryEventFieldList>{fields};

    HistoryUpdateResult result;
    result.StatusCode = status_code::BadNodeIdUnknown;
    // The bad status is 0x80340000 and so appears as 00003480, once for the result and once in the
    // list. The diagnostics were not set, which gives the closing FFFFFFFF.
    result.OperationResults = std::vector<status_code::StatusCode>{status_code::Good, status_code::BadNodeIdUnknown};

    struct Case {
        const char* name;
        const opc::UA& record;
        std::string hex;
    } cases[] = {
        {"update data", update, "0100D208 01000000 02000000 00 01 0B 000000000000F83F"},
        {"delete raw modified", raw, "01010700 01" + kNewYearHex + kNewYearOneAmHex},
        {"delete at time", atTime, "0005 02000000" + kNewYearOneAmHex + kNewYearHex},
        {"delete event", events, "0005 03000000 02000000AABB FFFFFFFF 00000000"},
        {"update event", eventUpdate, "0005 04000000 FFFFFFFF FFFFFFFF 01000000 01000000 06 01000000"},
        {"result", result, "00003480 02000000 00000000 00003480 FFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.record), Hex(c.hex));
    }
}

// Both records hold a node id, an update kind and a list of data values, and encode to the same
// bytes. Bytes of one therefore decode as the other without an error, and the type has to be known
// from elsewhere, such as the type id of the extension object around them.
TEST(HistoryUpdateDetails, DataAndStructureDataShareTheWireForm) {
    UpdateDataDetails data;
    data.NodeId = "ns=3;s=Tank.Level";
    data.PerformInsertReplace = PerformUpdateType::Replace;
    data.UpdateValues = std::vector<ua::DataValue>{UpdateValue(1), UpdateValue(2)};
    UpdateStructureDataDetails structure;
    structure.NodeId = data.NodeId;
    structure.PerformInsertReplace = data.PerformInsertReplace;
    structure.UpdateValues = data.UpdateValues;

    auto b = Encode(data);
    EXPECT_EQ(Encode(structure), b);
    // The 8 is the update kind and the list count, 4 bytes each.
    EXPECT_EQ(structure.SizeDefaultBinary(), data.NodeId.SizeDefaultBinary() + 8 + 2 * UpdateValue(1).SizeDefaultBinary());

    UpdateStructureDataDetails back;
    DecodeAll(back, b);
    EXPECT_EQ(back.NodeId, data.NodeId);
    EXPECT_EQ(back.PerformInsertReplace, PerformUpdateType::Replace);
    ASSERT_TRUE(back.UpdateValues.has_value());
    EXPECT_EQ(back.UpdateValues->size(), 2u);
    EXPECT_EQ(Encode(back), b);

    // Only the words tell them apart: cut inside the update kind.
    std::vector<uint8_t> cut(b.begin(), b.begin() + data.NodeId.SizeDefaultBinary() + 2);
    // The cut leaves two of the kind's four bytes. The kind has a level of its own in the chain,
    // above the uint32 it is read as.
    EXPECT_EQ(DecodeError<UpdateDataDetails>(cut),
              "update data details: perform update type: uint32 unmarshal default binary: short buffer");
    EXPECT_EQ(DecodeError<UpdateStructureDataDetails>(cut),
              "update structure data details: perform update type: uint32 unmarshal default binary: short buffer");
}

// A kind without a name is carried through as its number, so a decoded value may lie outside the
// enumerators. Code that switches on it has to be ready for that.
TEST(HistoryUpdateDetails, UpdateKindOutsideTheNamesPassesUnchanged) {
    UpdateDataDetails d;
    d.NodeId = "i=1";
    d.PerformInsertReplace = static_cast<PerformUpdateType>(9);
    auto b = Encode(d);
    // The id i=1 takes two bytes, so the kind fills bytes 2 to 5.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 6), Hex("09000000"));
    UpdateDataDetails back;
    DecodeAll(back, b);
    EXPECT_EQ(static_cast<uint32_t>(back.PerformInsertReplace), 9u);
}

TEST(HistoryUpdateSizes, FixedPartsAndSums) {
    // A date far in the future still takes 8 bytes, so the size formula must hold for it as well.
    const opc::DateTime far = opc::DateTime::Date(9999, 12, 31, 23, 59, 59);
    struct RawCase {
        const char* name;
        const char* node;
        bool modified;
        // The cases include an end before its start: the codec writes both times as given, and
        // their order plays no part in the size.
        opc::DateTime start, end;
    } raws[] = {
        {"zero", "i=0", false, {}, {}},
        {"flag and times", "i=2258", true, kNewYear, kNewYearOneAm},
        {"end before start", "ns=2;s=A.Long.Name", false, far, kNewYear},
        {"guid node", "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", true, opc::ZeroDate, far},
    };
    for (const auto& c : raws) {
        DeleteRawModifiedDetails d;
        d.NodeId = c.node;
        d.IsDeleteModified = c.modified;
        d.StartTime = c.start;
        d.EndTime = c.end;
        // 17 is the flag and two times of 8 bytes. The node id is the one part that varies, from
        // two bytes for i=0 to the longer string and guid forms.
        EXPECT_EQ(d.SizeDefaultBinary(), d.NodeId.SizeDefaultBinary() + 17) << c.name;
        EXPECT_EQ(Encode(d).size(), d.NodeId.SizeDefaultBinary() + 17) << c.name;
    }

    DeleteEventDetails oneAbsent;
    oneAbsent.NodeId = "ns=2;s=Events";
    oneAbsent.EventIds = std::vector<opc::ByteString>{std::nullopt};
    auto b = Encode(oneAbsent);
    // An absent event id still costs its 4-byte length, and the list count takes another 4.
    EXPECT_EQ(b.size(), oneAbsent.NodeId.SizeDefaultBinary() + 8);
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), Hex("01000000 FFFFFFFF"));
    DeleteEventDetails back;
    DecodeAll(back, b);
    ASSERT_TRUE(back.EventIds.has_value());
    ASSERT_EQ(back.EventIds->size(), 1u);
    // The entry must come back as absent, neither turned into an empty string nor dropped from the
    // list.
    EXPECT_FALSE((*back.EventIds)[0].has_value());

    DeleteEventDetails ids;
    ids.NodeId = "i=5";
    ids.EventIds = std::vector<opc::ByteString>{opc::Bytes(16, 1), opc::Bytes{}};
    // Two bytes for the node id, 4 for the count, 4 + 16 for the first id and 4 for the empty one,
    // 30 in total.
    EXPECT_EQ(ids.SizeDefaultBinary(), 2 + 4 + (4 + 16) + 4);

    DeleteAtTimeDetails times;
    times.NodeId = "i=5";
    times.ReqTimes = std::vector<opc::DateTime>(3, kNewYear);
    EXPECT_EQ(times.SizeDefaultBinary(), 2 + 4 + 3 * 8);

    HistoryUpdateResult result = testing::Sample<HistoryUpdateResult>();
    size_t diags = 0;
    for (const auto& d : *result.DiagnosticInfos) diags += d.SizeDefaultBinary();
    // 12 is the status and the two list counts at 4 bytes each; a status in the list adds 4 more.
    EXPECT_EQ(result.SizeDefaultBinary(), 12 + 4 * result.OperationResults->size() + diags);

    UpdateEventDetails ev = testing::Sample<UpdateEventDetails>();
    size_t events = 0;
    for (const auto& e : *ev.EventData) events += e.SizeDefaultBinary();
    // The 8 covers the update kind and the event data count.
    EXPECT_EQ(ev.SizeDefaultBinary(), ev.NodeId.SizeDefaultBinary() + ev.Filter.SizeDefaultBinary() + 8 + events);

    HistoryUpdateRequest req = testing::Sample<HistoryUpdateRequest>();
    size_t bodies = 0;
    for (const auto& e : *req.HistoryUpdateDetails) bodies += e.SizeDefaultBinary();
    EXPECT_EQ(req.SizeDefaultBinary(), req.RequestHeader.SizeDefaultBinary() + 4 + bodies);
}

TEST(HistoryUpdateRequest, DetailsListAbsentOrEmpty) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty" : "absent");
        HistoryUpdateRequest r;
        r.RequestHeader.Timestamp = kNewYear;
        if (present) r.HistoryUpdateDetails.emplace();
        auto b = Encode(r);
        EXPECT_EQ(b.size(), r.RequestHeader.SizeDefaultBinary() + 4);
        // The details list is the last field, so with no entries the message ends in its count.
        EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), present ? Hex("00000000") : Hex("FFFFFFFF"));
        HistoryUpdateRequest back;
        // Two stale entries are put in so that an absent list has something to clear.
        if (!present) back.HistoryUpdateDetails.emplace(2);
        DecodeAll(back, b);
        ASSERT_EQ(back.HistoryUpdateDetails.has_value(), present);
        if (present) {
            EXPECT_TRUE(back.HistoryUpdateDetails->empty());
        }
    }
}

// A details body that is no valid record does not fail the request: the entry stays raw
// and its failure belongs to the service that reads it later.
TEST(HistoryUpdateRequest, BrokenDetailsBodyDecodesAsRawEntry) {
    DeleteRawModifiedDetails good;
    good.NodeId = "i=2258";
    good.StartTime = kNewYear;
    good.EndTime = kNewYearOneAm;
    ua::ExtensionObject broken;
    broken.TypeId = "i=688";
    broken.Encoding = extension_object_encoding::ByteString;
    // The 01 announces the four-byte form of a node id and 00 is its namespace; the two bytes of
    // the number are missing. That is why the error below names a uint16 inside the node id.
    broken.Body = opc::Bytes{0x01, 0x00};  // a node id cut short, nothing else
    HistoryUpdateRequest r;
    r.HistoryUpdateDetails = std::vector<ua::ExtensionObject>{
        ua::NewExtensionObjectDefaultBinary("i=688", extension_object_encoding::ByteString, good), broken};

    HistoryUpdateRequest back;
    // Decoding succeeds because the body's own length tells the request where the entry ends,
    // without a look inside.
    DecodeAll(back, Encode(r));
    ASSERT_TRUE(back.HistoryUpdateDetails.has_value());
    ASSERT_EQ(back.HistoryUpdateDetails->size(), 2u);
    // The broken entry comes back equal, type id and bytes included, which a later reader needs in
    // order to report on it.
    EXPECT_EQ((*back.HistoryUpdateDetails)[1], broken);

    DeleteRawModifiedDetails first;
    // The good entry next to the broken one can still be read, so one bad body does not spoil the
    // rest of the list.
    DecodeAll(first, *(*back.HistoryUpdateDetails)[0].Body);
    EXPECT_EQ(Encode(first), Encode(good));
    // The failure shows up at this point, when the body is read as a record, and its chain starts
    // at that record and not at the request.
    EXPECT_EQ(DecodeError<DeleteRawModifiedDetails>(*broken.Body),
              "delete raw modified details: node id: uint16 unmarshal default binary: short buffer");
}

// This text uses the status code's reason sentence, where the history read result prints the
// coloured name.
TEST(HistoryUpdateText, ResultShowsReasonTexts) {
    const std::string good = "(Good) The operation succeeded.";
    HistoryUpdateResult ok;
    ok.OperationResults = std::vector<status_code::StatusCode>{status_code::Good, status_code::Good};

    HistoryUpdateResult bad;
    bad.StatusCode = status_code::BadNodeIdUnknown;
    bad.OperationResults.emplace();
    ua::DiagnosticInfo di;
    di.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit;
    di.SymbolicId = 4;
    // The second entry has no mask bits and prints as a bare DI, so the list shows that an entry
    // is there even when it says nothing.
    bad.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{di, ua::DiagnosticInfo{}};

    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"two good operations", ok.String(), "HUR{" + good + " [" + good + " " + good + "] []}"},
        {"bad with diagnostics", bad.String(),
         "HUR{" + status_code::StatusCode(status_code::BadNodeIdUnknown).Reason() + " [] [" + di.String() + " DI]}"},
        {"empty", HistoryUpdateResult{}.String(), "HUR{" + good + " [] []}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // The chosen status is a bad one, which the other result text would wrap in red.
    EXPECT_EQ(bad.String().find('\x1b'), std::string::npos) << "no colour escapes in this text";
}

TEST(HistoryUpdateErrors, ChainsNameEveryLevel) {
    UpdateEventDetails ev;
    // The filter starts at 6 because the update kind takes four bytes after the node id.
    ev.NodeId = "i=5";  // two bytes; the filter starts at 6
    // One default operand puts real content between the select clause count and the where clause,
    // so a cut in the where clause is reached after an operand has been read.
    ev.Filter.SelectClauses = std::vector<SimpleAttributeOperand>(1);
    auto eb = Encode(ev);
    const size_t filter = 6;
    // Skips the select clause count and the single operand; one byte more than this ends inside
    // the where clause's own count.
    const size_t where = filter + 4 + SimpleAttributeOperand{}.SizeDefaultBinary();

    HistoryUpdateResponse resp;
    HistoryUpdateResult one;
    one.OperationResults = std::vector<status_code::StatusCode>{status_code::Good};
    resp.Results = std::vector<HistoryUpdateResult>{one, one};
    auto rb = Encode(resp);
    // In the second result the status takes 4 bytes and the operation count 4 more, so a cut 9
    // bytes in leaves one byte of its first operation result.
    const size_t second = resp.ResponseHeader.SizeDefaultBinary() + 4 + one.SizeDefaultBinary();

    HistoryEventFieldList list;
    list.EventFields = std::vector<ua::Variant>{ua::Variant::Scalar(int32_t{1})};
    HistoryUpdateRequest bigCount;
    auto qb = Encode(bigCount);
    // The default request ends in the FFFFFFFF of its absent list, which is replaced by a count of
    // 1000. No entry level appears in the expected text, since the count is what gets refused.
    qb.resize(qb.size() - 4);
    for (uint8_t x : Hex("E8030000")) qb.push_back(x);  // 1000 entries, 20 bytes left
    qb.resize(qb.size() + 20, 0);

    auto cut = [](const std::vector<uint8_t>& b, size_t keep) { return std::vector<uint8_t>(b.begin(), b.begin() + keep); };
    // The event data list is absent, so dropping the last byte of that record leaves three bytes
    // of its count. For the field list, 6 bytes are the count, the type 06 and one byte of the
    // int32; the expected text is built from the variant's own error on 06 01, so rewording that
    // error does not break this case.
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"event update: inside the filter's select clause count", DecodeError<UpdateEventDetails>(cut(eb, filter + 2)),
         "update event details: event filter: int32 unmarshal default binary: short buffer"},
        {"event update: inside the where clause", DecodeError<UpdateEventDetails>(cut(eb, where + 1)),
         "update event details: event filter: content filter: int32 unmarshal default binary: short buffer"},
        {"event update: inside the event data count", DecodeError<UpdateEventDetails>(cut(eb, eb.size() - 1)),
         "update event details: int32 unmarshal default binary: short buffer"},
        {"response: second result's operation result", DecodeError<HistoryUpdateResponse>(cut(rb, second + 9)),
         "history update response: history update result: status code: uint32 unmarshal default binary: short buffer"},
        {"event field list: inside a variant", DecodeError<HistoryEventFieldList>(cut(Encode(list), 6)),
         "history event field list: " +
             DecodeError<ua::Variant>(std::vector<uint8_t>{0x06, 0x01})},
        {"request: entry count beyond the bytes left", DecodeError<HistoryUpdateRequest>(qb),
         "history update request: short buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace velmora::tns
