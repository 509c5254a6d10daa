/*
 * Checks how the publish-related records travel as bytes and print as debug text. Small builders
 * make records with fixed contents, and the tests feed them either to the shared round-trip check
 * or to hand-written byte and text expectations. The final test follows one path end to end:
 * notifications are wrapped as extension objects inside a response, encoded, decoded as raw
 * bodies, and then decoded again as records. The builders share one fixed time, so the expected
 * bytes and strings stay constant between runs.
 */
#include "messages/tns/publish.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;

// Arguments follow the wire order, subscription first and then sequence number, at four
// little-endian bytes apiece. Ack(1, 5) becomes 01 00 00 00 05 00 00 00.
SubscriptionAcknowledgement Ack(uint32_t sub, uint32_t seq) {
    SubscriptionAcknowledgement a;
    a.SubscriptionId = sub;
    a.SequenceNumber = seq;
    return a;
}

// 21.5 as a Double variant with a source time-stamp: 1 + (1 + 8) + 8 bytes.
ua::DataValue Reading() {
    ua::DataValue v;
    // The mask tells the codec which fields are present, so a field set below without its bit here
    // would not travel, and the 18-byte size checked later would no longer hold.
    v.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
    v.Value = ua::Variant::Scalar(21.5);
    v.SourceTimestamp = TestTime();
    return v;
}

// One item takes 22 bytes: 4 for the handle and 18 for the reading. Tests vary the handle to tell
// otherwise equal items apart.
MonitoredItemNotification Changed(uint32_t handle) {
    MonitoredItemNotification n;
    n.ClientHandle = handle;
    n.Value = Reading();
    return n;
}

ua::DiagnosticInfo PublishDiagnostics() {
    ua::DiagnosticInfo d;
    // SymbolicId is written because this bit is set; a default DiagnosticInfo encodes as a single
    // zero mask byte instead.
    d.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit;
    d.SymbolicId = 9;
    return d;
}

// The list may be std::nullopt or an empty vector, and the two differ on the wire: absent is
// written as the length ff ff ff ff, empty as 00 00 00 00. Both print as [].
NotificationMessage Message(uint32_t seq, opc::List<ua::ExtensionObject> data) {
    NotificationMessage m;
    m.SequenceNumber = seq;
    m.PublishTime = TestTime();
    m.NotificationData = std::move(data);
    return m;
}

// Each sample gives a trace name, the words that must open its codec errors, and a function that
// fills a blank record. The words include the colon and the space after it, since they are matched
// as a prefix. The filler runs again whenever a filled record is requested, so it must give the
// same values every time.
std::vector<RoundTripCase> PublishCases() {
    return {
        Sample<SubscriptionAcknowledgement>("SubscriptionAcknowledgement", "subscription acknowledgement: ",
                                            [](SubscriptionAcknowledgement& a) { a = Ack(3, 0xFFFFFFFF); }),
        Sample<NotificationMessage>("NotificationMessage", "notification message: ",
                                    [](NotificationMessage& m) {
                                        // Pairs an object that has a body with an empty one, so
                                        // truncation is tried inside both forms and on the
                                        // boundary between them.
                                        m = Message(4, std::vector{ua::ExtensionObject{"i=811", 1, Bytes{1, 2, 3}},
                                                                   ua::NewExtensionObjectEmpty()});
                                    }),
        Sample<PublishRequest>("PublishRequest", "publish request: ",
                               [](PublishRequest& r) {
                                   r.RequestHeader = TestRequestHeader();
                                   r.SubscriptionAcknowledgements = std::vector{Ack(1, 5), Ack(2, 6)};
                               }),
        Sample<PublishResponse>("PublishResponse", "publish response: ",
                                [](PublishResponse& r) {
                                    r.ResponseHeader = TestResponseHeader();
                                    r.SubscriptionId = 3;
                                    r.AvailableSequenceNumbers = std::vector<uint32_t>{4, 5};
                                    r.MoreNotifications = true;
                                    // These five bytes are what a StatusChangeNotification with
                                    // BadTimeout and no diagnostics encodes to: 00 00 0a 80 for
                                    // the status, then a zero diagnostic mask.
                                    r.NotificationMessage = Message(5, std::vector{ua::ExtensionObject{"i=820", 1, Bytes{0, 0, 0x0a, 0x80, 0}}});
                                    r.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
                                    r.DiagnosticInfos = std::vector{PublishDiagnostics()};
                                }),
        Sample<RepublishRequest>("RepublishRequest", "republish request: ",
                                 [](RepublishRequest& r) {
                                     r.RequestHeader = TestRequestHeader();
                                     r.SubscriptionId = 3;
                                     r.RetransmitSequenceNumber = 4;
                                 }),
        Sample<RepublishResponse>("RepublishResponse", "republish response: ",
                                  [](RepublishResponse& r) {
                                      r.ResponseHeader = TestResponseHeader();
                                      // An empty list rather than an absent one, so the re-encoded
                                      // bytes must keep a count of zero and not turn into ff ff ff
                                      // ff.
                                      r.NotificationMessage = Message(4, std::vector<ua::ExtensionObject>{});
                                  }),
        Sample<MonitoredItemNotification>("MonitoredItemNotification", "monitored item notification: ",
                                          [](MonitoredItemNotification& n) { n = Changed(8); }),
        Sample<DataChangeNotification>("DataChangeNotification", "data change notification: ",
                                       [](DataChangeNotification& d) {
                                           // Two items make 4 + 2 * 22 = 48 bytes before the
                                           // diagnostics list begins.
                                           d.MonitoredItems = std::vector{Changed(1), Changed(2)};
                                           d.DiagnosticInfos = std::vector{PublishDiagnostics()};
                                       }),
        Sample<StatusChangeNotification>("StatusChangeNotification", "status change notification: ",
                                         [](StatusChangeNotification& s) {
                                             s.Status = status_code::BadTimeout;
                                             s.DiagnosticInfo = PublishDiagnostics();
                                         }),
    };
}

