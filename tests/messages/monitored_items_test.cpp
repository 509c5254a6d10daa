/*
 * Checks the records that create, modify and delete monitored items or set their mode, together
 * with their filters, as bytes, sizes, debug texts and error texts. Small builders make records
 * with known values, and many expected sums and texts further down are worked out from those
 * values, so changing a builder means changing them too. One table of filled samples drives the
 * round-trip test. The later tests pin what a round trip cannot show: exact layout, absent against
 * empty lists, numbers outside an enumeration, and the field at which a cut body fails.
 */
#include "messages/tns/monitored_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "checks.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;
using data_change_trigger::DataChangeTrigger;
using filter_operator::FilterOperator;
using monitoring_mode::MonitoringMode;

// The name in green followed by a colour reset. The debug text of a create result contains these
// escape bytes, so the expected texts must contain them too.
constexpr std::string_view kGoodName = "\x1b[0;32mGood\x1b[0m";

// The 1 is the encoding that the debug text prints as ByteString. The bytes are carried as they
// are, so a test can use a real filter encoding or just two arbitrary bytes.
ua::ExtensionObject BodyEO(std::string typeId, Bytes body) {
    return ua::ExtensionObject{std::move(typeId), 1, std::move(body)};
}

// Leaves the index range and the data encoding unset, which is why the debug text shortens to
// RVI{i=2258 Value}.
ReadValueId ValueOf(const char* node) {
    ReadValueId v;
    v.NodeId = node;
    v.AttributeId = attribute_id::AttributeId::Value;
    return v;
}

// The empty filter still takes three bytes on the wire, a null node id and a zero encoding byte.
// The nested error test counts its cut points back from the end of this record, so another filter
// or a new field here would move them.
MonitoringParameters Params(uint32_t handle, double interval) {
    MonitoringParameters p;
    p.ClientHandle = handle;
    p.SamplingInterval = interval;
    p.Filter = ua::NewExtensionObjectEmpty();
    p.QueueSize = 1;
    p.DiscardOldest = true;
    return p;
}

// The mode and the interval of 250 are fixed here and show up literally in the expected debug
// texts.
MonitoredItemCreateRequest CreateItem(const char* node, uint32_t handle) {
    MonitoredItemCreateRequest m;
    m.ItemToMonitor = ValueOf(node);
    m.MonitoringMode = MonitoringMode::Reporting;
    m.RequestedParameters = Params(handle, 250);
    return m;
}

ua::DiagnosticInfo MonitoredItemsDiagnostics() {
    ua::DiagnosticInfo d;
    // The mask decides which fields reach the wire, so it must name the same two fields that are
    // set below. A field set without its bit would be lost on encoding.
    d.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit | ua::DiagnosticInfo::InnerStatusCodeBit;
    d.SymbolicId = 4;
    d.InnerStatusCode = 0x12;
    return d;
}

// Encodes to 46 bytes: 4 for the node id, 4 each for the path count, the attribute id and the
// length of the range, 2 + 4 + 7 and 2 + 4 + 8 for the two names, and 3 for the range text. The
// size test relies on this sum.
SimpleAttributeOperand Operand() {
    SimpleAttributeOperand o;
    o.TypeDefinitionId = "i=2041";
    o.BrowsePath = std::vector<ua::QualifiedName>{{0, "EventId"}, {2, "Severity"}};
    o.AttributeId = 13;
    o.IndexRange = "1:2";
    return o;
}

