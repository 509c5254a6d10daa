// The accept path, handshake and request loop of one endpoint, driven over real sockets:
// the endpoint's whole chain runs on its own threads and the test speaks the wire protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "stack/channel_chain.h"
#include "stack/channel_fakes.h"
#include "stack/stage_fakes.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/uapolicy/name.h"

namespace velmora::channel_testing {
namespace {

using namespace std::chrono_literals;
using Mode = ui::MessageSecurityMode;
namespace rt = security_token_request_type;

// Waits, with a deadline, until `done` holds.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The client side of one connection: its own channel over a dialled socket.
struct Client {
    std::shared_ptr<uasc::SecureConn> ch;
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    std::string local;  // the client's own address, the key of its channel in the table

    explicit Client(uint16_t port) {
        auto c = tcp::Dial("127.0.0.1", port, 5s);
        EXPECT_TRUE(c.has_value());
        if (c) Wrap(std::move(*c));
    }
    // The side that a reverse-connecting server dialled.
    explicit Client(tcp::Conn c) { Wrap(std::move(c)); }
    void Wrap(tcp::Conn c) {
        local = c.LocalAddr();
        ch = std::make_shared<uasc::SecureConn>(
            std::make_shared<uacp::Conn>(std::move(c), ui::Acknowledge(0, 65536, 65536, 0, 0), "/"), 3600000);
        (void)ch->SetReadDeadline(tcp::After(10s));
    }
    ~Client() {
        if (ch) (void)ch->Close();
    }

    velmora::Error Write(const std::shared_ptr<ui::Message>& m) { return ui::WriteMessage(*ch, m, buf); }
    // Reads the next message; an ERR's status is kept in lastRefusal.
    std::expected<std::shared_ptr<ui::Message>, velmora::Error> Read() {
        auto m = ui::ReadFinal(buf, *ch, nullptr);
        if (m && (*m)->MessageType() == ui::message_type::Error) {
            const auto* e = dynamic_cast<const ui::Error*>((*m)->Body());
            lastRefusal = e ? e->StatusCode.Code : 1;
        }
        return m;
    }
    uint32_t lastRefusal = 0;

    velmora::Error SendHello(std::string url, ui::Acknowledge limits = ui::Acknowledge(0, 65536, 65536, 0, 0)) {
        auto h = std::make_shared<ui::Hello>();
        h->Acknowledge = limits;
        h->EndpointUrl = std::move(url);
        return Write(ui::MSG::Connection(ui::message_type::Hello, h));
    }
    // The ACK's limits, or nothing when the server answered otherwise or not at all.
    std::optional<ui::Acknowledge> Hello(std::string url,
                                         ui::Acknowledge limits = ui::Acknowledge(0, 65536, 65536, 0, 0)) {
        if (SendHello(std::move(url), limits)) return std::nullopt;
        auto m = Read();
        if (!m) return std::nullopt;
        const auto* ack = dynamic_cast<const ui::Acknowledge*>((*m)->Body());
        if ((*m)->MessageType() != ui::message_type::Acknowledge || !ack) return std::nullopt;
        ch->SetAcknowledge(ui::Acknowledge(0, 65536, 65536, 0, 0));
        return *ack;
    }
    std::shared_ptr<ui::Message> OpenRequest(Mode mode, std::optional<std::string> policy = std::nullopt) {
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestHeader.RequestHandle = 7;
        req->RequestType = rt::SecurityTokenRequestType::Issue;
        req->SecurityMode = mode;
        req->ClientNonce = opc::Bytes(32, 1);
        if (policy) {
            ui::AsymmetricSecurityHeader h = ch->AsymmetricSecurityHeader();
            h.SecurityPolicyURI = opc::Bytes(policy->begin(), policy->end());
            ch->SetAsymmetricSecurityHeader(h);
        }
        auto opn = ui::NewAsymmetric(*ch, 3, ui::message_type::Open, "i=446", req);
        opn->SetMessageSize(uint32_t(opn->SizeDefaultBinary()));
        return opn;
    }
    // Opens the channel under None; false when the reply is not an OPN response.
    bool Open() {
        if (Write(OpenRequest(Mode::None))) return false;
        auto m = Read();
        if (!m) return false;
        const auto* resp = dynamic_cast<const tns::OpenSecureChannelResponse*>((*m)->Body());
        if (!resp) return false;
        ch->SetSecurityToken(resp->SecurityToken);
        return true;
    }
    std::shared_ptr<ui::Message> Request(std::string encodingId, std::shared_ptr<opc::UA> body) {
        auto m = ui::NewSymmetric(*ch, ch->NextRequestId(), ui::message_type::Final, std::move(encodingId),
                                  std::move(body));
        m->SetMessageSize(uint32_t(m->SizeDefaultBinary()));
        return m;
    }
    std::shared_ptr<ui::Message> GetEndpoints() {
        auto req = std::make_shared<tns::GetEndpointsRequest>();
        req->RequestHeader.RequestHandle = 11;
        return Request("i=428", req);
    }
    // Whether the server ended the connection: the next read fails without a timeout,
    // after at most one ERR (see lastRefusal).
    bool EndedByServer() {
        auto m = Read();
        if (m && (*m)->MessageType() == ui::message_type::Error) m = Read();
        return !m && !m.error().Is(tcp::Timeout());
    }
};

struct AcceptPath : ::testing::Test {
    std::shared_ptr<stages_testing::FakeLogger> log = std::make_shared<stages_testing::FakeLogger>();
    std::unique_ptr<Server> server;
    uint16_t port = 0;
    std::string url;

