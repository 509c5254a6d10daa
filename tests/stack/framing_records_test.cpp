// The connection-protocol records: their wire forms, texts, and the negotiation of the
// transport limits.
#include <gtest/gtest.h>

#include "stack/ui/connection.h"
#include "stack/ui/message.h"
#include "types/checks.h"

namespace velmora::ui {
namespace {

using checks::Bytes;
using checks::Cat;
using checks::Hex;

Bytes RecordAscii(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kTooLarge =
    "(BadTcpMessageTooLarge) The size of the message chunk specified in the header is too large.";

// The values keep this order on the wire, as five uint32. Returning the base type lets the record
// also be put under a type word it does not belong to, as the assertion test does.
std::shared_ptr<opc::UA> Ack(uint32_t v, uint32_t r, uint32_t s, uint32_t m, uint32_t c) {
    return std::make_shared<Acknowledge>(v, r, s, m, c);
}

// Each connection message through the message record: its size, its exact bytes, the
// trace line of the decoded message, and the same bytes again from what was decoded.
TEST(ConnectionRecords, WireFormsAndTraceLines) {
    auto hello = std::make_shared<Hello>();
    hello->Acknowledge = Acknowledge(0, 65536, 65536, 0, 0);
    hello->EndpointUrl = "opc.tcp://h:1";
    auto reverse = std::make_shared<ReverseHello>();
    reverse->ServerUri = "urn:a";
    reverse->EndpointUrl = "opc.tcp://b";
    struct Case {
        const char* name;
        std::shared_ptr<MSG> msg;
        Bytes wire;
        std::string line;
    } cases[] = {
        {"acknowledge", MSG::Connection(message_type::Acknowledge, Ack(0, 65536, 65536, 0, 0)),
         Hex("41434B46 1C000000 00000000 00000100 00000100 00000000 00000000"),
         "ACKF   28 0 0:0 ACK{0 65536 65536 0 0}"},
        {"acknowledge with every limit", MSG::Connection(message_type::Acknowledge, Ack(1, 2, 3, 4, 0xFFFFFFFF)),
         Hex("41434B46 1C000000 01000000 02000000 03000000 04000000 FFFFFFFF"),
         "ACKF   28 0 0:0 ACK{1 2 3 4 4294967295}"},
        {"hello", MSG::Connection(message_type::Hello, hello),
         Cat({Hex("48454C46 2D000000 00000000 00000100 00000100 00000000 00000000 0D000000"),
              RecordAscii("opc.tcp://h:1")}),
         "HELF   45 0 0:0 ACK{0 65536 65536 0 0} opc.tcp://h:1"},
        {"error with reason",
         MSG::Connection(message_type::Error, std::make_shared<Error>(status_code::BadTcpMessageTooLarge, "x")),
         Cat({Hex("45525246 11000000 00008080 01000000"), RecordAscii("x")}), "ERRF   17 0 0:0 " + kTooLarge + " Reason: x"},
        {"error without reason",
         MSG::Connection(message_type::Error, std::make_shared<Error>(status_code::BadTcpMessageTooLarge, std::nullopt)),
         Hex("45525246 10000000 00008080 FFFFFFFF"), "ERRF   16 0 0:0 " + kTooLarge},
        {"reverse hello", MSG::Connection(message_type::ReverseHello, reverse),
         Cat({Hex("52484546 20000000 05000000"), RecordAscii("urn:a"), Hex("0B000000"), RecordAscii("opc.tcp://b")}),
         "RHEF   32 0 0:0 REVERSE HELLO urn:a opc.tcp://b"},
    };
    for (const auto& c : cases) {
        // Nothing in the test sets a size, so MSG::Connection must have computed it from the body.
        // The hello is 8 + 20 + 4 + 13 = 45 bytes, and an error with a null reason is 8 + 4 + 4 =
        // 16.
        EXPECT_EQ(c.msg->MessageSize(), c.wire.size()) << c.name;
        Bytes got = checks::Encode(*c.msg);
        EXPECT_EQ(got, c.wire) << c.name;
        MSG back;
        auto r = back.UnmarshalDefaultBinary(c.wire, 0);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.wire.size()) << c.name;
        EXPECT_EQ(MessageString(back), c.line) << c.name;
        // This keeps a null reason apart from an empty one: if decoding turned FFFFFFFF into an
        // empty string, the length would come back as 00000000, while the trace line would look
        // the same.
        EXPECT_EQ(checks::Encode(back), c.wire) << c.name;
    }
}

TEST(ConnectionRecords, ErrorReasonIsCutToFourKilobytesOnEncodingOnly) {
    Error e(status_code::BadTcpMessageTooLarge, std::string(5000, 'r'));
    // The size has to apply the same cut as the encoder, or the message header would announce
    // bytes that are not sent: 4 for the status, 4 for the length and 4096 of the 5000 characters.
    EXPECT_EQ(e.SizeDefaultBinary(), 4104u);
    Bytes b = checks::Encode(e);
    ASSERT_EQ(b.size(), 4104u);
    // The length on the wire is that of the cut reason, 0x1000 or 4096.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Hex("00008080 00100000"));
    EXPECT_EQ(e.Reason->size(), 5000u) << "encoding must not cut the record's own reason";

    // A peer's longer reason is read whole.
    Bytes wire = Cat({Hex("00008080 88130000"), Bytes(5000, 'q')});
    Error d;
    auto r = d.UnmarshalDefaultBinary(wire, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, wire.size());
    ASSERT_TRUE(d.Reason.has_value());
    EXPECT_EQ(d.Reason->size(), 5000u);
}

TEST(ConnectionRecords, Texts) {
    Hello h;
    h.Acknowledge = Acknowledge(0, 65536, 65536, 0, 0);
    h.EndpointUrl = "";
    // The separating space is printed even when the URL is empty.
    EXPECT_EQ(h.String(), "ACK{0 65536 65536 0 0} ");

    // An empty reason prints like a missing one, with no "Reason:" part.
    Error plain(status_code::BadTcpMessageTooLarge, "");
    EXPECT_EQ(plain.String(), kTooLarge);
    Error reasoned(status_code::BadTcpMessageTooLarge, "x");
    // Inside this namespace the plain name Error is the wire record, so the general error type
    // needs its qualifier.
    velmora::Error asError = reasoned.ToError();
    EXPECT_EQ(asError.Message(), kTooLarge + " Reason: x");
    EXPECT_EQ(asError.AsStatus(), 0x80800000u) << "the record as an error keeps its status code";
}

TEST(ConnectionRecords, CodecsFailWithTheScalarCodecsWords) {
    // Ten bytes take two of the five uint32 values, and the third one fails at offset 8. Its error
    // comes through with no prefix from the acknowledge.
    Bytes small(10);
    auto r = Acknowledge(0, 1, 2, 3, 4).MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "uint32 marshal default binary: short buffer");
    EXPECT_TRUE(r.error().Is(ShortBuffer()));

