/*
 * Tests the subscription messages as records that turn into little-endian binary, back into
 * fields, and into debug text. Two small builders supply diagnostic and transfer samples, and a
 * table of filled records drives the round trip test. The other tests pin down what a round trip
 * cannot show: exact byte counts, exact byte layouts, the error text for short input and the
 * printed form. Every message starts with a request or response header, so expectations are
 * written as the header's own size, bytes or text plus the body, while a transfer result stands
 * alone without a header.
 */
#include "messages/tns/subscriptions.h"

#include <gtest/gtest.h>

#include <limits>

#include "checks.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;

// The mask bit and the value are set together because the mask tells which optional parts are
// present. With this one part the encoding takes 5 bytes, which the size test counts on.
ua::DiagnosticInfo SubscriptionsDiagnostics() {
    ua::DiagnosticInfo d;
    d.EncodingMask = ua::DiagnosticInfo::LocaleBit;
    d.Locale = 2;
    return d;
}

// Passing {} for seq assigns an empty vector, so the record then holds a list of length zero and
// prints "[]".
TransferResult Transferred(status_code::StatusCode sc, std::vector<uint32_t> seq) {
    TransferResult t;
    t.StatusCode = sc;
    t.AvailableSequenceNumbers = std::move(seq);
    return t;
}

// Each entry pairs a record type with the prefix its decode errors carry and a lambda that fills
// the fields. Neighbouring counts of the same width get different values, such as 60, 20 and 100,
// so reading them back in the wrong order cannot produce an equal record. A new record type needs
// an entry here to be covered by the round trip test.
std::vector<RoundTripCase> SubscriptionsCases() {
    return {
        Sample<CreateSubscriptionRequest>("CreateSubscriptionRequest", "create subscription request: ",
                                          [](CreateSubscriptionRequest& r) {
                                              r.RequestHeader = TestRequestHeader();
                                              r.RequestedPublishingInterval = 1000;
                                              r.RequestedLifetimeCount = 60;
                                              r.RequestedMaxKeepAliveCount = 20;
                                              r.MaxNotificationsPerPublish = 100;
                                              r.PublishingEnabled = true;
                                              // 200 lies above 127, so it survives only if the
                                              // priority byte is treated as unsigned.
                                              r.Priority = 200;
                                          }),
        Sample<CreateSubscriptionResponse>("CreateSubscriptionResponse", "create subscription response: ",
                                           [](CreateSubscriptionResponse& r) {
                                               r.ResponseHeader = TestResponseHeader();
                                               r.SubscriptionId = 17;
                                               r.RevisedPublishingInterval = 500;
                                               r.RevisedLifetimeCount = 30;
                                               r.RevisedMaxKeepAliveCount = 10;
                                           }),
        Sample<ModifySubscriptionRequest>("ModifySubscriptionRequest", "modify subscription request: ",
                                          [](ModifySubscriptionRequest& r) {
                                              r.RequestHeader = TestRequestHeader();
                                              r.SubscriptionId = 17;
                                              // A fraction shows the interval is carried as
                                              // floating point; 0.5 has an exact binary form, so
                                              // it can be compared for equality after decoding.
                                              r.RequestedPublishingInterval = 0.5;
                                              r.RequestedLifetimeCount = 61;
                                              r.RequestedMaxKeepAliveCount = 21;
                                              r.MaxNotificationsPerPublish = 101;
                                              r.Priority = 3;
                                          }),
        Sample<ModifySubscriptionResponse>("ModifySubscriptionResponse", "modify subscription response: ",
                                           [](ModifySubscriptionResponse& r) {
                                               r.ResponseHeader = TestResponseHeader();
                                               r.RevisedPublishingInterval = 750;
                                               r.RevisedLifetimeCount = 31;
                                               r.RevisedMaxKeepAliveCount = 11;
                                           }),
        Sample<SetPublishingModeRequest>("SetPublishingModeRequest", "set publishing mode request: ",
                                         [](SetPublishingModeRequest& r) {
                                             r.RequestHeader = TestRequestHeader();
                                             r.PublishingEnabled = true;
                                             r.SubscriptionIds = std::vector<uint32_t>{17, 18};
                                         }),
        Sample<SetPublishingModeResponse>("SetPublishingModeResponse", "set publishing mode response: ",
                                          [](SetPublishingModeResponse& r) {
                                              r.ResponseHeader = TestResponseHeader();
                                              r.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
                                              // One diagnostic against two results: the two lists
                                              // carry their own lengths and need not match.
                                              r.DiagnosticInfos = std::vector{SubscriptionsDiagnostics()};
                                          }),
        Sample<TransferSubscriptionsRequest>("TransferSubscriptionsRequest", "transfer subscriptions request: ",
                                             [](TransferSubscriptionsRequest& r) {
                                                 r.RequestHeader = TestRequestHeader();
                                                 r.SubscriptionIds = std::vector<uint32_t>{17};
                                                 r.SendInitialValues = true;
                                             }),
        Sample<TransferResult>("TransferResult", "transfer result: ",
                               [](TransferResult& t) { t = Transferred(status_code::BadTimeout, {5, 6, 7}); }),
        Sample<TransferSubscriptionsResponse>("TransferSubscriptionsResponse", "transfer subscriptions response: ",
                                              [](TransferSubscriptionsResponse& r) {
                                                  r.ResponseHeader = TestResponseHeader();
                                                  // The second result has no sequence numbers, so the
                                                  // elements differ in size (12 and 8 bytes) and the
                                                  // decoder has to advance by what each one really
                                                  // used.
                                                  r.Results = std::vector{Transferred(0, {5}), Transferred(0, {})};
                                                  // A diagnostic with a locale takes 5 bytes and an
                                                  // empty one takes 1, giving this list elements of
                                                  // unequal size as well.
                                                  r.DiagnosticInfos = std::vector{SubscriptionsDiagnostics(), ua::DiagnosticInfo{}};
                                              }),
        Sample<DeleteSubscriptionsRequest>("DeleteSubscriptionsRequest", "delete subscriptions request: ",
                                           [](DeleteSubscriptionsRequest& r) {
                                               r.RequestHeader = TestRequestHeader();
                                               r.SubscriptionIds = std::vector<uint32_t>{17, 18, 19};
                                           }),
        Sample<DeleteSubscriptionsResponse>("DeleteSubscriptionsResponse", "delete subscriptions response: ",
                                            [](DeleteSubscriptionsResponse& r) {
                                                r.ResponseHeader = TestResponseHeader();
                                                r.Results = std::vector<status_code::StatusCode>{status_code::BadTimeout};
                                                // Present but empty, which is a different value from
                                                // a list that was never set.
                                                r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{};
                                            }),
    };
}

