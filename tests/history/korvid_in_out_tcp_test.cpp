/*
 * Drives the request-and-answer stream over loopback sockets against a peer that plays a fixed
 * script of expected and sent bytes. Init dials and runs the hello; then requests go out through
 * Exchange, or through Write followed by Answer, and the decoded body or error is checked. The
 * common thread is when a stream may be kept: an answer read whole, even an error answer, leaves
 * it usable, while a broken, late, overlong or surplus one shuts it until a new Init. A peer takes
 * one script per connection, and its own complaints are collected through ExpectScriptKept.
 */
#include "history/korvid_connector/korvid_in_out_tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "hex.h"
#include "history/korvid_connector/codes.h"
#include "scripted_peer.h"

namespace velmora::korvid_connector {
namespace {

using namespace std::chrono_literals;
using history_test::Bytes;
using history_test::Hex;
using history_test::PeakKiB;
using history_test::Script;
using history_test::ScriptedPeer;
using history_test::ToHex;
namespace hp = history_test;

// The client sends the single byte fe; the answer is code 00, the length 00000001 and one body
// byte, 03, which the stream takes as its version.
const Script kHello = {hp::Expect(Hex("fe")), hp::Send(Hex("00 00000001 03"))};

// The newest-row request of series 2 in base 1, and its bytes on the wire.
flow_buf::FlowBufT LastValue(int64_t base = 1) {
    // 16 is the body's size, two 8-byte integers; base goes first, then the series. LastValueBytes
    // spells out the same order.
    flow_buf::FlowBufT f = flow_buf::NewFlow(DataGetLastValue, 16);
    f.AddInt(base);
    f.AddInt(2);
    return f;
}
// Written out by hand instead of packed, so the encoding itself is under test: command byte 21,
// length 00000010 (16), then base and series as 8-byte big-endian numbers. The text must match the
// number given to LastValue, as 9 goes with "0000000000000009".
Bytes LastValueBytes(const char* base = "0000000000000001") {
    return Hex(std::string("21 00000010 ") + base + " 0000000000000002");
}

void ExpectScriptKept(ScriptedPeer& peer, const std::string& name) {
    // Call this after the client's side has closed or been given up, since a script that ends in
    // AwaitClose waits for that.
    for (const auto& p : peer.Finish()) ADD_FAILURE() << name << ": peer: " << p;
}

// A stream that has been given up fails every later write as a closed connection, so
// bytes still on their way can never be read as another request's answer.
void ExpectGivenUp(KorvidInOutTCP& s, const std::string& name) {
    // This tells something only where the flag was set to true earlier, since a hello leaves it
    // false by itself.
    EXPECT_FALSE(s.IsConnect.load()) << name;
    Bytes probe = Hex("04");
    auto w = s.Write(probe);
    ASSERT_FALSE(w.has_value()) << name << ": the stream still takes requests";
    EXPECT_TRUE(w.error().Is(tcp::Closed())) << name << ": " << w.error().Message();
}

TEST(KorvidInOutTCP, NothingWorksBeforeInit) {
    KorvidInOutTCP s;
    Bytes b = Hex("04");
    auto w = s.Write(b);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), "connection not found");
    auto r = s.Read(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "connection not found");
    flow_buf::FlowBufT req = LastValue();
    auto x = s.Exchange(req, AnswerTest::NonZero, true);
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().Message(), "connection not found");
    EXPECT_TRUE(s.Close().Ok()) << "closing without a socket is success";
}