    void Start(Options o = {}) {
        o.Logger = log;
        server = std::make_unique<Server>(std::move(o));
        port = server->Start();
        ASSERT_NE(port, 0);
        url = server->Url(port);
    }
    size_t Channels() const { return server->Ep->SecureChannels().size(); }
    // The server files a channel's token just after it sent the OPN reply.
    bool AllOpened() const {
        for (const auto& [key, ch] : server->Ep->SecureChannels())
            if (ch->SecurityToken().ChannelId == 0) return false;
        return true;
    }
    bool Logged(std::string_view part) const {
        for (const auto& l : log->Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// The Hello's host and port say where the client found the server (its host name, a port
// forward, a NAT gateway), so any are taken; the scheme and the path name the endpoint.
TEST_F(AcceptPath, HelloIsCheckedForTheEndpointsSchemeAndPathAndTheLimits) {
    Start();
    const std::string host = uanet::OsHostName().value_or("localhost");
    const std::string tail = ":" + std::to_string(port) + "/velmora";
    const ui::Acknowledge ok{0, 65536, 65536, 0, 0};
    struct Case {
        std::string name, url;
        ui::Acknowledge limits;
        bool acknowledged;
        uint32_t refusal = 0;  // the status of the ERR before the close
    } cases[] = {
        {"address", url, ok, true},
        {"host name", "opc.tcp://" + host + tail, ok, true},
        {"localhost", "opc.tcp://localhost" + tail, ok, true},
        {"a forwarded port", "opc.tcp://127.0.0.1:14840/velmora", ok, true},
        {"a gateway's name and no port", "opc.tcp://Gateway.Plant.example/velmora", ok, true},
        {"IPv6 literal", "opc.tcp://[fd00::1]:4840/velmora", ok, true},
        {"scheme in capitals", "OPC.TCP://127.0.0.1" + tail, ok, true},
        {"listening address", "opc.tcp://0.0.0.0" + tail, ok, true},
        {"path case", "opc.tcp://127.0.0.1" + tail.substr(0, tail.size() - 7) + "Velmora", ok, false, 0x80830000u},
        {"trailing slash", url + "/", ok, false, 0x80830000u},
        {"unknown path", "opc.tcp://127.0.0.1" + tail + "/other", ok, false, 0x80830000u},
        {"no path", "opc.tcp://127.0.0.1:" + std::to_string(port), ok, false, 0x80830000u},
        {"another scheme", "opc.https://127.0.0.1" + tail, ok, false, 0x80830000u},
        {"no host", "opc.tcp://" + tail, ok, false, 0x80830000u},
        {"a port past 65535", "opc.tcp://127.0.0.1:65536/velmora", ok, false, 0x80830000u},
        {"a port that is no number", "opc.tcp://127.0.0.1:x/velmora", ok, false, 0x80830000u},
        {"an unclosed IPv6 literal", "opc.tcp://[fd00::1/velmora", ok, false, 0x80830000u},
        {"an IPv6 address without brackets", "opc.tcp://fd00::1:4840/velmora", ok, false, 0x80830000u},
        {"a user part", "opc.tcp://me@127.0.0.1" + tail, ok, false, 0x80830000u},
        {"not a URL", "velmora", ok, false, 0x80830000u},
        {"past 4096 bytes", "opc.tcp://" + std::string(4096, 'h') + tail, ok, false, 0x80830000u},
        {"version 1 is answered in version 0", url, {1, 65536, 65536, 0, 0}, true},
        {"receive buffer 8191", url, {0, 8191, 65536, 0, 0}, false, 0x80AC0000u},
        {"send buffer 8191", url, {0, 65536, 8191, 0, 0}, false, 0x80AC0000u},
        {"smallest buffers", url, {0, 8192, 8192, 0, 0}, true},
    };
    for (const auto& c : cases) {
        Client cl(port);
        auto ack = cl.Hello(c.url, c.limits);
        EXPECT_EQ(ack.has_value(), c.acknowledged) << c.name;
        if (ack) {
            EXPECT_EQ(ack->ProtocolVersion, 0u) << c.name;
        }
        if (!c.acknowledged) {
            // The refusal came as the one message before the close.
            EXPECT_TRUE(cl.EndedByServer()) << c.name;
            EXPECT_EQ(cl.lastRefusal, c.refusal) << c.name;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return Channels() == 0; }));
    EXPECT_TRUE(Logged("BadTcpEndpointUrlInvalid"));
    EXPECT_TRUE(Logged("accept acknowledge: invalid ReceiveBufferSize"));
    // The refused URL is named once for the burst from this address.
    size_t named = 0;
    for (const auto& l : log->Lines())
        if (l.find("hello: endpoint URL \"") != std::string::npos) ++named;
    EXPECT_EQ(named, 1u);
    EXPECT_TRUE(Logged("hello: endpoint URL \"opc.tcp://127.0.0.1:" + std::to_string(port) + "/Velmora\" from 127.0.0.1:"))
        << "the first refused";
}

// The ACK announces what the endpoint takes; what it sends keeps within the smaller of
// those limits and the Hello's, as a client may hold it to either.
TEST_F(AcceptPath, TheAckAnnouncesTheEndpointsMessageLimitsAndTheSmallerOfBothBoundWhatIsSent) {
    Options o;
    o.Limits = ui::Acknowledge(0, 147456, 147456, 1 << 22, 64);
    Start(o);
    struct Case {
        const char* name;
        uint32_t maxMessage, maxChunks;          // the Hello's
        uint32_t sendMaxMessage, sendMaxChunks;  // what the channel then sends within
    } cases[] = {
        {"a Hello without limits", 0, 0, 1 << 22, 64},
        {"a Hello with smaller ones", 1 << 20, 16, 1 << 20, 16},
        {"a Hello with larger ones", 1 << 23, 128, 1 << 22, 64},
        {"one smaller, one larger", 1 << 23, 16, 1 << 22, 16},
    };
    for (const auto& c : cases) {
        {
            Client cl(port);
            auto ack = cl.Hello(url, ui::Acknowledge(0, 8192, 8192, c.maxMessage, c.maxChunks));
            ASSERT_TRUE(ack.has_value()) << c.name;
            EXPECT_EQ(*ack, ui::Acknowledge(0, 8192, 8192, 1 << 22, 64)) << c.name;
            ASSERT_TRUE(WaitFor([&] { return Channels() == 1; })) << c.name;
            auto channel = server->Ep->SecureChannels().begin()->second;
            EXPECT_EQ(channel->Acknowledge(), ui::Acknowledge(0, 8192, 8192, c.sendMaxMessage, c.sendMaxChunks))
                << c.name;
        }
        ASSERT_TRUE(WaitFor([&] { return Channels() == 0; })) << c.name;
    }
}

TEST_F(AcceptPath, AFirstMessageOtherThanHelloEndsTheConnectionWithAnError) {
    Start();
    Client cl(port);
    ASSERT_TRUE(cl.Write(cl.OpenRequest(Mode::None)).Ok());
    EXPECT_TRUE(cl.EndedByServer());
    EXPECT_EQ(cl.lastRefusal, 0x807E0000u);
    EXPECT_TRUE(WaitFor([&] { return Logged("BadTcpMessageTypeInvalid"); }));
}

TEST_F(AcceptPath, AMisspeltPolicyIsRefusedWithAnErrorAndTheConnectionEnds) {
    Start();
    Client cl(port);
    ASSERT_TRUE(cl.Hello(url).has_value());
    ASSERT_TRUE(cl.Write(cl.OpenRequest(Mode::SignAndEncrypt, std::string(uapolicy::Basic256Sha256URI) + "x")).Ok());
    EXPECT_TRUE(cl.EndedByServer());
    EXPECT_EQ(cl.lastRefusal, 0x80550000u);
}

TEST_F(AcceptPath, AReplayedChunkEndsTheConnection) {
    Start();
    Client cl(port);
    ASSERT_TRUE(cl.Hello(url).has_value());
    ASSERT_TRUE(cl.Open());
    ASSERT_TRUE(cl.Write(cl.GetEndpoints()).Ok());
    auto first = cl.Read();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ((*first)->TypeId(), "i=431");
    // The same sequence number once more.
    cl.ch->SetSequenceNumber(cl.ch->NextSequenceNumber() - 2);
    ASSERT_TRUE(cl.Write(cl.GetEndpoints()).Ok());
    EXPECT_TRUE(cl.EndedByServer());
    EXPECT_EQ(cl.lastRefusal, 0x80880000u);
    EXPECT_TRUE(WaitFor([&] { return Logged("BadSequenceNumberInvalid"); }));
}

TEST_F(AcceptPath, CloseSecureChannelAnswersAndEndsTheLoopWithGood) {
    std::atomic<int> closes{0};
    std::atomic<size_t> tableAtClose{99};
    Options o;
    o.OnClose = [&](const std::shared_ptr<ui::Endpoint>& e, const std::shared_ptr<ui::SecureChannel>&) {
        tableAtClose = e->SecureChannels().size();
        ++closes;
    };
    Start(o);
    Client cl(port);
    ASSERT_TRUE(cl.Hello(url).has_value());
    ASSERT_TRUE(cl.Open());
    auto req = std::make_shared<tns::CloseSecureChannelRequest>();
    req->RequestHeader.RequestHandle = 12;
    auto clo = ui::NewSymmetric(*cl.ch, cl.ch->NextRequestId(), ui::message_type::Close, "i=452", req);
    clo->SetMessageSize(uint32_t(clo->SizeDefaultBinary()));
    ASSERT_TRUE(cl.Write(clo).Ok());
    auto reply = cl.Read();
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ((*reply)->TypeId(), "i=455");
    EXPECT_TRUE(cl.EndedByServer());
    ASSERT_TRUE(WaitFor([&] { return closes.load() == 1 && Channels() == 0; }));
    // The close hook runs before the closer takes the channel out of the table.
    EXPECT_EQ(tableAtClose.load(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Logged("error logger: \x1b[32m(Good)"); }));
}

TEST_F(AcceptPath, ARefusingAcceptHookClosesTheConnectionWithoutTheCloseHook) {
    std::atomic<int> closes{0};
    Options o;
    o.OnAccept = [](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) {
        return velmora::Error::Text("not this one");
    };
    o.OnClose = [&](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) { ++closes; };
    Start(o);
    Client cl(port);
    ASSERT_TRUE(cl.SendHello(url).Ok());
    EXPECT_TRUE(cl.EndedByServer());
    EXPECT_TRUE(WaitFor([&] { return Channels() == 0 && Logged("not this one"); }));
    EXPECT_EQ(closes.load(), 0);
}

TEST_F(AcceptPath, AClientThatLeavesAtOnceUnwindsThroughTheCloseHookAndOneLogLine) {
    std::atomic<int> closes{0};
    Options o;
    o.OnClose = [&](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) { ++closes; };
    Start(o);
    {
        Client gone(port);
    }
    ASSERT_TRUE(WaitFor([&] { return closes.load() == 1 && Channels() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return log->Lines().size() == 2; }));
    const auto lines = log->Lines();
    EXPECT_EQ(lines[0], "accept opc.tcp://127.0.0.1:0/velmora");
    EXPECT_EQ(lines[1].rfind("error logger: ", 0), 0u) << lines[1];
}

TEST_F(AcceptPath, TwoClientsGetTwoEntriesAndOnlyTheOneThatLeavesGoes) {
    Start();
    Client a(port), b(port);
    ASSERT_TRUE(a.Hello(url).has_value());
    ASSERT_TRUE(b.Hello(url).has_value());
    ASSERT_TRUE(WaitFor([&] { return Channels() == 2; }));
    auto table = server->Ep->SecureChannels();
    EXPECT_TRUE(table.count(a.local) && table.count(b.local));
    (void)a.ch->Close();
    ASSERT_TRUE(WaitFor([&] { return Channels() == 1; }));
    EXPECT_EQ(server->Ep->SecureChannels().count(b.local), 1u);
    ASSERT_TRUE(b.Open());
}

TEST_F(AcceptPath, ASilentConnectionIsClosedAfterTheHelloDeadline) {
    Options o;
    o.HelloTimeout = 200ms;
    Start(o);
    const auto start = std::chrono::steady_clock::now();
    Client silent(port);
    Client talking(port);
    ASSERT_TRUE(talking.Hello(url).has_value());
    EXPECT_TRUE(silent.EndedByServer());
    EXPECT_EQ(silent.lastRefusal, 0x800A0000u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(WaitFor([&] { return Logged("i/o timeout"); }));
    // The deadline is lifted once the Hello is in: the other connection stays served.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(talking.Open());
}

// A client that stops inside its first chunk is cut at the Hello deadline, counted from
// the accept, however far the chunk got: bytes that arrive (each arrival reads the clock
// anew) neither move the deadline nor let the wait run past it.
TEST_F(AcceptPath, AClientThatStopsMidChunkIsCutAtTheHelloDeadline) {
    Options o;
    o.HelloTimeout = 300ms;
    Start(o);
    struct Case {
        const char* name;
        size_t sent;      // bytes of a 60-byte HEL chunk written before the client stops
        bool trickle;     // the bytes come one at a time, 50 ms apart, past the deadline
    } cases[] = {
        {"half a header", 4, false},
        {"the header alone", 8, false},
        {"the header and part of the body", 30, false},
        {"part of the body byte by byte", 20, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> hel(60, 0);
        std::memcpy(hel.data(), "HELF", 4);
        opc::StoreLE(hel.data() + 4, uint32_t(hel.size()));
        const auto start = std::chrono::steady_clock::now();
        Client stalled(port);
        // Writes after the cut may fail; the cut is what is measured, on this thread.
        std::jthread writer([&] {
            if (!c.trickle) {
                (void)stalled.ch->Write(std::span<const uint8_t>(hel).first(c.sent));
                return;
            }
            for (size_t i = 0; i < c.sent; ++i) {
                if (!stalled.ch->Write(std::span<const uint8_t>(hel).subspan(i, 1))) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        // The server's end of the stream: a read that ends in EOF or a reset, not our own
        // read deadline.
        uint8_t sink[256];
        std::expected<size_t, velmora::Error> r;
        do r = stalled.ch->Read(sink);
        while (r);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.error().Is(tcp::Timeout())) << c.name << ": the server never cut the connection";
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 300ms + 500ms) << c.name << ": cut late";
    }
}

TEST_F(AcceptPath, AtTheCapTheOldestConnectionWithoutAChannelGivesWay) {
    Options o;
    o.MaxConnections = 2;
    o.MaxConnectionsPerAddress = 2;
    Start(o);
    Client a(port), b(port);
    ASSERT_TRUE(WaitFor([&] { return Channels() == 2; }));
    ASSERT_TRUE(b.Hello(url).has_value());  // a Hello alone holds no slot against newcomers
    Client c(port);
    EXPECT_TRUE(a.EndedByServer()) << "the oldest idle connection was closed";
    ASSERT_TRUE(c.Hello(url).has_value());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return Channels() == 2; }));
    Client d(port);
    EXPECT_TRUE(b.EndedByServer()) << "b never opened its channel";
    ASSERT_TRUE(d.Hello(url).has_value());
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(WaitFor([&] { return AllOpened(); }));
    // Every slot holds an opened channel: a newcomer is closed at accept.
    Client over(port);
    EXPECT_TRUE(over.EndedByServer());
    EXPECT_EQ(Channels(), 2u);
    ASSERT_FALSE(c.Write(c.GetEndpoints()));
    EXPECT_TRUE(c.Read().has_value()) << "opened channels are never pushed out";
    // A place is free again once a connection has ended.
    (void)d.ch->Close();
    ASSERT_TRUE(WaitFor([&] { return Channels() == 1; }));
    Client next(port);
    EXPECT_TRUE(next.Hello(url).has_value());
}

TEST_F(AcceptPath, OneAddressHoldsAtMostItsShareOfTheSlots) {
    // The default share is a quarter of the cap: two of eight here, all from loopback.
    Options o;
    o.MaxConnections = 8;
    Start(o);
    Client a(port), b(port);
    ASSERT_TRUE(WaitFor([&] { return Channels() == 2; }));
    Client c(port);
    EXPECT_TRUE(a.EndedByServer()) << "the address's oldest idle connection gave way";
    ASSERT_TRUE(WaitFor([&] { return Channels() == 2; }));
    ASSERT_TRUE(b.Hello(url).has_value() && b.Open());
    ASSERT_TRUE(c.Hello(url).has_value() && c.Open());
    ASSERT_TRUE(WaitFor([&] { return AllOpened(); }));
    Client over(port);
    EXPECT_TRUE(over.EndedByServer()) << "both of the address's slots hold opened channels";
    EXPECT_EQ(Channels(), 2u);
}

// A connection past a limit hears which one before the close, and a burst of them makes
// one log line naming the limit and the address.
TEST_F(AcceptPath, AConnectionPastALimitGetsAnErrWithItsCodeAndOneLogLine) {
    struct Case {
        const char* name;
        size_t maxTotal, maxPerAddress;
        uint32_t status;
        const char* logged;
    } cases[] = {
        {"the server's cap", 2, 3, 0x807D0000u, "refused: the server holds its 2 connections"},
        {"the address's share", 8, 2, 0x80B70000u,
         "refused: the address holds its 2 connections (MaxConnectionsPerAddress)"},
    };
    for (const auto& c : cases) {
        Options o;
        o.MaxConnections = c.maxTotal;
        o.MaxConnectionsPerAddress = c.maxPerAddress;
        Start(o);
        Client a(port), b(port);
        ASSERT_TRUE(a.Hello(url).has_value() && a.Open()) << c.name;
        ASSERT_TRUE(b.Hello(url).has_value() && b.Open()) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Channels() == 2 && AllOpened(); })) << c.name;
        for (int i = 0; i < 3; ++i) {
            Client over(port);
            // One that said Hello first, as clients do, hears it as well.
            if (i == 1) (void)over.SendHello(url);
            EXPECT_TRUE(over.EndedByServer()) << c.name << " " << i;
            EXPECT_EQ(over.lastRefusal, c.status) << c.name << " " << i;
        }
        size_t lines = 0;
        for (const auto& l : log->Lines())
            if (l.find(c.logged) != std::string::npos && l.find("127.0.0.1") != std::string::npos) ++lines;
        EXPECT_EQ(lines, 1u) << c.name;
        EXPECT_TRUE(a.Write(a.GetEndpoints()).Ok() && a.Read().has_value()) << c.name << ": opened ones stay served";
        server.reset();
    }
}