// Filled samples of every coded record of the family.
std::vector<RoundTripCase> MonitoredItemsCases() {
    // Each entry gives the record's name, the prefix its errors start with, and a function that
    // fills it. Several prefixes recur in the error texts expected further down, so rewording one
    // means changing both places.
    return {
        Sample<MonitoringParameters>("MonitoringParameters", "monitoring parameters: ",
                                     [](MonitoringParameters& p) {
                                         p = Params(5, 250);
                                         // The body is itself a data change filter: trigger 1,
                                         // deadband type 1 and value 0.5, the same 16 bytes that
                                         // the BytesAndText test expects.
                                         p.Filter = BodyEO("i=724", Hex("01 00 00 00 01 00 00 00 00 00 00 00 00 00 e0 3f"));
                                     }),
        Sample<MonitoredItemCreateRequest>("MonitoredItemCreateRequest", "monitored item create request: ",
                                           [](MonitoredItemCreateRequest& m) {
                                               m = CreateItem("ns=2;s=Pump.Speed", 9);
                                               // Adds the two parts that ValueOf leaves unset, so
                                               // that an index range and a qualified name with
                                               // content are covered as well.
                                               m.ItemToMonitor.IndexRange = "0:3";
                                               m.ItemToMonitor.DataEncoding = {0, "Default Binary"};
                                           }),
        Sample<CreateMonitoredItemsRequest>("CreateMonitoredItemsRequest", "create monitored items request: ",
                                            [](CreateMonitoredItemsRequest& r) {
                                                r.RequestHeader = TestRequestHeader();
                                                r.SubscriptionId = 3;
                                                r.TimestampsToReturn = 2;
                                                r.ItemsToCreate = std::vector{CreateItem("i=2258", 1), CreateItem("i=2259", 2)};
                                            }),
        Sample<MonitoredItemCreateResult>("MonitoredItemCreateResult", "monitored item create result: ",
                                          [](MonitoredItemCreateResult& r) {
                                              r.StatusCode = status_code::BadTimeout;
                                              r.MonitoredItemId = 11;
                                              r.RevisedSamplingInterval = 500;
                                              r.RevisedQueueSize = 10;
                                              r.FilterResult = BodyEO("i=731", Hex("0a0b"));
                                          }),
        Sample<CreateMonitoredItemsResponse>("CreateMonitoredItemsResponse", "create monitored items response: ",
                                             [](CreateMonitoredItemsResponse& r) {
                                                 r.ResponseHeader = TestResponseHeader();
                                                 MonitoredItemCreateResult a;
                                                 a.MonitoredItemId = 1;
                                                 a.FilterResult = ua::NewExtensionObjectEmpty();
                                                 // Two elements make the decoder carry on at the
                                                 // offset where the first one ended. Their status
                                                 // code stays at its default, which prints as Good.
                                                 r.Results = std::vector{a, a};
                                                 r.DiagnosticInfos = std::vector{MonitoredItemsDiagnostics()};
                                             }),
        Sample<DeleteMonitoredItemsRequest>("DeleteMonitoredItemsRequest", "delete monitored items request: ",
                                            [](DeleteMonitoredItemsRequest& r) {
                                                r.RequestHeader = TestRequestHeader();
                                                r.SubscriptionId = 3;
                                                r.MonitoredItemIds = std::vector<uint32_t>{1, 2, 3};
                                            }),
        Sample<DeleteMonitoredItemsResponse>("DeleteMonitoredItemsResponse", "delete monitored items response: ",
                                             [](DeleteMonitoredItemsResponse& r) {
                                                 r.ResponseHeader = TestResponseHeader();
                                                 r.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
                                                 // Puts a diagnostic without fields after one with
                                                 // two, so the elements of a single list differ in
                                                 // length.
                                                 r.DiagnosticInfos = std::vector{MonitoredItemsDiagnostics(), ua::DiagnosticInfo{}};
                                             }),
        Sample<SetMonitoringModeResponse>("SetMonitoringModeResponse", "set monitoring mode response: ",
                                          [](SetMonitoringModeResponse& r) {
                                              r.ResponseHeader = TestResponseHeader();
                                              r.Results = std::vector<status_code::StatusCode>{status_code::BadTimeout};
                                              // Present but empty, which is not the same as
                                              // absent: the list is written with count 0 instead
                                              // of -1.
                                              r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{};
                                          }),
        Sample<MonitoredItemModifyRequest>("MonitoredItemModifyRequest", "monitored item modify request: ",
                                           [](MonitoredItemModifyRequest& m) {
                                               m.MonitoredItemId = 4;
                                               m.RequestedParameters = Params(8, 100);
                                           }),
        Sample<ModifyMonitoredItemsRequest>("ModifyMonitoredItemsRequest", "modify monitored items request: ",
                                            [](ModifyMonitoredItemsRequest& r) {
                                                r.RequestHeader = TestRequestHeader();
                                                r.SubscriptionId = 3;
                                                r.TimestampsToReturn = 1;
                                                MonitoredItemModifyRequest m;
                                                m.MonitoredItemId = 4;
                                                m.RequestedParameters = Params(8, 100);
                                                r.ItemsToModify = std::vector{m};
                                            }),
        Sample<MonitoredItemModifyResult>("MonitoredItemModifyResult", "monitored item modify result: ",
                                          [](MonitoredItemModifyResult& r) {
                                              r.StatusCode = status_code::BadTimeout;
                                              r.RevisedSamplingInterval = 0.25;
                                              r.RevisedQueueSize = 2;
                                              r.FilterResult = BodyEO("i=731", Hex("ff"));
                                          }),
        Sample<ModifyMonitoredItemsResponse>("ModifyMonitoredItemsResponse", "modify monitored items response: ",
                                             [](ModifyMonitoredItemsResponse& r) {
                                                 r.ResponseHeader = TestResponseHeader();
                                                 MonitoredItemModifyResult a;
                                                 a.FilterResult = ua::NewExtensionObjectEmpty();
                                                 r.Results = std::vector{a};
                                                 r.DiagnosticInfos = std::vector{MonitoredItemsDiagnostics()};
                                             }),
        Sample<SetMonitoringModeRequest>("SetMonitoringModeRequest", "set monitoring mode request: ",
                                         [](SetMonitoringModeRequest& r) {
                                             r.RequestHeader = TestRequestHeader();
                                             r.SubscriptionId = 3;
                                             r.MonitoringMode = MonitoringMode::Sampling;
                                             r.MonitoredItemIds = std::vector<uint32_t>{4, 5};
                                         }),
        Sample<DataChangeFilter>("DataChangeFilter", "data change filter: ",
                                 [](DataChangeFilter& f) {
                                     f.Trigger = DataChangeTrigger::StatusValueTimestamp;
                                     f.DeadbandType = 2;
                                     f.DeadbandValue = 12.5;
                                 }),
        Sample<SimpleAttributeOperand>("SimpleAttributeOperand", "simple attribute operand: ",
                                       [](SimpleAttributeOperand& o) { o = Operand(); }),
        Sample<ContentFilterElement>("ContentFilterElement", "content filter element: ",
                                     [](ContentFilterElement& e) {
                                         e.FilterOperator = FilterOperator::OfType;
                                         // Mixes an operand that has a body with one that has
                                         // none, so both forms of an extension object occur in one
                                         // list.
                                         e.FilterOperands = std::vector{BodyEO("i=597", Hex("01 02 03")),
                                                                        ua::NewExtensionObjectEmpty()};
                                     }),
        Sample<ContentFilter>("ContentFilter", "content filter: ",
                              [](ContentFilter& f) {
                                  ContentFilterElement e;
                                  e.FilterOperator = FilterOperator::And;
                                  // This operand list is present but empty, while the element in
                                  // the EventFilter sample leaves its list absent. Together they
                                  // cover both ways of having no operands.
                                  e.FilterOperands = std::vector<ua::ExtensionObject>{};
                                  f.Elements = std::vector{e, e};
                              }),
        Sample<EventFilter>("EventFilter", "event filter: ",
                            [](EventFilter& f) {
                                // The second clause starts as a default operand and gets just a
                                // type id in the next statement, so its path and range stay
                                // absent. The list is optional and has to be dereferenced before
                                // it can be indexed.
                                f.SelectClauses = std::vector{Operand(), SimpleAttributeOperand{}};
                                (*f.SelectClauses)[1].TypeDefinitionId = "i=2041";
                                ContentFilterElement e;
                                e.FilterOperator = FilterOperator::Equals;
                                f.WhereClause.Elements = std::vector{e};
                            }),
    };
}