TEST(KorvidInOutTCP, Hello) {
    struct Case {
        const char* name;
        Script answer;          // after the peer read the hello byte
        const char* err;        // nullptr: success
        int64_t version = 0;
    } cases[] = {
        {"version 3", {hp::Send(Hex("00 00000001 03"))}, nullptr, 3},
        {"any code but 1 is success", {hp::Send(Hex("07 00000002 0509"))}, nullptr, 5},
        {"refused with the server's text", {hp::Send(Hex("01 00000005 00000001 78"))}, "x"},
        {"error body too short for a text: empty message", {hp::Send(Hex("01 00000002 0000"))}, ""},
        {"empty body", {hp::Send(Hex("00 00000000"))}, "empty protocol version answer"},
        {"end of stream instead of an answer", {hp::Close()}, "EOF"},
    };
    // The version is the first body byte: 07 00000002 0509 has code 7, length 2 and gives 5. A
    // refusal's body is a 4-byte text length and the text, so 00000001 78 gives "x", while a body
    // of two bytes cannot hold that length and gives an empty text.
    for (auto& c : cases) {
        ScriptedPeer peer({hp::Then(hp::Then({hp::Expect(Hex("fe"))}, c.answer), {hp::AwaitClose()})});
        KorvidInOutTCP s;
        s.SetTimeout(2s);
        Error e = s.Init("127.0.0.1", peer.Port());
        if (c.err) {
            EXPECT_FALSE(e.Ok()) << c.name;
            EXPECT_EQ(e.Message(), c.err) << c.name;
        } else {
            EXPECT_TRUE(e.Ok()) << c.name << ": " << e.Message();
            EXPECT_EQ(s.Version(), c.version) << c.name;
        }
        EXPECT_FALSE(s.IsConnect.load()) << c.name << ": the hello never marks the stream connected";
        EXPECT_TRUE(s.Close().Ok()) << c.name;
        ExpectScriptKept(peer, c.name);
    }
}

TEST(KorvidInOutTCP, InitRefusesABadPortAndAFailedDial) {
    KorvidInOutTCP s;
    EXPECT_EQ(s.Init("127.0.0.1", "http").Message(), "address http: invalid port");
    EXPECT_EQ(s.Init("127.0.0.1", "70000").Message(), "address 70000: invalid port");
    // A port nobody listens on: bind one, note it, close it.
    auto l = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    std::string port = std::to_string(l->Port());
    ASSERT_TRUE(l->Close().Ok());
    s.SetTimeout(2s);
    Error e = s.Init("127.0.0.1", port);
    EXPECT_FALSE(e.Ok());
    // Only the start is compared: what follows the last colon is the system's own reason.
    EXPECT_EQ(e.Message().rfind("dial tcp 127.0.0.1:" + port + ": ", 0), 0u) << e.Message();
}

// One exchange after a good hello, on a stream marked connected as a login would leave it.
struct Exchanged {
    std::expected<std::vector<uint8_t>, Error> result;
    // Covers Exchange alone; the dial and the hello are over before the clock starts, so it can be
    // compared with the time-out.
    std::chrono::steady_clock::duration took;
};

// The peer's first script must be kHello followed by Expect(LastValueBytes()), because this always
// sends the request for base 1.
Exchanged RunExchange(KorvidInOutTCP& s, ScriptedPeer& peer, std::chrono::milliseconds timeout,
                      AnswerTest test = AnswerTest::NonZero, bool withBody = true) {
    s.SetTimeout(timeout);
    Error e = s.Init("127.0.0.1", peer.Port());
    EXPECT_TRUE(e.Ok()) << e.Message();
    // The hello leaves the flag false, so without this a later check that a failure cleared it
    // would prove nothing.
    s.IsConnect.store(true);
    flow_buf::FlowBufT req = LastValue();
    auto start = std::chrono::steady_clock::now();
    auto r = s.Exchange(req, test, withBody);
    return {std::move(r), std::chrono::steady_clock::now() - start};
}