TEST_F(AcceptPath, AFailedAcceptIsRetriedAndTheEndpointGoesOn) {
    Start();
    {
        // A first connection logs through the logger once: the sanitizers' type check of
        // that call then needs no descriptor (it opens a pipe on its first look).
        Client first(port);
        ASSERT_TRUE(first.Hello(url).has_value());
        ASSERT_TRUE(WaitFor([&] { return Logged("accept "); }));
    }
    // Its thread gone (only the endpoint's runs), nothing but the accept wants a descriptor.
    ASSERT_TRUE(WaitFor([&] { return Channels() == 0 && server->Ctx.Running() == 1; }));
    // The client's socket is made first and connected only once this process has no
    // descriptor number left, so that the server's accept fails with EMFILE and nothing
    // else in the process wants a descriptor meanwhile.
    const int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = old;
    low.rlim_cur = rlim_t(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(raw)) >= 0;) fillers.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = connect(raw, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Before the loop kept going, the endpoint thread logged the same error as its end.
    const bool sawFailure = connected == 0 && WaitFor([&] { return Logged("open files"); });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers) close(fd);
    close(raw);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(sawFailure) << "the accept never failed";
    // Descriptors are back: the endpoint still accepts and serves.
    Client next(port);
    EXPECT_TRUE(next.Hello(url).has_value());
    EXPECT_TRUE(Logged("accept: ")) << "the failure is reported as an accept error";
}