    // A hello whose URL runs past the bytes: the limits before it stay decoded.
    Bytes wire = Cat({Hex("00000000 00000100 00000100 00000000 00000000 10000000"), RecordAscii("short")});
    // The URL announces 0x10 = 16 characters and 5 follow. The 20 bytes of limits ahead of it are
    // complete, so they are stored before the failure.
    Hello h;
    auto d = h.UnmarshalDefaultBinary(wire, 0);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().Is(ShortBuffer())) << d.error().Message();
    // Finding the text at position 0 makes this a prefix check; the wording after it is left open.
    EXPECT_EQ(d.error().Message().rfind("string: ", 0), 0u) << d.error().Message();
    EXPECT_EQ(h.Acknowledge, Acknowledge(0, 65536, 65536, 0, 0));
}

TEST(AcceptAcknowledge, NegotiatesInCheckOrder) {
    // The buffer sizes are matched crosswise: our receive buffer is bounded by the client's send
    // buffer, and our send buffer by its receive buffer. For a client with 8192 and 1000000 the
    // result is 147456 for receiving and 8192 for sending. The version is the lower of the two,
    // while the last two limits are taken from the client, so the 4194240 and 65535 here do not
    // show up in any result.
    const Acknowledge local(0, 147456, 147456, 4194240, 65535);
    struct Case {
        const char* name;
        Acknowledge local, remote;
        std::optional<Acknowledge> want;
        std::string error;
    } cases[] = {
        {"usual client", local, {0, 65536, 65536, 0, 0}, Acknowledge(0, 65536, 65536, 0, 0), ""},
        {"client limits pass through", local, {0, 8192, 1000000, 16777216, 4096},
         Acknowledge(0, 147456, 8192, 16777216, 4096), ""},
        {"newer client gets our version", local, {1, 65536, 65536, 0, 0}, Acknowledge(0, 65536, 65536, 0, 0), ""},
        {"older client", {1, 147456, 147456, 0, 0}, {0, 65536, 65536, 0, 0}, Acknowledge(0, 65536, 65536, 0, 0), ""},
        {"receive buffer checked first", local, {0, 8191, 100, 0, 0}, std::nullopt,
         "accept acknowledge: invalid ReceiveBufferSize"},
        {"send buffer too small", local, {0, 8192, 8191, 0, 0}, std::nullopt,
         "accept acknowledge: invalid SendBufferSize"},
        {"smallest buffers", local, {0, 8192, 8192, 0, 0}, Acknowledge(0, 8192, 8192, 0, 0), ""},
        {"newer client with small buffers", local, {5, 1, 1, 0, 0}, std::nullopt,
         "accept acknowledge: invalid ReceiveBufferSize"},
    };
    for (const auto& c : cases) {
        auto got = AcceptAcknowledge(c.local, c.remote);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
            // The text prints all five values, so one comparison covers the whole record and a
            // failure shows both sides.
            EXPECT_EQ(got->String(), c.want->String()) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name << ": " << got->String();
            EXPECT_EQ(got.error().Message(), c.error) << c.name;
            // The refusal reaches the peer as an ERR, which needs a status of the table.
            EXPECT_EQ(got.error().AsStatus(), 0x80AC0000u) << c.name;
        }
    }
}