TEST(KorvidInOutTCP, ExchangeAnswers) {
    struct Case {
        const char* name;
        AnswerTest test;
        // False means the answer is the lone code byte, with neither length nor body after it.
        bool withBody;
        Script answer;     // after the request
        const char* body;  // nullptr: an error is expected
        const char* err = nullptr;
    } cases[] = {
        {"success with a body", AnswerTest::NonZero, true, {hp::Send(Hex("00 00000003 aabbcc"))}, "aabbcc"},
        {"success without a body", AnswerTest::NonZero, false, {hp::Send(Hex("00"))}, ""},
        {"success with an empty body", AnswerTest::NonZero, true, {hp::Send(Hex("00 00000000"))}, ""},
        {"server error under the non-zero test", AnswerTest::NonZero, true,
         {hp::Send(Hex("02 00000007 00000003 626164"))}, nullptr, "bad"},
        {"code 2 is success under the code-1 test", AnswerTest::CodeOne, true, {hp::Send(Hex("02 00000001 07"))}, "07"},
        {"code 1 under the code-1 test", AnswerTest::CodeOne, true,
         {hp::Send(Hex("01 00000006 00000002 6e6f"))}, nullptr, "no"},
        {"error body shorter than a text length", AnswerTest::NonZero, true, {hp::Send(Hex("01 00000003 000000"))},
         nullptr, ""},
    };
    // In the error cases the length covers the text's own length field: 02 00000007 00000003
    // 626164 has 4 + 3 = 7 body bytes and the text "bad". Code 2 fails under NonZero but is
    // success under CodeOne; code 1 fails under both.
    for (auto& c : cases) {
        // The stream stays usable after each of these: a second exchange follows on it.
        Script script = hp::Then(kHello, {hp::Expect(LastValueBytes())});
        script = hp::Then(script, c.answer);
        script = hp::Then(script, {hp::Expect(LastValueBytes()), hp::Send(Hex("00 00000001 01")), hp::AwaitClose()});
        ScriptedPeer peer({script});
        KorvidInOutTCP s;
        auto x = RunExchange(s, peer, 2s, c.test, c.withBody);
        if (c.body) {
            ASSERT_TRUE(x.result.has_value()) << c.name << ": " << x.result.error().Message();
            EXPECT_EQ(ToHex(*x.result), ToHex(Hex(c.body))) << c.name;
        } else {
            ASSERT_FALSE(x.result.has_value()) << c.name;
            EXPECT_FALSE(x.result.error().Ok()) << c.name;
            EXPECT_EQ(x.result.error().Message(), c.err) << c.name;
        }
        EXPECT_TRUE(s.IsConnect.load()) << c.name << ": a whole answer keeps the stream";
        flow_buf::FlowBufT again = LastValue();
        // This works only if the first exchange consumed exactly its own answer: a byte left over
        // or read too far would put this one out of step.
        auto y = s.Exchange(again, AnswerTest::NonZero, true);
        ASSERT_TRUE(y.has_value()) << c.name << ": " << y.error().Message();
        EXPECT_EQ(ToHex(*y), "01") << c.name;
        EXPECT_TRUE(s.Close().Ok()) << c.name;
        ExpectScriptKept(peer, c.name);
    }
}