TEST_F(AcceptPath, StoppingTheEndpointEmptiesTheTableAndEndsEveryConnectionThread) {
    const size_t before = stages_testing::ProcessThreads();
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->Hello(url).has_value());
    }
    ASSERT_TRUE(clients[0]->Open());
    ASSERT_TRUE(WaitFor([&] { return Channels() == 3; }));
    EXPECT_EQ(server->Ctx.Running(), 4u);  // the endpoint thread and one per connection
    auto stopped = std::async(std::launch::async, [&] { return server->Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopped.get().Ok());
    EXPECT_EQ(Channels(), 0u);
    EXPECT_EQ(server->Ctx.Running(), 0u);
    for (auto& c : clients) EXPECT_TRUE(c->EndedByServer());
    EXPECT_TRUE(stages_testing::WaitProcessThreads(before));
    EXPECT_TRUE(Logged("endpoint: "));
}

TEST_F(AcceptPath, AListeningAddressInUseEndsTheEndpointThreadWithOneLogLine) {
    auto taken = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(taken.has_value());
    Options o;
    o.Logger = log;
    Server s(o, "127.0.0.1:" + std::to_string(taken->Port()));
    ui::Context ctx;
    auto r = s.Root->Run(ctx, {}, nullptr, nullptr, nullptr, s.App);
    EXPECT_FALSE(r.Err.Ok());
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_EQ(log->Lines()[0].rfind("endpoint: ", 0), 0u) << log->Lines()[0];
}