// A fatal assertion inside CheckRoundTrip returns from that helper alone, so the loop still goes
// on to the remaining records.
TEST(PublishRecords, RoundTripEveryRecord) {
    for (const auto& c : PublishCases()) CheckRoundTrip(c);
}

TEST(PublishRecords, PublishRequestAcknowledgements) {
    PublishRequest r;
    r.RequestHeader = TestRequestHeader();
    // Encoded separately so that the expectations below spell out just the bytes after the header.
    const Bytes header = Encode(r.RequestHeader);
    EXPECT_EQ(Encode(r), Cat({header, Hex("ff ff ff ff")}));
    EXPECT_EQ(r.String(), "PubReq " + std::string(kRequestHeaderText) + " []");

    r.SubscriptionAcknowledgements = std::vector{Ack(1, 5), Ack(1, 6)};
    // 20 is the 4-byte count plus two acknowledgements of 8 bytes.
    EXPECT_EQ(r.SizeDefaultBinary(), header.size() + 20);
    EXPECT_EQ(Encode(r),
              Cat({header, Hex("02 00 00 00 01 00 00 00 05 00 00 00 01 00 00 00 06 00 00 00")}));
    EXPECT_EQ(r.String(), "PubReq " + std::string(kRequestHeaderText) + " [SA{1 5} SA{1 6}]");

    // A body that ends inside the second half of an acknowledgement names both levels.
    auto b = Encode(r);
    PublishRequest cut;
    // Dropping two bytes leaves half of the last sequence number, so the count, the first
    // acknowledgement and the second subscription id still decode before the failure.
    auto e = cut.UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), b.size() - 2), 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(),
              "publish request: subscription acknowledgement: uint32 unmarshal default binary: short buffer");
}