TEST(KorvidInOutTCP, BrokenAnswersGiveTheStreamUp) {
    struct Case {
        const char* name;
        Script answer;  // after the request; the peer then waits for the client's close
        std::chrono::milliseconds timeout;
        const char* err;              // the whole text, or with `prefix` its start
        bool prefix = false;
        const Error* is = nullptr;    // a sentinel the error must carry
        bool timesOut = false;
    } cases[] = {
        {"end of stream right after the request", {hp::Close()}, 2s, "EOF", false, &tcp::EndOfFile()},
        {"end of stream inside the length", {hp::Send(Hex("00 0000")), hp::Close()}, 2s, "error read len packet EOF",
         false, &tcp::EndOfFile()},
        {"end of stream inside the body", {hp::Send(Hex("00 00000010 0102")), hp::Close()}, 2s, "EOF", false,
         &tcp::EndOfFile()},
        {"end of stream inside an error body", {hp::Send(Hex("01 00000010 0000")), hp::Close()}, 2s, "EOF", false,
         &tcp::EndOfFile()},
        {"length 2^31", {hp::Send(Hex("00 80000000 41"))}, 2s, "error read len packet: length 2147483648 out of range"},
        {"length 2^32-1 of an error body", {hp::Send(Hex("01 ffffffff"))}, 2s,
         "error read len packet: length 4294967295 out of range"},
        {"silence instead of the code", {}, 200ms, "read tcp 127.0.0.1:", true, &tcp::Timeout(), true},
        {"silence inside the length", {hp::Send(Hex("00 00"))}, 200ms, "error read len packet read tcp 127.0.0.1:",
         true, &tcp::Timeout(), true},
        {"silence inside the body", {hp::Send(Hex("00 00000100 01"))}, 200ms, "Read error - read tcp 127.0.0.1:", true,
         nullptr, true},
    };
    // The scripts break off at different places: before the code, inside the 4-byte length, inside
    // the body. For example 00 00000010 0102 announces 16 bytes and sends 2. A length of 80000000
    // is 2147483648, one past the largest signed 32-bit number, and is refused for its value, not
    // for missing bytes.
    for (auto& c : cases) {
        ScriptedPeer peer({hp::Then(hp::Then(kHello, {hp::Expect(LastValueBytes())}), hp::Then(c.answer, {hp::AwaitClose()}))});
        KorvidInOutTCP s;
        auto x = RunExchange(s, peer, c.timeout);
        ASSERT_FALSE(x.result.has_value()) << c.name;
        const Error& e = x.result.error();
        // Time-out texts go on with the peer's port, which changes from run to run, so only their
        // start is compared.
        if (c.prefix) {
            EXPECT_EQ(e.Message().rfind(c.err, 0), 0u) << c.name << ": " << e.Message();
        } else {
            EXPECT_EQ(e.Message(), c.err) << c.name;
        }
        if (c.is) {
            EXPECT_TRUE(e.Is(*c.is)) << c.name << ": " << e.Message();
        }
        if (c.timesOut) {
            EXPECT_GE(x.took, c.timeout) << c.name;
            EXPECT_LT(x.took, c.timeout + 2s) << c.name;
        }
        // The write probe shows the stream was shut down by the failure itself, before
        // the stream's own Close below.
        ExpectGivenUp(s, c.name);
        ExpectScriptKept(peer, c.name);
        EXPECT_TRUE(s.Close().Ok()) << c.name << ": closing a given-up stream is no failure";
    }
}

TEST(KorvidInOutTCP, ReadErrorTextEndsInANewline) {
    ScriptedPeer peer({hp::Then(kHello, {hp::Expect(LastValueBytes()), hp::Send(Hex("00 00000008 01")), hp::AwaitClose()})});
    KorvidInOutTCP s;
    // The answer announces 8 body bytes and sends one, so the time-out strikes inside the body,
    // the place where the text starts with "Read error - ".
    auto x = RunExchange(s, peer, 150ms);
    ASSERT_FALSE(x.result.has_value());
    std::string m = x.result.error().Message();
    EXPECT_EQ(m.rfind("Read error - ", 0), 0u) << m;
    EXPECT_NE(m.find("i/o timeout\n"), std::string::npos) << m;
    EXPECT_EQ(m.back(), '\n');
    ExpectGivenUp(s, "read error");
    ExpectScriptKept(peer, "read error");
}