TEST(AssertConnectionMessages, TakeTheExpectedBodyOrThePeersError) {
    auto hel = MSG::Connection(message_type::Hello, std::make_shared<Hello>());
    auto err = MSG::Connection(message_type::Error, std::make_shared<Error>(status_code::BadTcpMessageTooLarge, "x"));
    auto ack = MSG::Connection(message_type::Acknowledge, Ack(0, 8192, 8192, 0, 0));
    auto rhe = MSG::Connection(message_type::ReverseHello, std::make_shared<ReverseHello>());
    // This message and the next pair a type word with a body of another kind, to show that neither
    // the word nor the body is enough alone.
    auto errWithAck = MSG::Connection(message_type::Error, Ack(0, 8192, 8192, 0, 0));
    auto helWithAck = MSG::Connection(message_type::Hello, Ack(0, 8192, 8192, 0, 0));
    MSG msgf(message_type::Final, 0, 1, std::make_shared<SymmetricSecurityHeader>(), 1, 1, "", nullptr);
    struct Case {
        const char* name;
        // The table holds references, so the messages above must stay alive until the loop is
        // done.
        const Message& m;
        bool record, error, matched;
    } hello[] = {
        {"hello", *hel, true, false, true},
        {"error", *err, false, true, true},
        {"error word, other body", *errWithAck, false, false, false},
        {"hello word, other body", *helWithAck, false, false, false},
        {"final chunk", msgf, false, false, false},
        {"acknowledge", *ack, false, false, false},
    };
    for (const auto& c : hello) {
        auto got = AssertHello(c.m);
        EXPECT_EQ(got.Record.has_value(), c.record) << c.name;
        EXPECT_EQ(got.Err.has_value(), c.error) << c.name;
        // Matched is true for the expected record and for the peer's error alike, so a caller has
        // to look at Err before it uses Record. When it is false, both are empty.
        EXPECT_EQ(got.Matched, c.matched) << c.name;
    }
    EXPECT_EQ(AssertHello(*err).Err->Reason, "x");
    // The other two functions follow the same rule, each with its own type word and record.
    EXPECT_EQ(AssertAcknowledge(*ack).Record->ReceiveBufferSize, 8192u);
    EXPECT_FALSE(AssertAcknowledge(*hel).Matched);
    EXPECT_TRUE(AssertAcknowledge(*err).Err.has_value());
    EXPECT_TRUE(ReverseHelloMessage(*rhe).Record.has_value());
    EXPECT_FALSE(ReverseHelloMessage(*ack).Matched);
}

}  // namespace
}  // namespace velmora::ui