// Pins exact layouts against literal bytes, which a round trip cannot do: an encoder and decoder
// sharing the same mistake would still agree with each other.
TEST(PublishRecords, FixedSizesAndBytes) {
    struct Case {
        const char* name;
        std::function<Bytes()> encode;
        Bytes want;
    } cases[] = {
        {"SubscriptionAcknowledgement zero", [] { return Encode(SubscriptionAcknowledgement{}); }, Bytes(8, 0)},
        {"SubscriptionAcknowledgement max",
         [] { return Encode(Ack(0xFFFFFFFF, 0x01020304)); }, Hex("ff ff ff ff 04 03 02 01")},
        {"NotificationMessage empty data",
         [] { return Encode(Message(1, std::vector<ua::ExtensionObject>{})); },
         Cat({Hex("01 00 00 00"), Encode(TestTime()), Hex("00 00 00 00")})},
        {"NotificationMessage absent data", [] { return Encode(Message(1, std::nullopt)); },
         Cat({Hex("01 00 00 00"), Encode(TestTime()), Hex("ff ff ff ff")})},
        {"StatusChangeNotification timeout",
         [] {
             StatusChangeNotification s;
             s.Status = status_code::BadTimeout;
             return Encode(s);
         },
         Hex("00 00 0a 80 00")},
        {"DataChangeNotification one item",
         [] {
             DataChangeNotification d;
             // DiagnosticInfos stays unset, which accounts for the ff ff ff ff at the end of the
             // expected bytes.
             d.MonitoredItems = std::vector{Changed(0x2A)};
             return Encode(d);
         },
         Cat({Hex("01 00 00 00 2a 00 00 00"), Encode(Reading()), Hex("ff ff ff ff")})},
        {"RepublishRequest",
         [] {
             RepublishRequest r;
             r.RequestHeader = TestRequestHeader();
             r.SubscriptionId = 3;
             // 0x100 has its set bit in the second byte, so the expected 00 01 00 00 shows the
             // byte order.
             r.RetransmitSequenceNumber = 0x100;
             return Encode(r);
         },
         Cat({Encode(TestRequestHeader()), Hex("03 00 00 00 00 01 00 00")})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
    // Expected values above are themselves built with Encode for the time and the reading, so
    // their sizes are pinned here independently.
    EXPECT_EQ(Encode(TestTime()).size(), 8u);
    EXPECT_EQ(Encode(Reading()).size(), 18u);
}

TEST(PublishRecords, DebugTexts) {
    // Copied into std::string because the expected texts are joined with +, which needs strings
    // rather than views.
    const std::string req(kRequestHeaderText), res(kResponseHeaderText);
    const std::string good = "(Good) The operation succeeded.", timeout = "(BadTimeout) The operation timed out.";
    PublishResponse pr;
    pr.ResponseHeader = TestResponseHeader();
    pr.SubscriptionId = 3;
    pr.AvailableSequenceNumbers = std::vector<uint32_t>{4, 5};
    pr.MoreNotifications = true;
    // The body prints as base64, so the bytes 1, 2, 3 appear as AQID.
    pr.NotificationMessage = Message(5, std::vector{ua::ExtensionObject{"i=811", 1, Bytes{1, 2, 3}}});
    pr.Results = std::vector<status_code::StatusCode>{0, status_code::BadTimeout};
    pr.DiagnosticInfos = std::vector{ua::DiagnosticInfo{}};
    PublishResponse empty;
    empty.ResponseHeader = TestResponseHeader();
    // The last argument is a zone offset in seconds: 3600 prints as +01:00 with the clock time
    // still 03:04:05, where TestTime prints Z.
    empty.NotificationMessage.PublishTime = opc::DateTime::Date(2024, 1, 2, 3, 4, 5, 0, 3600);
    RepublishRequest rr;
    rr.RequestHeader = TestRequestHeader();
    rr.SubscriptionId = 3;
    // Above 2147483647, so printing it as a signed 32-bit number would give a different text.
    rr.RetransmitSequenceNumber = 4000000000u;
    RepublishResponse rres;
    rres.ResponseHeader = TestResponseHeader();
    rres.NotificationMessage = Message(4, std::vector{ua::NewExtensionObjectEmpty(), ua::NewExtensionObjectEmpty()});

    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"SubscriptionAcknowledgement", Ack(1, 5).String(), "SA{1 5}"},
        {"NotificationMessage", Message(7, std::nullopt).String(), "NM{7 2024-01-02T03:04:05Z []}"},
        {"PublishResponse", pr.String(),
         "PubRes " + res + " 3 [4 5] true NM{5 2024-01-02T03:04:05Z [EO{i=811 ByteString AQID}]} [" + good + " " +
             timeout + "] [DI]"},
        {"PublishResponse empty", empty.String(), "PubRes " + res + " 0 [] false NM{0 2024-01-02T03:04:05+01:00 []} [] []"},
        {"RepublishRequest", rr.String(), "RepReq " + req + " 3 4000000000"},
        {"RepublishResponse", rres.String(), "RepRes " + res + " NM{4 2024-01-02T03:04:05Z [EO EO]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The subscriptions wrap their notifications as extension objects; a client (or a test)
// takes them back out by type id and decodes them with the records.
TEST(PublishRecords, ResponseCarriesNotificationBodies) {
    DataChangeNotification change;
    change.MonitoredItems = std::vector{Changed(1), Changed(2)};
    StatusChangeNotification status;
    status.Status = status_code::BadTimeout;

    PublishResponse r;
    r.ResponseHeader = TestResponseHeader();
    r.SubscriptionId = 3;
    r.AvailableSequenceNumbers = std::vector<uint32_t>{9};
    // Wrapping encodes the record into the body at once; the type id and the encoding value 1 are
    // supplied by the caller.
    r.NotificationMessage = Message(9, std::vector{ua::NewExtensionObjectDefaultBinary("i=811", 1, change),
                                                   ua::NewExtensionObjectDefaultBinary("i=820", 1, status)});
    // Empty here while DiagnosticInfos is left absent, so the byte comparison after decoding
    // requires the two states to be kept apart.
    r.Results = std::vector<status_code::StatusCode>{};
    const Bytes wire = Encode(r);

    PublishResponse got;
    auto d = got.UnmarshalDefaultBinary(wire, 0);
    ASSERT_TRUE(d) << d.error().Message();
    // Decoding started at offset 0, so the returned end position must equal the whole length, with
    // no bytes left over.
    ASSERT_EQ(*d, wire.size());
    EXPECT_EQ(Encode(got), wire);
    ASSERT_TRUE(got.NotificationMessage.NotificationData.has_value());
    // A reference into got, valid while got lives and its list is unchanged. The has_value
    // assertion before it guards the dereference.
    const auto& data = *got.NotificationMessage.NotificationData;
    ASSERT_EQ(data.size(), 2u);

    // The message decoder leaves the bodies raw.
    EXPECT_EQ(data[0].TypeId.Text, "i=811");
    EXPECT_EQ(static_cast<uint8_t>(data[0].Encoding), 1);
    ASSERT_TRUE(data[0].Body.has_value());
    EXPECT_EQ(*data[0].Body, Encode(change));
    EXPECT_EQ(data[1].TypeId.Text, "i=820");
    ASSERT_TRUE(data[1].Body.has_value());
    EXPECT_EQ(*data[1].Body, Hex("00 00 0a 80 00"));

    DataChangeNotification changeBack;
    auto c = changeBack.UnmarshalDefaultBinary(*data[0].Body, 0);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(*c, data[0].Body->size());
    ASSERT_TRUE(changeBack.MonitoredItems.has_value());
    ASSERT_EQ(changeBack.MonitoredItems->size(), 2u);
    // Checking the second item shows that the decoder stepped over the first one by its full 22
    // bytes.
    EXPECT_EQ((*changeBack.MonitoredItems)[1].ClientHandle, 2u);
    // The decoder marks the absent server time-stamp with ZeroDate, so compare what travels.
    EXPECT_EQ(Encode((*changeBack.MonitoredItems)[1].Value), Encode(Reading()));
    EXPECT_EQ((*changeBack.MonitoredItems)[1].Value.SourceTimestamp, TestTime());
    EXPECT_FALSE(changeBack.DiagnosticInfos.has_value());

    StatusChangeNotification statusBack;
    auto s = statusBack.UnmarshalDefaultBinary(*data[1].Body, 0);
    ASSERT_TRUE(s) << s.error().Message();
    // Four bytes of status and one of diagnostic mask.
    EXPECT_EQ(*s, 5u);
    EXPECT_EQ(statusBack.Status, status_code::BadTimeout);
    EXPECT_EQ(statusBack.DiagnosticInfo.EncodingMask, 0);

    // Whatever the type id, the bodies stay undecoded bytes, even ones that are no record.
    NotificationMessage odd = Message(1, std::vector{ua::ExtensionObject{"i=811", 1, Bytes{0xde, 0xad}}});
    NotificationMessage oddBack;
    ASSERT_TRUE(oddBack.UnmarshalDefaultBinary(Encode(odd), 0));
    // Two bytes could not even hold the list count of a data change, so getting them back equal
    // shows that the message decoder did not interpret them.
    EXPECT_EQ(oddBack.NotificationData, odd.NotificationData);
}

}  // namespace
}  // namespace velmora::tns