TEST(KorvidInOutTCP, LargeBodyIsAskedForInPiecesOfAtMost1024) {
    Bytes body(2500);
    // The cast keeps the low eight bits, so 36 gives 252 and 37 gives 259 - 256 = 3; a body filled
    // with one value could hide bytes out of order.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    Bytes answer = hp::Hex("00 000009c4");
    answer.insert(answer.end(), body.begin(), body.end());
    ScriptedPeer peer({hp::Then(kHello, {hp::Expect(LastValueBytes()), hp::Send(answer), hp::AwaitClose()})});
    KorvidInOutTCP s;
    s.SetTimeout(2s);
    ASSERT_TRUE(s.Init("127.0.0.1", peer.Port()).Ok());
    // Taken after Init, so the reads of the hello are not counted. The 2500 bytes then need at
    // least 1024 + 1024 + 452, three asks, and the code and the length one each, which makes 5;
    // the socket may deliver less than was asked for, so there can be more.
    size_t asksBefore = s.Reader().Asks();
    flow_buf::FlowBufT req = LastValue();
    auto r = s.Exchange(req, AnswerTest::NonZero, true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, body);
    // The code, the length, and at least three pieces of the body.
    EXPECT_GE(s.Reader().Asks() - asksBefore, 5u);
    EXPECT_LE(s.Reader().LargestAsk(), 1024u);
    EXPECT_EQ(s.Reader().Buffered(), 0u);
    EXPECT_TRUE(s.Close().Ok());
    ExpectScriptKept(peer, "large body");
}

TEST(KorvidInOutTCP, DribbledAnswerArrivesWholeDespiteTakingLongerThanTheTimeout) {
    // 24 body bytes (18 in hexadecimal) after 5 bytes of code and length make 29. Sent in pieces
    // with 20 ms between them, the answer outlasts 300 ms although no single wait comes near it,
    // so the time-out has to limit each wait and not the whole answer.
    const auto timeout = 300ms, gap = 20ms;
    Bytes answer = Hex("00 00000018 000102030405060708090a0b0c0d0e0f1011121314151617");
    ScriptedPeer peer({hp::Then(hp::Then(kHello, {hp::Expect(LastValueBytes())}),
                                hp::Then(hp::Dribble(answer, gap), {hp::AwaitClose()}))});
    KorvidInOutTCP s;
    auto x = RunExchange(s, peer, timeout);
    ASSERT_TRUE(x.result.has_value()) << x.result.error().Message();
    EXPECT_EQ(ToHex(*x.result), ToHex(Bytes(answer.begin() + 5, answer.end())));
    EXPECT_GT(x.took, timeout) << "the whole answer must outlast one time-out for this test to mean anything";
    EXPECT_TRUE(s.IsConnect.load());
    EXPECT_TRUE(s.Close().Ok());
    ExpectScriptKept(peer, "dribble");
}

TEST(KorvidInOutTCP, LateAnswerIsNeverTakenForTheNextOne) {
    const auto timeout = 200ms;
    // The first connection answers only after the time-out, with a row the next request
    // must not receive; the second connection, after a new Init, answers properly.
    ScriptedPeer peer({
        hp::Then(kHello, {hp::Expect(LastValueBytes()), hp::Pause(timeout + 150ms), hp::Send(Hex("00 00000001 aa")),
                          hp::AwaitClose()}),
        hp::Then(kHello, {hp::Expect(LastValueBytes("0000000000000009")), hp::Send(Hex("00 00000001 bb")),
                          hp::AwaitClose()}),
    });
    KorvidInOutTCP s;
    // The client gives up after 200 ms while the peer holds its answer aa for 350 ms, so that
    // answer is sent to a stream that is already shut.
    auto x = RunExchange(s, peer, timeout);
    ASSERT_FALSE(x.result.has_value());
    EXPECT_TRUE(x.result.error().Is(tcp::Timeout())) << x.result.error().Message();

    flow_buf::FlowBufT next = LastValue(9);
    auto y = s.Exchange(next, AnswerTest::NonZero, true);
    ASSERT_FALSE(y.has_value()) << "got " << ToHex(*y) << " on a stream that timed out";
    EXPECT_TRUE(y.error().Is(tcp::Closed())) << y.error().Message();

    // The same object dials again, and the peer serves its second script. A new Init is what makes
    // a given-up stream usable.
    ASSERT_TRUE(s.Init("127.0.0.1", peer.Port()).Ok());
    flow_buf::FlowBufT retry = LastValue(9);
    auto z = s.Exchange(retry, AnswerTest::NonZero, true);
    ASSERT_TRUE(z.has_value()) << z.error().Message();
    EXPECT_EQ(ToHex(*z), "bb");
    EXPECT_TRUE(s.Close().Ok());
    ExpectScriptKept(peer, "late answer");
}