TEST(SubscriptionRecords, RoundTripEveryRecord) {
    for (const auto& c : SubscriptionsCases()) CheckRoundTrip(c);
}

// Measures the headers first, so each expected size spells out just the body. The sums in the
// table keep fixed parts and list elements apart: 5 + 12 is a boolean and a length prefix, then
// three 4-byte ids.
TEST(SubscriptionRecords, SizesOverTheHeader) {
    const size_t req = TestRequestHeader().SizeDefaultBinary();
    const size_t res = TestResponseHeader().SizeDefaultBinary();
    SetPublishingModeRequest spm;
    spm.RequestHeader = TestRequestHeader();
    spm.SubscriptionIds = std::vector<uint32_t>{1, 2, 3};
    TransferSubscriptionsRequest tsr;
    tsr.RequestHeader = TestRequestHeader();
    tsr.SubscriptionIds = std::vector<uint32_t>{1, 2};
    // The id list stays unset, yet it still costs 4 bytes, because an absent list is written as a
    // bare length of -1.
    DeleteSubscriptionsRequest dsr;
    dsr.RequestHeader = TestRequestHeader();
    SetPublishingModeResponse spmr;
    spmr.ResponseHeader = TestResponseHeader();
    spmr.Results = std::vector<status_code::StatusCode>{0, 0};
    spmr.DiagnosticInfos = std::vector{SubscriptionsDiagnostics()};  // mask byte and one Int32
    // The single result takes 16 bytes: 4 for the status, 4 for the list length and 4 for each of
    // two numbers. The two list prefixes of the response add 8 more, the unset diagnostics
    // included.
    TransferSubscriptionsResponse tsrr;
    tsrr.ResponseHeader = TestResponseHeader();
    tsrr.Results = std::vector{Transferred(0, {5, 6})};
    // Scalar fields take their full width even at default values: 8 for the interval, three counts
    // of 4, then one byte each for the flag and the priority, 22 in total.
    CreateSubscriptionRequest csr;
    csr.RequestHeader = TestRequestHeader();
    CreateSubscriptionResponse csrr;
    csrr.ResponseHeader = TestResponseHeader();
    // 25 bytes: the 4-byte id, the 8-byte interval, three counts of 4 and the priority byte.
    // Unlike the create request there is no publishing flag.
    ModifySubscriptionRequest msr;
    msr.RequestHeader = TestRequestHeader();
    ModifySubscriptionResponse msrr;
    msrr.ResponseHeader = TestResponseHeader();
    DeleteSubscriptionsResponse dsrr;
    dsrr.ResponseHeader = TestResponseHeader();
    TransferResult seq = Transferred(0, {5, 6});
    struct Case {
        const char* name;
        // A reference to the common base lets one loop handle unrelated record types; the records
        // are locals declared above and outlive the table.
        const opc::DefaultBinary& rec;
        size_t size;
    } cases[] = {
        {"CreateSubscriptionRequest", csr, req + 22},
        {"CreateSubscriptionResponse", csrr, res + 20},
        {"ModifySubscriptionRequest", msr, req + 25},
        {"ModifySubscriptionResponse", msrr, res + 16},
        {"SetPublishingModeRequest", spm, req + 5 + 12},
        {"TransferSubscriptionsRequest", tsr, req + 5 + 8},
        {"DeleteSubscriptionsRequest absent", dsr, req + 4},
        {"SetPublishingModeResponse", spmr, res + 8 + 8 + 5},
        {"DeleteSubscriptionsResponse absent", dsrr, res + 8},
        {"TransferSubscriptionsResponse", tsrr, res + 8 + 16},
        {"TransferResult", seq, 8 + 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rec.SizeDefaultBinary(), c.size) << c.name;
        // Compares the bytes really produced with the same number, so a size calculation that
        // drifts from the encoder is caught even when one of the two is right.
        EXPECT_EQ(Encode(c.rec).size(), c.size) << c.name;
    }
}