TEST(MonitoredItemRecords, RoundTripEveryRecord) {
    for (const auto& c : MonitoredItemsCases()) CheckRoundTrip(c);
}

TEST(MonitoredItemRecords, FixedPartSizes) {
    // The fixed fields of each record plus what the variable ones cost.
    const auto eo = BodyEO("i=99", Hex("0102"));  // 2 + 1 + 4 + 2 bytes
    // Several rows of the table add this 9, so the test stops here if it is wrong. The id 99 fits
    // the two-byte node id form because it is below 256 and in namespace 0.
    ASSERT_EQ(eo.SizeDefaultBinary(), 9u);
    MonitoringParameters p;
    p.Filter = eo;
    MonitoredItemCreateResult cr;
    cr.FilterResult = eo;
    MonitoredItemModifyResult mr;
    mr.FilterResult = eo;
    SimpleAttributeOperand o = Operand();  // i=2041 is 4 bytes; names 7 and 8 bytes; range 3
    ContentFilterElement e;
    e.FilterOperands = std::vector{eo, eo};
    DataChangeFilter zero;
    DataChangeFilter extreme;
    // The largest 32-bit values and an infinite double must not change the size, because these
    // fields have a fixed width whatever they hold.
    extreme.Trigger = static_cast<DataChangeTrigger>(0xFFFFFFFF);
    extreme.DeadbandType = 0xFFFFFFFF;
    extreme.DeadbandValue = std::numeric_limits<double>::infinity();
    // The fixed parts are sums of field widths. MonitoringParameters has 4 + 8 + 4 + 1 = 17
    // besides its filter, the create result 4 + 4 + 8 + 4 = 20, and the modify result 16, as it
    // carries no item id. The filter element has 4 for the operator and 4 for the operand count.
    struct Case {
        const char* name;
        const opc::DefaultBinary& rec;
        size_t size;
    } cases[] = {
        {"MonitoringParameters", p, 17 + 9},
        {"MonitoredItemCreateResult", cr, 20 + 9},
        {"MonitoredItemModifyResult", mr, 16 + 9},
        {"SimpleAttributeOperand", o, 4 + 12 + (6 + 7) + (6 + 8) + 3},
        {"ContentFilterElement", e, 8 + 2 * 9},
        {"DataChangeFilter zero", zero, 16},
        {"DataChangeFilter extreme", extreme, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rec.SizeDefaultBinary(), c.size) << c.name;
        // Checks the bytes really produced as well as the announced size, since a buffer sized
        // from a wrong announcement would be too small or partly unused.
        EXPECT_EQ(Encode(c.rec).size(), c.size) << c.name;
    }
}