TEST(KorvidInOutTCP, FailedWriteGivesTheStreamUp) {
    // The peer is gone after the hello; loopback answers the next segments with a reset,
    // so one of a few writes fails.
    ScriptedPeer peer({hp::Then(kHello, {hp::Close()})});
    KorvidInOutTCP s;
    s.SetTimeout(2s);
    ASSERT_TRUE(s.Init("127.0.0.1", peer.Port()).Ok());
    // Finishing the peer first makes sure that its end is closed before the writes start.
    ExpectScriptKept(peer, "failed write");
    s.IsConnect.store(true);
    Bytes req = LastValueBytes();
    std::optional<Error> failure;
    // The first writes may succeed, because the kernel accepts bytes before the reset has come
    // back; 1000 tries bound the loop.
    for (int i = 0; i < 1000 && !failure; ++i) {
        auto w = s.Write(req);
        if (!w) failure = w.error();
    }
    ASSERT_TRUE(failure.has_value()) << "writes to a closed peer kept succeeding";
    EXPECT_FALSE(failure->Is(tcp::Closed())) << "the first failure is the peer's, not ours: " << failure->Message();
    ExpectGivenUp(s, "failed write");
    EXPECT_TRUE(s.Close().Ok());
}

TEST(KorvidInOutTCP, FalseLengthCostsOnlyTheBytesSent) {
    // The largest length any answer may announce.
    ScriptedPeer peer({hp::Then(kHello, {hp::Expect(LastValueBytes()), hp::Send(Hex("00 04000000 0102030405")),
                                         hp::Close()})});
    KorvidInOutTCP s;
    // The announced 04000000 is 67108864 bytes, 64 MiB, equal to MostBody, so the length is
    // accepted and only the five bytes sent may cost memory. The peak never falls, so the
    // difference is how far this exchange raised it.
    long before = PeakKiB();
    auto x = RunExchange(s, peer, 2s);
    long grown = PeakKiB() - before;
    ASSERT_FALSE(x.result.has_value());
    EXPECT_EQ(x.result.error().Message(), "EOF");
    EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB for a 5-byte body";
    ExpectGivenUp(s, "false length");
    ExpectScriptKept(peer, "false length");
}