// Absent and empty lists must stay distinct in both directions: absent is length -1 (ff ff ff ff),
// empty is length 0, and neither is followed by elements.
TEST(SubscriptionRecords, ListsAbsentAndEmptyOnTheWire) {
    struct Case {
        const char* name;
        opc::List<uint32_t> ids;
        // Body bytes after the header: the publishing flag 01 comes first, then the list length
        // and the ids.
        Bytes tail;
    } cases[] = {
        {"absent", std::nullopt, Hex("01 ff ff ff ff")},
        {"empty", std::vector<uint32_t>{}, Hex("01 00 00 00 00")},
        {"two", std::vector<uint32_t>{3, 4}, Hex("01 02 00 00 00 03 00 00 00 04 00 00 00")},
    };
    for (const auto& c : cases) {
        SetPublishingModeRequest r;
        r.RequestHeader = TestRequestHeader();
        r.PublishingEnabled = true;
        r.SubscriptionIds = c.ids;
        auto b = Encode(r);
        EXPECT_EQ(b, Cat({Encode(r.RequestHeader), c.tail})) << c.name;
        SetPublishingModeRequest back;
        // Filled beforehand so that decoding has to replace old content. If the decoder merely
        // skipped an absent list, the 42 would remain and the comparison below would fail.
        back.SubscriptionIds = std::vector<uint32_t>{42};
        ASSERT_TRUE(back.UnmarshalDefaultBinary(b, 0)) << c.name;
        EXPECT_EQ(back.SubscriptionIds, c.ids) << c.name;
        EXPECT_TRUE(back.PublishingEnabled) << c.name;
    }

    // Two lists back to back. In the last row, 01 00 00 00 counts one result, 00 00 0a 80 is
    // BadTimeout in little-endian order, 01 00 00 00 counts one diagnostic, and the final 00 is
    // its empty mask.
    struct Tail {
        const char* name;
        opc::List<status_code::StatusCode> results;
        opc::List<ua::DiagnosticInfo> diagnostics;
        Bytes tail;
    } tails[] = {
        {"both absent", std::nullopt, std::nullopt, Hex("ff ff ff ff ff ff ff ff")},
        {"empty results", std::vector<status_code::StatusCode>{}, std::nullopt, Hex("00 00 00 00 ff ff ff ff")},
        {"one of each", std::vector<status_code::StatusCode>{status_code::BadTimeout}, std::vector{ua::DiagnosticInfo{}},
         Hex("01 00 00 00 00 00 0a 80 01 00 00 00 00")},
    };
    for (const auto& c : tails) {
        DeleteSubscriptionsResponse r;
        r.ResponseHeader = TestResponseHeader();
        r.Results = c.results;
        r.DiagnosticInfos = c.diagnostics;
        auto b = Encode(r);
        EXPECT_EQ(b, Cat({Encode(r.ResponseHeader), c.tail})) << c.name;
        DeleteSubscriptionsResponse back;
        ASSERT_TRUE(back.UnmarshalDefaultBinary(b, 0)) << c.name;
        EXPECT_EQ(back.Results, c.results) << c.name;
        // Compares presence alone; the diagnostic's content is covered by the byte comparison
        // above.
        EXPECT_EQ(back.DiagnosticInfos.has_value(), c.diagnostics.has_value()) << c.name;
    }
}