// The reverse-connect role: the server dials the client, announces itself with a
// ReverseHello, serves the connection and, once it has ended, sleeps and dials again.
TEST(ReverseConnect, DialsAnnouncesServesAndDialsAgainAfterItsSleeps) {
    auto clientSide = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(clientSide.has_value());
    auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:4841"}, "/velmora",
                                                   ui::NetAddr{"tcp", "127.0.0.1:" + std::to_string(clientSide->Port())},
                                                   "/client");
    ep->SetAcknowledge(ui::Acknowledge(0, 65536, 65536, 0, 0));
    auto app = std::make_shared<application::Application>();
    app->SetApplicationUri("urn:velmora:reverse");
    app->AppendEndpoints({ep});
    auto log = std::make_shared<stages_testing::FakeLogger>();
    auto clock = std::make_shared<stages_testing::FakeClock>();

    Options o;
    auto sleep = std::make_shared<service::Sleep>();
    sleep->Before = 2s;
    sleep->After = 3s;
    sleep->Clock = clock;
    auto cycleLog = std::make_shared<service::ErrorLogger>();
    cycleLog->Logger = log;
    auto dial = std::make_shared<service::DialSecureChannel>();
    dial->HelloTimeout = 5s;
    auto cycle = std::make_shared<service::Ticker>();
    cycle->Service = ui::Chain(
        {std::make_shared<service::WhileRunning>(), sleep, std::make_shared<service::ErrorIgnore>(), cycleLog, dial,
         std::make_shared<service::EndpointAddSecureChannel>(), std::make_shared<service::MakeBuffer>(),
         std::make_shared<service::SecureChannelCloser>(), std::make_shared<service::ReverseHello>(),
         std::make_shared<service::WriteMessage>(), std::make_shared<service::ReceiveMessage>(),
         NewHelloBranch(o, std::make_shared<service::ReceiveOpenSecureChannelRequest>())});
    auto root = ui::Chain({std::make_shared<service::Endpoint>(ep), cycle});

    // The server dials only when the test lets it. On the fake clock its sleeps take no
    // time, so an ungated server dials again within milliseconds of an ended connection
    // and the table is empty only that long: a test thread that missed the moment would
    // wait for an empty table while the new connection's Hello deadline ran out.
    std::mutex gateMu;
    std::condition_variable_any gateCv;
    int dialsLeft = 0;  // guarded by gateMu
    auto permitDial = [&] {
        {
            std::lock_guard lock(gateMu);
            ++dialsLeft;
        }
        gateCv.notify_all();
    };
    const std::string clientAddress = "127.0.0.1:" + std::to_string(clientSide->Port());
    ui::Context ctx;
    dial->Dial = [&](const std::string& network,
                     const std::string& address) -> std::expected<tcp::Conn, velmora::Error> {
        EXPECT_EQ(network, "tcp");
        EXPECT_EQ(address, clientAddress);
        std::unique_lock lock(gateMu);
        if (!gateCv.wait(lock, ctx.StopToken(), [&] { return dialsLeft > 0; }))
            return std::unexpected(velmora::Error::Text("test: stopped before the dial"));
        --dialsLeft;
        lock.unlock();
        return tcp::Dial("127.0.0.1", clientSide->Port(), 5s);
    };
    ctx.Go([&] { (void)root->Run(ctx, {}, nullptr, nullptr, nullptr, app); });

    for (int run = 1; run <= 2; ++run) {
        permitDial();
        auto conn = clientSide->Accept(tcp::After(10s));
        ASSERT_TRUE(conn.has_value()) << run;
        Client cl(std::move(*conn));
        auto rhe = cl.Read();
        ASSERT_TRUE(rhe.has_value()) << run;
        const auto* body = dynamic_cast<const ui::ReverseHello*>((*rhe)->Body());
        ASSERT_NE(body, nullptr) << run;
        EXPECT_EQ(body->ServerUri, "urn:velmora:reverse");
        EXPECT_EQ(body->EndpointUrl, "opc.tcp://127.0.0.1:4841/velmora");
        ASSERT_TRUE(cl.Hello(*body->EndpointUrl).has_value()) << run;
        ASSERT_TRUE(cl.Open()) << run;
        EXPECT_EQ(ep->SecureChannels().size(), 1u);
        (void)cl.ch->Close();
        // The next dial waits for the test, so the table stays empty once the closer ran.
        ASSERT_TRUE(WaitFor([&] { return ep->SecureChannels().empty(); })) << run;
    }
    // Before the first dial, then after each ended connection and before the next dial.
    const auto waits = clock->Waits();
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[1] - waits[0], 3s);
    EXPECT_EQ(waits[2] - waits[1], 2s);

    // Stopped while it waits for its next dial, the loop ends without dialling.
    ctx.RequestStop();
    (void)ep->Close();
    auto joined = std::async(std::launch::async, [&] { ctx.Join(); });
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