TEST(DataChangeFilter, BytesAndText) {
    DataChangeFilter f;
    f.Trigger = DataChangeTrigger::StatusValue;
    f.DeadbandType = 1;
    f.DeadbandValue = 0.5;
    // The trigger and the deadband type take four bytes each. As a double, 0.5 is
    // 0x3FE0000000000000, and in little endian order its two nonzero bytes come last.
    EXPECT_EQ(Encode(f), Hex("01 00 00 00 01 00 00 00 00 00 00 00 00 00 e0 3f"));
    EXPECT_EQ(f.String(), "DCF{StatusValue Absolute 0.5}");

    // The rows use raw numbers because some of them have no enumerator. Trigger 9 and deadband
    // type 7 print as Invalid, and the large, small and non-finite values fix the number format,
    // for example 1e6 as 1e+06.
    struct Case {
        uint32_t trigger, deadband;
        double value;
        std::string text;
    } cases[] = {
        {0, 0, 0, "DCF{Status None 0}"},
        {2, 2, 1e6, "DCF{StatusValueTimestamp Percent 1e+06}"},
        {1, 7, 2.5e-05, "DCF{StatusValue Invalid 2.5e-05}"},  // outside the enumeration, still carried
        {9, 1, std::numeric_limits<double>::infinity(), "DCF{Invalid Absolute +Inf}"},
        {0, 1, -std::numeric_limits<double>::infinity(), "DCF{Status Absolute -Inf}"},
        {0, 1, std::numeric_limits<double>::quiet_NaN(), "DCF{Status Absolute NaN}"},
    };
    for (const auto& c : cases) {
        DataChangeFilter v;
        v.Trigger = static_cast<DataChangeTrigger>(c.trigger);
        v.DeadbandType = c.deadband;
        v.DeadbandValue = c.value;
        EXPECT_EQ(v.String(), c.text) << c.text;
        auto b = Encode(v);
        DataChangeFilter back;
        ASSERT_TRUE(back.UnmarshalDefaultBinary(b, 0)) << c.text;
        // Compares the raw number, so a decoder that replaced an unknown trigger with a default
        // would fail here.
        EXPECT_EQ(static_cast<uint32_t>(back.Trigger), c.trigger) << c.text;
        EXPECT_EQ(back.DeadbandType, c.deadband) << c.text;
        // Compares encodings and not the doubles themselves, because NaN is unequal to itself and
        // that row could never pass a value comparison.
        EXPECT_EQ(Encode(back), b) << c.text;
    }
}