TEST(SubscriptionRecords, TransferLayouts) {
    TransferSubscriptionsRequest r;
    r.RequestHeader = TestRequestHeader();
    // The second id has four different bytes, so its order on the wire is visible: 0x0A0B0C0D must
    // appear as 0d 0c 0b 0a.
    r.SubscriptionIds = std::vector<uint32_t>{17, 0x0A0B0C0D};
    r.SendInitialValues = true;
    auto b = Encode(r);
    const size_t h = r.RequestHeader.SizeDefaultBinary();
    // 13 is 4 for the length, 8 for two ids and 1 for the flag. This has to stop the test on
    // failure, since the next line steps h bytes into the buffer.
    ASSERT_EQ(b.size(), h + 13);
    EXPECT_EQ(Bytes(b.begin() + h, b.end()), Hex("02 00 00 00 11 00 00 00 0d 0c 0b 0a 01"));
    TransferSubscriptionsRequest cut;
    // Dropping one byte removes just the trailing flag, so header and ids decode and the error
    // must name the boolean.
    auto e = cut.UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), b.size() - 1), 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "transfer subscriptions request: boolean unmarshal default binary: short buffer");

    TransferResult t = Transferred(0, {5, 6});
    EXPECT_EQ(Encode(t), Hex("00 00 00 00 02 00 00 00 05 00 00 00 06 00 00 00"));
    EXPECT_EQ(t.String(), "TR{(Good) The operation succeeded. [5 6]}");

    // A failure inside a result names both levels.
    TransferSubscriptionsResponse resp;
    resp.ResponseHeader = TestResponseHeader();
    resp.Results = std::vector{t};
    auto rb = Encode(resp);
    const size_t rh = resp.ResponseHeader.SizeDefaultBinary();
    TransferSubscriptionsResponse back;
    // Keeps the list length (4 bytes) and 10 of the result's 16 bytes. Status and inner length use
    // 8 of them, leaving 2 for the first sequence number, so the failure is a uint32 read two
    // levels down.
    e = back.UnmarshalDefaultBinary(std::span<const uint8_t>(rb.data(), rh + 4 + 10), 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(),
              "transfer subscriptions response: transfer result: uint32 unmarshal default binary: short buffer");
}

// Priority is the last field and one byte wide, so cutting one byte lets everything before it
// decode and makes the byte read fail.
TEST(SubscriptionRecords, CreateRequestCutBeforePriority) {
    CreateSubscriptionRequest r;
    r.RequestHeader = TestRequestHeader();
    auto b = Encode(r);
    CreateSubscriptionRequest back;
    auto e = back.UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), b.size() - 1), 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "create subscription request: byte unmarshal default binary: short buffer");
    // The cause must still be recognisable by identity after the record's prefix has been added to
    // the message.
    EXPECT_TRUE(e.error().Is(ShortBuffer()));
}