// A length past what the answer can hold gives the stream up as soon as it is read, while
// the peer stays silent: nothing waits for the body it announces. The bound itself reads.
TEST(KorvidInOutTCP, LengthsPastTheAnswersBoundAreRefusedAtOnce) {
    struct Case {
        const char* name;
        const char* answer;  // hex, after the request; then the peer falls silent
        // The bound passed to Answer for a success body. It does not govern an error text, which
        // has its own limit: the error case passes 20 and is still measured against 65536.
        uint32_t most;
        const char* err;  // nullptr: the body is read
    } cases[] = {
        {"one past the bound", "00 00000015", 20, "error read len packet: length 21 past the 20 bytes its answer can hold"},
        {"0x7ffffff0 past any answer", "00 7ffffff0", KorvidInOutTCP::MostBody,
         "error read len packet: length 2147483632 past the 67108864 bytes its answer can hold"},
        {"0xffffffff", "00 ffffffff", KorvidInOutTCP::MostBody, "error read len packet: length 4294967295 out of range"},
        {"an error text past a message's bound", "01 00010001", 20,
         "error read len packet: length 65537 past the 65536 bytes its answer can hold"},
        {"the bound itself", "00 00000002 abcd", 2, nullptr},
    };
    // Hexadecimal 15 is 21, one past 20, and 00010001 is 65537, one past 65536. 7ffffff0 still
    // fits a signed 32-bit number and so meets the bound, while ffffffff is turned down as out of
    // range.
    for (const auto& c : cases) {
        ScriptedPeer peer({hp::Then(kHello, {hp::Expect(LastValueBytes()), hp::Send(Hex(c.answer)), hp::AwaitClose()})});
        KorvidInOutTCP s;
        s.SetTimeout(2s);
        ASSERT_TRUE(s.Init("127.0.0.1", peer.Port()).Ok()) << c.name;
        s.IsConnect.store(true);
        flow_buf::FlowBufT req = LastValue();
        ASSERT_TRUE(s.Write(req.GetPack()).has_value()) << c.name;
        req.Free();
        const auto t0 = std::chrono::steady_clock::now();
        auto a = s.Answer(AnswerTest::NonZero, true, c.most);
        if (c.err) {
            ASSERT_FALSE(a.has_value()) << c.name;
            EXPECT_EQ(a.error().Message(), c.err) << c.name;
            // Far below the 2 s time-out, so a stream that waited for the announced body would
            // fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << c.name << ": waited for the body";
            ExpectGivenUp(s, c.name);
        } else {
            ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().Message();
            EXPECT_EQ(ToHex(*a), "ab cd") << c.name;
        }
        EXPECT_TRUE(s.Close().Ok()) << c.name;
        ExpectScriptKept(peer, c.name);
    }
}

// Nothing on the wire ties an answer to its request but their order: bytes waiting before
// a request goes out, or after its answer, fail the exchange and give the stream up; the
// request is never written behind them.
TEST(KorvidInOutTCP, BytesNobodyAskedForFailTheExchange) {
    struct Case {
        const char* name;
        Script peer;  // after the hello
        const char* err;
    } cases[] = {
        {"waiting before the request", {hp::Pause(10ms), hp::Send(Hex("00 00000014")), hp::AwaitClose()},
         "answer out of step: bytes waiting before the request"},
        {"a second answer behind the first",
         {hp::Expect(LastValueBytes()), hp::Send(Hex("00 00000002 abcd 00 00000002 abcd")), hp::AwaitClose()},
         "answer out of step: bytes waiting past the answer"},
        {"an error answer with bytes behind it",
         {hp::Expect(LastValueBytes()), hp::Send(Hex("01 00000006 00000002 6e6f ff")), hp::AwaitClose()},
         "answer out of step: bytes waiting past the answer"},
    };
    // Each surplus starts where the answer ends: 00 00000002 abcd is complete after 7 bytes, and a
    // second copy follows; 01 00000006 00000002 6e6f is complete after 11, and ff follows. In that
    // last case the out-of-step error replaces the server's text "no".
    for (const auto& c : cases) {
        ScriptedPeer peer({hp::Then(kHello, c.peer)});
        KorvidInOutTCP s;
        s.SetTimeout(2s);
        ASSERT_TRUE(s.Init("127.0.0.1", peer.Port()).Ok()) << c.name;
        s.IsConnect.store(true);
        // Whatever the peer sent has arrived before the request goes out.
        std::this_thread::sleep_for(100ms);
        flow_buf::FlowBufT req = LastValue();
        auto x = s.Exchange(req, AnswerTest::NonZero, true);
        ASSERT_FALSE(x.has_value()) << c.name;
        EXPECT_EQ(x.error().Message(), c.err) << c.name;
        EXPECT_TRUE(x.error().Is(OutOfStep())) << c.name;
        ExpectGivenUp(s, c.name);
        EXPECT_TRUE(s.Close().Ok()) << c.name;
        ExpectScriptKept(peer, c.name);
    }
}

}  // namespace
}  // namespace velmora::korvid_connector