TEST(DataChangeFilter, BodyLongerOrShorterThanSixteenBytes) {
    // A complete 16-byte filter followed by four bytes that are not part of it. The filter's last
    // eight bytes are 0x4024000000000000, which is 10 as a double.
    Bytes body = Cat({Hex("02 00 00 00 01 00 00 00 00 00 00 00 00 00 24 40"), Hex("de ad be ef")});
    DataChangeFilter f;
    auto r = f.UnmarshalDefaultBinary(body, 0);
    ASSERT_TRUE(r) << r.error().Message();
    // Decoding reports 16 of the 20 bytes. Extra bytes are not an error for the record; the caller
    // learns from the result where it ended.
    EXPECT_EQ(*r, 16u);
    EXPECT_EQ(f.String(), "DCF{StatusValueTimestamp Absolute 10}");

    struct Case {
        // The number of bytes kept from the front. The trigger ends at 4, the deadband type at 8
        // and the value at 16, so 3, 7 and 15 each stop one byte short of a complete field. The
        // trigger is read through its enumeration, which adds a level to the first two texts that
        // the plain uint32 of the deadband type does not have.
        size_t keep;
        std::string text;
    } cases[] = {
        {0, "data change filter: data change trigger: uint32 unmarshal default binary: short buffer"},
        {3, "data change filter: data change trigger: uint32 unmarshal default binary: short buffer"},
        {7, "data change filter: uint32 unmarshal default binary: short buffer"},
        {15, "data change filter: double unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        DataChangeFilter d;
        auto e = d.UnmarshalDefaultBinary(std::span<const uint8_t>(body.data(), c.keep), 0);
        ASSERT_FALSE(e) << c.keep;
        EXPECT_EQ(e.error().Message(), c.text) << c.keep;
        EXPECT_TRUE(e.error().Is(ShortBuffer())) << c.keep;
    }
}

TEST(MonitoredItemRecords, DebugTexts) {
    auto create = [] {
        CreateMonitoredItemsRequest r;
        r.RequestHeader = TestRequestHeader();
        r.SubscriptionId = 9;
        r.TimestampsToReturn = 7;  // beyond the enumeration: shown as the number it is
        r.ItemsToCreate = std::vector{CreateItem("i=2258", 5)};
        return r;
    }();
    MonitoredItemCreateResult created;
    created.MonitoredItemId = 3;
    created.RevisedSamplingInterval = 250;
    created.RevisedQueueSize = 1;
    created.FilterResult = ua::NewExtensionObjectEmpty();
    // Copied before the status and the filter result change, so the id and the revised numbers are
    // the same in both expected texts.
    MonitoredItemCreateResult createdBad = created;
    createdBad.StatusCode = status_code::BadTimeout;
    createdBad.FilterResult = BodyEO("i=731", Hex("0102"));
    CreateMonitoredItemsResponse createResp;
    createResp.ResponseHeader = TestResponseHeader();
    // Copied while both lists are absent. The original stays that way and prints [] for each list,
    // while the copy gets its lists below.
    CreateMonitoredItemsResponse createRespFull = createResp;
    createRespFull.Results = std::vector{created};
    createRespFull.DiagnosticInfos = std::vector{ua::DiagnosticInfo{}, ua::DiagnosticInfo{}};
    MonitoredItemModifyResult modified;
    modified.StatusCode = status_code::BadTimeout;
    // Small enough to print in exponent form as 1e-05. The interval of 1000000 below does the same
    // at the large end, while 250 prints as a plain number.
    modified.RevisedSamplingInterval = 0.00001;
    modified.RevisedQueueSize = 4;
    modified.FilterResult = ua::NewExtensionObjectEmpty();
    MonitoringParameters slow = Params(5, 1000000);
    MonitoringParameters fast = Params(5, 250);
    fast.DiscardOldest = false;
    MonitoredItemModifyRequest modifyItem;
    modifyItem.MonitoredItemId = 12;
    modifyItem.RequestedParameters = Params(5, 250);
    ModifyMonitoredItemsRequest modify;
    modify.RequestHeader = TestRequestHeader();
    modify.SubscriptionId = 9;
    modify.TimestampsToReturn = 3;
    modify.ItemsToModify = std::vector{modifyItem, modifyItem};
    SetMonitoringModeRequest setMode;
    setMode.RequestHeader = TestRequestHeader();
    setMode.SubscriptionId = 9;
    setMode.MonitoringMode = MonitoringMode::Disabled;
    setMode.MonitoredItemIds = std::vector<uint32_t>{1, 2};

    // Copied into strings because a string_view such as kGoodName cannot be joined to a literal
    // with +.
    const std::string req(kRequestHeaderText), res(kResponseHeaderText), good(kGoodName);
    // The two result records format their status differently: the create result prints a coloured
    // name, the modify result the name in parentheses followed by a sentence. An extension object
    // without a body prints as a bare EO, and the body 01 02 appears in base64 as AQI=.
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"MonitoringParameters", Params(5, 250).String(), "MP{5 250 EO 1 true}"},
        {"MonitoringParameters large interval", slow.String(), "MP{5 1e+06 EO 1 true}"},
        {"MonitoringParameters keep newest", fast.String(), "MP{5 250 EO 1 false}"},
        {"MonitoredItemCreateRequest", CreateItem("i=2258", 5).String(),
         "MonIteCreReq{RVI{i=2258 Value} Reporting MP{5 250 EO 1 true}}"},
        {"CreateMonitoredItemsRequest", create.String(),
         "CreMonIteReq " + req + " 9 7 [MonIteCreReq{RVI{i=2258 Value} Reporting MP{5 250 EO 1 true}}]"},
        {"MonitoredItemCreateResult", created.String(), "MICR " + good + " 3 250 1 EO"},
        {"MonitoredItemCreateResult bad", createdBad.String(),
         "MICR \x1b[0;31mBadTimeout\x1b[0m 3 250 1 EO{i=731 ByteString AQI=}"},
        {"CreateMonitoredItemsResponse absent lists", createResp.String(), "CreMonIteRes " + res + " [] []"},
        {"CreateMonitoredItemsResponse", createRespFull.String(),
         "CreMonIteRes " + res + " [MICR " + good + " 3 250 1 EO] [DI DI]"},
        {"MonitoredItemModifyResult", modified.String(), "MIMR{(BadTimeout) The operation timed out. 1e-05 4 EO}"},
        {"MonitoredItemModifyResult zero", MonitoredItemModifyResult{}.String(),
         "MIMR{(Good) The operation succeeded. 0 0 EO}"},
        {"MonitoredItemModifyRequest", modifyItem.String(), "MonIteModReq{12 MP{5 250 EO 1 true}}"},
        {"ModifyMonitoredItemsRequest", modify.String(),
         "ModMonIteReq " + req + " 9 3 [MonIteModReq{12 MP{5 250 EO 1 true}} MonIteModReq{12 MP{5 250 EO 1 true}}]"},
        {"SetMonitoringModeRequest", setMode.String(), "SetMonModReq " + req + " 9 Disabled [1 2]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MonitoredItemRecords, CreateRequestKeepsTimestampsToReturnAsSent) {
    CreateMonitoredItemsRequest r;
    r.RequestHeader = TestRequestHeader();
    r.SubscriptionId = 9;
    r.TimestampsToReturn = 7;
    auto b = Encode(r);
    const size_t h = r.RequestHeader.SizeDefaultBinary();
    // Twelve bytes follow the header: the subscription id, the 7 and the count of the absent list,
    // four each. The assertion also guards the slice below, which would start past the end if the
    // encoding were shorter than the header.
    ASSERT_EQ(b.size(), h + 12);
    EXPECT_EQ(Bytes(b.begin() + h, b.end()), Hex("09 00 00 00 07 00 00 00 ff ff ff ff"));
    CreateMonitoredItemsRequest back;
    ASSERT_TRUE(back.UnmarshalDefaultBinary(b, 0));
    EXPECT_EQ(back.TimestampsToReturn, 7u);
    EXPECT_FALSE(back.ItemsToCreate.has_value());
    EXPECT_EQ(back.String(), "CreMonIteReq " + std::string(kRequestHeaderText) + " 9 7 []");
}

TEST(MonitoredItemRecords, DeleteRequestIdsAbsentEmptyAndPresent) {
    struct Case {
        const char* name;
        // The optional list has three states that stay distinct on the wire: count -1 for absent,
        // 0 for empty, and otherwise the count followed by the ids. The id 0x01020304 makes the
        // byte order visible as 04 03 02 01.
        opc::List<uint32_t> ids;
        Bytes tail;
    } cases[] = {
        {"three ids", std::vector<uint32_t>{1, 2, 0x01020304},
         Hex("05 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 04 03 02 01")},
        {"absent", std::nullopt, Hex("05 00 00 00 ff ff ff ff")},
        {"empty", std::vector<uint32_t>{}, Hex("05 00 00 00 00 00 00 00")},
    };
    for (const auto& c : cases) {
        DeleteMonitoredItemsRequest r;
        r.RequestHeader = TestRequestHeader();
        r.SubscriptionId = 5;
        r.MonitoredItemIds = c.ids;
        auto b = Encode(r);
        EXPECT_EQ(b, Cat({Encode(r.RequestHeader), c.tail})) << c.name;
        DeleteMonitoredItemsRequest back;
        back.MonitoredItemIds = std::vector<uint32_t>{99};  // a decode overwrites every field
        ASSERT_TRUE(back.UnmarshalDefaultBinary(b, 0)) << c.name;
        // Compares the optionals themselves, so an absent list that came back as an empty one
        // would fail although neither holds an id.
        EXPECT_EQ(back.MonitoredItemIds, c.ids) << c.name;
    }
}

TEST(MonitoredItemRecords, StatusResultLayouts) {
    // Delete and SetMonitoringMode answers share one layout: header, codes, diagnostics.
    DeleteMonitoredItemsResponse del;
    del.ResponseHeader = TestResponseHeader();
    del.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
    SetMonitoringModeResponse set;
    // Header and results are taken over from the delete answer, so the same tail can be expected
    // of both records.
    set.ResponseHeader = del.ResponseHeader;
    set.Results = del.Results;
    // Reads as count 2, code 0, then BadTimeout, whose value 0x800A0000 is written 00 00 0a 80,
    // and finally -1 for the diagnostics that neither answer sets.
    const Bytes tail = Hex("02 00 00 00 00 00 00 00 00 00 0a 80 ff ff ff ff");
    EXPECT_EQ(Encode(del), Cat({Encode(del.ResponseHeader), tail}));
    EXPECT_EQ(Encode(set), Cat({Encode(set.ResponseHeader), tail}));
}

TEST(MonitoredItemRecords, EventFilterWithAbsentListsIsEightBytes) {
    EventFilter f;
    // Each absent list costs its four-byte count. The where clause is written in place without a
    // marker or length of its own, so the second four bytes are simply those of its element list.
    EXPECT_EQ(f.SizeDefaultBinary(), 8u);
    EXPECT_EQ(Encode(f), Hex("ff ff ff ff ff ff ff ff"));
    EventFilter back;
    // Starts the target with one select clause, so the check below shows that a count of -1 clears
    // an existing list and does not just leave it alone.
    back.SelectClauses.emplace(1);
    ASSERT_TRUE(back.UnmarshalDefaultBinary(Hex("ff ff ff ff ff ff ff ff"), 0));
    EXPECT_FALSE(back.SelectClauses.has_value());
    EXPECT_FALSE(back.WhereClause.Elements.has_value());
}

TEST(MonitoredItemRecords, NewLayoutsByteForByte) {
    // ModifyMonitoredItems and SetMonitoringMode requests in the standard layouts.
    MonitoredItemModifyRequest item;
    item.MonitoredItemId = 4;
    item.RequestedParameters = Params(5, 250);
    // These 24 bytes are spelled out once and used again as the tail of the modify request below.
    // The double 250 is 0x406F400000000000, stored with its low byte first.
    const Bytes itemBytes = Hex(
        "04 00 00 00"                // MonitoredItemId
        "05 00 00 00"                // ClientHandle
        "00 00 00 00 00 40 6f 40"    // SamplingInterval 250
        "00 00 00"                   // Filter: i=0, no body
        "01 00 00 00 01");           // QueueSize, DiscardOldest
    EXPECT_EQ(Encode(item), itemBytes);

    ModifyMonitoredItemsRequest mod;
    mod.RequestHeader = TestRequestHeader();
    mod.SubscriptionId = 3;
    mod.TimestampsToReturn = 2;
    mod.ItemsToModify = std::vector{item};
    // After the header come subscription 3, timestamps 2 and a list count of 1. The item follows
    // directly, with no length in front of it.
    EXPECT_EQ(Encode(mod), Cat({Encode(mod.RequestHeader), Hex("03 00 00 00 02 00 00 00 01 00 00 00"), itemBytes}));

    SetMonitoringModeRequest set;
    set.RequestHeader = TestRequestHeader();
    set.SubscriptionId = 3;
    set.MonitoringMode = MonitoringMode::Reporting;
    set.MonitoredItemIds = std::vector<uint32_t>{7};
    // The mode stands between the subscription id and the list, written as 2 for Reporting. The
    // count 1 and the id 7 come after it.
    EXPECT_EQ(Encode(set), Cat({Encode(set.RequestHeader), Hex("03 00 00 00 02 00 00 00 01 00 00 00 07 00 00 00")}));

    MonitoredItemModifyResult res;
    res.StatusCode = status_code::BadTimeout;
    res.RevisedSamplingInterval = 250;
    res.RevisedQueueSize = 1;
    res.FilterResult = ua::NewExtensionObjectEmpty();
    // Nineteen bytes in all: 4 for the status, 8 for the interval, 4 for the queue size and 3 for
    // the empty filter result.
    EXPECT_EQ(Encode(res), Hex("00 00 0a 80 00 00 00 00 00 40 6f 40 01 00 00 00 00 00 00"));
}

TEST(MonitoredItemRecords, NestedErrorsNameEveryLevel) {
    CreateMonitoredItemsRequest r;
    r.RequestHeader = TestRequestHeader();
    r.ItemsToCreate = std::vector{CreateItem("i=2258", 5)};
    auto b = Encode(r);
    // The last 20 bytes of the body are the item's MonitoringParameters (4 + 8 + 3 + 4 + 1):
    // cut inside SamplingInterval, inside QueueSize and at DiscardOldest.
    struct Case {
        // Cutting 12 leaves 8 of the 20 bytes, so the handle is whole and the interval has 4 of
        // its 8. Cutting 3 leaves 17, which is two bytes into the queue size. Cutting 21 reaches
        // one byte past the parameters into the monitoring mode before them, so the parameters
        // level is missing from that text.
        size_t cutFromEnd;
        std::string text;
    } cases[] = {
        {12, "create monitored items request: monitored item create request: monitoring parameters: "
             "double unmarshal default binary: short buffer"},
        {3, "create monitored items request: monitored item create request: monitoring parameters: "
            "uint32 unmarshal default binary: short buffer"},
        {1, "create monitored items request: monitored item create request: monitoring parameters: "
            "boolean unmarshal default binary: short buffer"},
        {21, "create monitored items request: monitored item create request: "
             "monitoring mode: uint32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        // A new record for each cut, so nothing decoded in an earlier round can influence the
        // next.
        CreateMonitoredItemsRequest d;
        auto e = d.UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), b.size() - c.cutFromEnd), 0);
        ASSERT_FALSE(e) << c.cutFromEnd;
        EXPECT_EQ(e.error().Message(), c.text) << c.cutFromEnd;
    }

    // A list count beyond the bytes left fails before anything is made.
    ModifyMonitoredItemsResponse m;
    // The count e8 03 00 00 is 1000, but 20 bytes remain, less than one per element. Refusing it
    // first keeps a short body from causing a large allocation, and the error names just the
    // response because no element was reached.
    Bytes body = Cat({Encode(TestResponseHeader()), Hex("e8 03 00 00"), Bytes(20, 0)});
    auto e = m.UnmarshalDefaultBinary(body, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "modify monitored items response: short buffer");
    // The list must still be absent, not empty or partly filled, after the refused count.
    EXPECT_FALSE(m.Results.has_value());
}

}  // namespace
}  // namespace velmora::tns