// Fixes the exact debug text of each record. The header texts are constants that have to agree
// with the values of the test headers.
TEST(SubscriptionRecords, DebugTexts) {
    const std::string req(kRequestHeaderText), res(kResponseHeaderText);
    CreateSubscriptionRequest csr;
    csr.RequestHeader = TestRequestHeader();
    csr.RequestedPublishingInterval = 1000;
    csr.RequestedLifetimeCount = 60;
    csr.RequestedMaxKeepAliveCount = 20;
    csr.MaxNotificationsPerPublish = 0;
    csr.PublishingEnabled = false;
    // Must print as the number 255, not as a character.
    csr.Priority = 255;
    CreateSubscriptionResponse csrr;
    csrr.ResponseHeader = TestResponseHeader();
    csrr.SubscriptionId = 17;
    // Large and small intervals switch to exponent form, here 1e+06 and below 1e-05, while 1000
    // above stays plain.
    csrr.RevisedPublishingInterval = 1e6;
    csrr.RevisedLifetimeCount = 30;
    csrr.RevisedMaxKeepAliveCount = 10;
    ModifySubscriptionRequest msr;
    msr.RequestHeader = TestRequestHeader();
    msr.SubscriptionId = 17;
    msr.RequestedPublishingInterval = 0.00001;
    msr.RequestedLifetimeCount = 61;
    msr.RequestedMaxKeepAliveCount = 21;
    msr.MaxNotificationsPerPublish = 101;
    msr.Priority = 3;
    ModifySubscriptionResponse msrr;
    msrr.ResponseHeader = TestResponseHeader();
    // Infinity is expected with an explicit sign, as "+Inf".
    msrr.RevisedPublishingInterval = std::numeric_limits<double>::infinity();
    msrr.RevisedLifetimeCount = 31;
    msrr.RevisedMaxKeepAliveCount = 11;
    SetPublishingModeRequest spm;
    spm.RequestHeader = TestRequestHeader();
    spm.PublishingEnabled = true;
    spm.SubscriptionIds = std::vector<uint32_t>{17, 18};
    SetPublishingModeResponse spmr;
    spmr.ResponseHeader = TestResponseHeader();
    spmr.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
    spmr.DiagnosticInfos = std::vector{ua::DiagnosticInfo{}};
    TransferSubscriptionsRequest tsr;
    tsr.RequestHeader = TestRequestHeader();
    // An empty list prints "[]", and so does an absent one in the delete response below; the debug
    // text does not tell them apart.
    tsr.SubscriptionIds = std::vector<uint32_t>{};
    TransferSubscriptionsResponse tsrr;
    tsrr.ResponseHeader = TestResponseHeader();
    tsrr.Results = std::vector{Transferred(0, {5, 6}), Transferred(status_code::BadTimeout, {})};
    DeleteSubscriptionsRequest dsr;
    dsr.RequestHeader = TestRequestHeader();
    dsr.SubscriptionIds = std::vector<uint32_t>{1};
    DeleteSubscriptionsResponse dsrr;
    dsrr.ResponseHeader = TestResponseHeader();
    // Copied before the failure values are set, so dsrr keeps its good header and absent lists for
    // its own row.
    DeleteSubscriptionsResponse dsrrBad = dsrr;
    dsrrBad.ResponseHeader.ServiceResult = status_code::BadTimeout;
    dsrrBad.Results = std::vector<status_code::StatusCode>{status_code::BadTimeout};

    const std::string good = "(Good) The operation succeeded.", timeout = "(BadTimeout) The operation timed out.";
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"CreateSubscriptionRequest", csr.String(), "CreSubReq " + req + " 1000 60 20 0 false 255"},
        {"CreateSubscriptionResponse", csrr.String(), "CreSubRes " + res + " 17 1e+06 30 10"},
        {"ModifySubscriptionRequest", msr.String(), "ModSubReq " + req + " 17 1e-05 61 21 101 3"},
        {"ModifySubscriptionResponse", msrr.String(), "ModSubRes " + res + " +Inf 31 11"},
        {"SetPublishingModeRequest", spm.String(), "SetPubModReq " + req + " true [17 18]"},
        {"SetPublishingModeResponse", spmr.String(), "SetPubModRes " + res + " [" + good + " " + timeout + "] [DI]"},
        {"TransferSubscriptionsRequest", tsr.String(), "TraSubReq " + req + " [] false"},
        {"TransferSubscriptionsResponse", tsrr.String(),
         "TraSubRes " + res + " [TR{" + good + " [5 6]} TR{" + timeout + " []}] []"},
        {"TransferResult empty list", Transferred(0, {}).String(), "TR{" + good + " []}"},
        {"DeleteSubscriptionsRequest", dsr.String(), "DelSubReq " + req + " [1]"},
        {"DeleteSubscriptionsResponse absent lists", dsrr.String(), "DelSubRes " + res + " [] []"},
        // The header shows a failed service result by its coloured name; the results show reason texts.
        {"DeleteSubscriptionsResponse failed", dsrrBad.String(),
         "DelSubRes {2024-01-02T03:04:05Z 7 \x1b[0;31mBadTimeout\x1b[0m DI [] EO} [" + timeout + "] []"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace velmora::tns