// A channel that reaches the table after the run was stopped (the endpoint's close may
// already have passed) is closed at once and never served.
TEST(ReverseConnect, AChannelFiledAfterTheStopIsClosedAndNotServed) {
    auto ends = channel_testing::Loopback();
    ASSERT_TRUE(ends.Accepted.Valid());
    auto ch = channel_testing::ChannelOver(std::move(ends.Accepted), ui::Acknowledge(0, 65536, 65536, 0, 0));
    auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:4841"}, "/velmora");
    stages_testing::Fake after("after");
    auto chain = ui::Chain({std::make_shared<service::EndpointAddSecureChannel>(),
                            std::shared_ptr<ui::Service>(&after, [](ui::Service*) {})});
    ui::Context ctx;
    ctx.RequestStop();
    auto r = chain->Run(ctx, {}, nullptr, ch, ep, nullptr);
    EXPECT_FALSE(r.Err.Ok());
    EXPECT_EQ(after.Runs(), 0);
    EXPECT_TRUE(ep->SecureChannels().empty());
    // The peer sees its connection end.
    Client cl(std::move(ends.Dialled));
    EXPECT_FALSE(cl.Read().has_value());
}

// One dialling stage serves every reverse-connect endpoint it is linked into: what it
// dials follows the endpoint of each run, not the first one it ran for.
TEST(ReverseConnect, TheDialFollowsTheEndpointOfEachRun) {
    service::DialSecureChannel dial;
    std::vector<std::string> dialled;
    dial.Dial = [&](const std::string& network,
                    const std::string& address) -> std::expected<tcp::Conn, velmora::Error> {
        dialled.push_back(network + " " + address);
        return std::unexpected(velmora::Error::Text("test: no dial"));
    };
    ui::Context ctx;
    for (const char* remote : {"127.0.0.1:4001", "127.0.0.1:4002"}) {
        auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:4841"}, "/velmora",
                                                       ui::NetAddr{"tcp", remote}, "/client");
        EXPECT_EQ(dial.Run(ctx, {}, nullptr, nullptr, ep, nullptr).Err.Message(), "test: no dial") << remote;
    }
    EXPECT_EQ(dialled, (std::vector<std::string>{"tcp 127.0.0.1:4001", "tcp 127.0.0.1:4002"}));
    EXPECT_EQ(dial.Network, "") << "the stage's fields stay as assembled";
    EXPECT_EQ(dial.Address, "");
}

TEST(ReverseConnect, AnRheIsAnsweredWithAHelloOfTheRunsOwnAndTheAckIsTaken) {
    // The client role on a connection whose peer sent a ReverseHello.
    auto ends = channel_testing::Loopback();
    ASSERT_TRUE(ends.Accepted.Valid());
    auto ch = channel_testing::ChannelOver(std::move(ends.Accepted), ui::Acknowledge(0, 32768, 16384, 0, 0));
    Client server(std::move(ends.Dialled));

    stages_testing::Fake after("after");
    auto answer = std::make_shared<service::ReverseHelloMessage>();
    auto ackStage = std::make_shared<service::Acknowledge>();
    auto receive = std::make_shared<service::ReceiveMessage>();
    auto chain = ui::Chain({answer, std::make_shared<service::WriteMessage>(), receive,
                            std::make_shared<service::CheckERRF>(), ackStage,
                            std::shared_ptr<ui::Service>(&after, [](ui::Service*) {})});
    auto rhe = std::make_shared<ui::ReverseHello>();
    rhe->ServerUri = "urn:peer";
    rhe->EndpointUrl = "opc.tcp://peer:4840/x";
    ui::Context ctx;
    ui::Buffer buf(65536);
    auto run = std::async(std::launch::async, [&] {
        return chain->Run(ctx, buf, ui::MSG::Connection(ui::message_type::ReverseHello, rhe), ch, nullptr, nullptr);
    });
    auto hel = server.Read();
    ASSERT_TRUE(hel.has_value());
    const auto* hello = dynamic_cast<const ui::Hello*>((*hel)->Body());
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->EndpointUrl, "opc.tcp://peer:4840/x");
    EXPECT_EQ(hello->Acknowledge, ui::Acknowledge(0, 32768, 16384, 0, 0));
    EXPECT_EQ(answer->Record, nullptr);  // the shared stage keeps no record of the run
    auto ack = std::make_shared<ui::Acknowledge>(0, 16384, 16384, 1 << 20, 8);
    ASSERT_TRUE(server.Write(ui::MSG::Connection(ui::message_type::Acknowledge, ack)).Ok());
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get().Err.Ok());
    EXPECT_EQ(after.Runs(), 1);
    EXPECT_EQ(ch->Acknowledge(), *ack);
    (void)ch->Close();
}

TEST(ReverseConnect, AnErrInPlaceOfTheAckEndsTheClientRoleWithThePeersError) {
    ui::Context ctx;
    auto err = std::make_shared<ui::Error>(status_code::BadTcpEndpointUrlInvalid, "no such path");
    service::CheckERRF check;
    auto r = check.Run(ctx, {}, ui::MSG::Connection(ui::message_type::Error, err), nullptr, nullptr, nullptr);
    EXPECT_EQ(r.Err.AsStatus(), std::optional<uint32_t>(0x80830000u));
    EXPECT_NE(r.Err.Message().find("no such path"), std::string::npos);
    ui::MSG notAnError(ui::message_type::Error, 0, 0, nullptr, 0, 0, "", std::make_shared<ui::Hello>());
    EXPECT_EQ(service::ERRF(notAnError).Message(), "invalid msg body");
}

}  // namespace
}  // namespace velmora::channel_testing
