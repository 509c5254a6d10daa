// The receive, write and send stages between two real channels on a loopback connection:
// the server side runs a request loop (Ticker of ReceiveMessage, a reply stage,
// WriteMessage) on a thread of its run; the client writes and reads chunks directly, or
// through Send with a concurrent reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "messages/tns/discovery.h"
#include "stack/service/error_stages.h"
#include "stack/service/flow.h"
#include "stack/service/message_stages.h"
#include "stack/channel_fakes.h"
#include "stack/service/trace.h"
#include "stack/stage_fakes.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_code.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using channel_testing::RawBody;
using stages_testing::Fake;
using stages_testing::FakeLogger;
using stages_testing::ProcessThreads;
// An endpoint that holds limits and nothing else.
using LimitsEndpoint = channel_testing::FakeEndpoint;

std::shared_ptr<tns::GetEndpointsRequest> Request(uint32_t handle) {
    auto r = std::make_shared<tns::GetEndpointsRequest>();
    r->RequestHeader.RequestHandle = handle;
    r->EndpointUrl = "opc.tcp://127.0.0.1:4840";
    return r;
}

uint32_t Le32(std::span<const uint8_t> b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The dispatcher's part in the loop: answers a GetEndpoints request with a response that
// carries its handle and `Endpoints` endpoint descriptions (to make it long), or with no
// reply at all for the handle `Silent`.
class Reply final : public SingleServiceProvider {
public:
    size_t Endpoints = 0;
    uint32_t Silent = 0;
    std::atomic<int> Requests{0};
    // The array limit the decoders on the service's thread applied while it served.
    std::atomic<size_t> ServedUnderArrayLimit{0};
    // The request of handle Slow takes SlowFor, looking at its channel meanwhile as a wait
    // on a database does; each request's arrival, by handle, as the service saw it.
    uint32_t Slow = 0;
    std::chrono::milliseconds SlowFor{0};
    std::mutex ArrivedMu;
    std::map<uint32_t, std::chrono::steady_clock::time_point> Arrived;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        const auto* req = dynamic_cast<const tns::GetEndpointsRequest*>(m->Body());
        if (!req) return {velmora::Error::Text("unexpected request " + m->TypeId())};
        ++Requests;
        ServedUnderArrayLimit = opc::CurrentDecodeLimits().MaxArrayLength;
        {
            std::lock_guard lock(ArrivedMu);
            Arrived[req->RequestHeader.RequestHandle] = m->Arrived();
        }
        if (req->RequestHeader.RequestHandle == Slow) {
            for (auto end = std::chrono::steady_clock::now() + SlowFor; std::chrono::steady_clock::now() < end;) {
                std::this_thread::sleep_for(20ms);
                if (!ch->SendKeptAndStillWanted()) break;
            }
        }
        if (req->RequestHeader.RequestHandle == Silent) return RunNext(ctx, buf, nullptr, ch, ep, app);
        auto resp = std::make_shared<tns::GetEndpointsResponse>();
        resp->ResponseHeader.RequestHandle = req->RequestHeader.RequestHandle;
        std::vector<tns::EndpointDescription> eps(Endpoints);
        for (auto& e : eps) e.EndpointUrl = std::string(1000, 'e');
        if (Endpoints) resp->Endpoints = std::move(eps);
        auto out = ui::NewSymmetric(*ch, m->RequestId(), ui::message_type::Final, "i=431", resp);
        out->SetMessageSize(static_cast<uint32_t>(out->SizeDefaultBinary()));
        return RunNext(ctx, buf, out, ch, ep, app);
    }
};

// Two channels on the two ends of one loopback connection; the server side serves a
// request loop on a thread of `run` until its connection fails.
struct Loop {
    std::shared_ptr<uasc::SecureConn> server, client;
    std::shared_ptr<LimitsEndpoint> serverEndpoint = std::make_shared<LimitsEndpoint>();
    std::vector<uint8_t> clientBuf = std::vector<uint8_t>(65536);
    std::shared_ptr<Reply> reply = std::make_shared<Reply>();
    std::shared_ptr<FakeLogger> log = std::make_shared<FakeLogger>();
    std::shared_ptr<FakeLogger> trace = std::make_shared<FakeLogger>();
    ui::Context run;

    explicit Loop(ui::Acknowledge limits) {
        auto ends = channel_testing::Loopback();
        server = channel_testing::ChannelOver(std::move(ends.Accepted), limits);
        client = channel_testing::ChannelOver(std::move(ends.Dialled), limits);
        serverEndpoint->Limits = limits;
        // A loop that ends early must fail the test, not hang it.
        EXPECT_TRUE(client->SetReadDeadline(tcp::After(10s)).Ok());
    }
    ~Loop() {
        (void)client->Close();
        run.Join();
        (void)server->Close();
    }

    // ErrorLogger -> Ticker{ReceiveMessage -> Reply -> WriteMessage -> PrintlnMessage}
    void Serve() {
        auto writer = std::make_shared<WriteMessage>();
        auto traced = std::make_shared<PrintlnMessage>();
        traced->Logger = trace;
        auto body = ui::Chain({std::make_shared<ReceiveMessage>(), reply, writer, traced});
        auto loop = std::make_shared<Ticker>();
        loop->SetNextServices({body});
        auto logger = std::make_shared<ErrorLogger>();
        logger->Logger = log;
        auto branch = ui::Chain({logger, loop});
        auto start = std::make_shared<Async>();
        start->SetNextServices({branch});
        (void)start->Run(run, ui::Buffer(serverEndpoint->Limits.ReceiveBufferSize), nullptr, server, serverEndpoint,
                         nullptr);
    }

    void SendRequest(uint32_t id, const std::string& encodingId, std::shared_ptr<opc::UA> body) {
        ASSERT_TRUE(ui::WriteMSG(*client, clientBuf, id, encodingId, std::move(body)).Err.Ok());
    }
    std::shared_ptr<ui::Message> ReadReply() {
        auto got = ui::ReadFinal(clientBuf, *client, nullptr);
        EXPECT_TRUE(got.has_value()) << got.error().Message();
        return got ? *got : nullptr;
    }
};

uint32_t Handle(const ui::Message& m) {
    if (const auto* r = dynamic_cast<const tns::GetEndpointsResponse*>(m.Body())) return r->ResponseHeader.RequestHandle;
    if (const auto* f = dynamic_cast<const tns::ServiceFault*>(m.Body())) return f->ResponseHeader.RequestHandle;
    return 0;
}

TEST(RequestLoop, AnswersRequestsInOrderAndGoesOnAfterUnsupportedOrSilentOnes) {
    const size_t before = ProcessThreads();
    {
        Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
        l.reply->Silent = 3;
        l.Serve();
        // Sent back to back, without waiting for any reply.
        l.SendRequest(1, "i=428", Request(1));
        l.SendRequest(2, "i=428", Request(2));
        l.SendRequest(3, "i=428", Request(3));  // the service gives no reply
        // Encoding ids that the registry does not know.
        for (const char* unsupported : {"i=712", "i=999999"}) {
            tns::RequestHeader h;
            h.RequestHandle = 40;
            auto raw = std::make_shared<RawBody>();
            raw->Data.resize(h.SizeDefaultBinary());
            ASSERT_TRUE(h.MarshalDefaultBinary(raw->Data, 0).has_value());
            l.SendRequest(4, unsupported, raw);
        }
        l.SendRequest(5, "i=428", Request(5));

        struct Want {
            uint32_t requestId;
            std::string typeId;
            uint32_t handle;
        } want[] = {{1, "i=431", 1}, {2, "i=431", 2}, {4, "i=397", 40}, {4, "i=397", 40}, {5, "i=431", 5}};
        for (const auto& w : want) {
            auto m = l.ReadReply();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->RequestId(), w.requestId);
            EXPECT_EQ(m->TypeId(), w.typeId) << "request " << w.requestId;
            EXPECT_EQ(Handle(*m), w.handle) << "request " << w.requestId;
            if (const auto* f = dynamic_cast<const tns::ServiceFault*>(m->Body())) {
                EXPECT_EQ(f->ResponseHeader.ServiceResult.Code, status_code::BadServiceUnsupported.Code);
            }
        }
        EXPECT_TRUE(l.log->Lines().empty()) << l.log->Lines().front();

        // The peer goes away: the read fails, the loop ends and its logger says why.
        (void)l.client->Close();
        l.run.Join();
        // The trace after the writer saw the three replies the loop wrote itself; the
        // faults went out from inside the read.
        EXPECT_EQ(l.trace->Lines().size(), 3u);
        ASSERT_EQ(l.log->Lines().size(), 1u);
        EXPECT_EQ(l.log->Lines()[0].rfind("error logger: ", 0), 0u) << l.log->Lines()[0];
    }
    EXPECT_EQ(ProcessThreads(), before);
}

// Each request is decoded under its endpoint's limits, and its service runs under them
// too (what it decodes of the request later is bounded alike). One past them, in its
// body or its header, is answered BadEncodingLimitsExceeded, and the loop goes on.
TEST(RequestLoop, ARequestPastItsEndpointsDecodeLimitsGetsAFaultAndTheLoopGoesOn) {
    const opc::DecodeLimits limits{.MaxArrayLength = 2, .MaxStringLength = 10, .MaxByteStringLength = 5};
    auto uris = [](size_t n) { return std::vector<opc::String>(n, opc::String("u")); };
    // Requests well within the limits but for the one change.
    auto request = [](uint32_t handle, auto change) {
        auto r = Request(handle);
        r->EndpointUrl = "e";
        change(*r);
        return r;
    };
    auto within = [&](uint32_t handle) { return request(handle, [](auto&) {}); };
    struct Case {
        const char* name;
        std::shared_ptr<tns::GetEndpointsRequest> req;
        bool refused;
        uint32_t faultHandle;  // the handle the fault carries
    } cases[] = {
        {"a list at the limit", request(1, [&](auto& r) { r.ProfileUris = uris(2); }), false, 0},
        {"a list past it", request(2, [&](auto& r) { r.ProfileUris = uris(3); }), true, 2},
        {"a string at the limit", request(3, [](auto& r) { r.EndpointUrl = std::string(10, 's'); }), false, 0},
        {"a string past it", request(4, [](auto& r) { r.EndpointUrl = std::string(11, 's'); }), true, 4},
        {"a byte string id at the limit",
         request(5, [](auto& r) { r.RequestHeader.AuthenticationToken = ua::NewNodeIdByteString(0, opc::Bytes(5, 1)); }),
         false, 0},
        // Past the limits in the header: the fault cannot carry the handle it never read.
        {"a byte string id past it",
         request(6, [](auto& r) { r.RequestHeader.AuthenticationToken = ua::NewNodeIdByteString(0, opc::Bytes(6, 1)); }),
         true, 0},
    };
    Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
    l.serverEndpoint->Decode = limits;
    l.Serve();
    for (const auto& c : cases) {
        const uint32_t id = c.req->RequestHeader.RequestHandle;
        l.SendRequest(id, "i=428", c.req);
        l.SendRequest(100 + id, "i=428", within(100 + id));
        auto m = l.ReadReply();
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->RequestId(), id) << c.name;
        if (c.refused) {
            ASSERT_EQ(m->TypeId(), "i=397") << c.name;
            EXPECT_EQ(dynamic_cast<const tns::ServiceFault&>(*m->Body()).ResponseHeader.ServiceResult.Code,
                      status_code::BadEncodingLimitsExceeded.Code)
                << c.name;
            EXPECT_EQ(Handle(*m), c.faultHandle) << c.name;
        } else {
            EXPECT_EQ(m->TypeId(), "i=431") << c.name;
            EXPECT_EQ(Handle(*m), id) << c.name;
        }
        auto next = l.ReadReply();
        ASSERT_NE(next, nullptr) << c.name << ": the loop ended";
        EXPECT_EQ(Handle(*next), 100 + id) << c.name;
    }
    EXPECT_EQ(l.reply->ServedUnderArrayLimit, limits.MaxArrayLength);
    EXPECT_TRUE(l.log->Lines().empty()) << l.log->Lines().front();
}

TEST(RequestLoop, SplitsAReplyLargerThanTheSendBufferIntoNumberedChunks) {
    Loop l(ui::Acknowledge(0, 8192, 8192, 0, 0));
    l.reply->Endpoints = 30;  // some 30 kB
    l.Serve();
    l.SendRequest(9, "i=428", Request(9));
    std::vector<uint32_t> types, seqs;
    for (;;) {
        auto n = ui::ReadMessage(*l.client, l.clientBuf);
        ASSERT_TRUE(n.has_value()) << n.error().Message();
        EXPECT_LE(*n, 8192u);
        types.push_back(Le32(l.clientBuf, 0));
        seqs.push_back(Le32(l.clientBuf, 16));
        EXPECT_EQ(Le32(l.clientBuf, 20), 9u) << "every chunk carries the request id";
        if (types.back() != ui::message_type::Intermediate) break;
    }
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.back(), ui::message_type::Final);
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "chunk " << i;
    (void)l.client->Close();
    l.run.Join();
    // The trace after the writer shows the reply and each chunk written.
    EXPECT_EQ(l.trace->Lines().size(), types.size() + 1);
}

// Requests that reach the loop together may have their replies sent together, but a
// reply never waits for input that has not arrived: the last of a batch, a batch whose
// last request has no reply, and a request followed by only part of the next are all
// answered while the client sends nothing more.
// A request that arrives while the one before it is slow keeps the instant it arrived, not
// the later one when the loop reads it: the slow one's looks at its channel note it.
TEST(RequestLoop, ARequestQueuedBehindASlowOneKeepsTheInstantItArrived) {
    Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
    l.reply->Slow = 1;
    l.reply->SlowFor = 800ms;
    l.Serve();
    const auto sent1 = std::chrono::steady_clock::now();
    l.SendRequest(1, "i=428", Request(1));
    std::this_thread::sleep_for(200ms);
    const auto sent2 = std::chrono::steady_clock::now();
    l.SendRequest(2, "i=428", Request(2));
    for (uint32_t id : {1u, 2u}) {
        auto m = l.ReadReply();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Handle(*m), id);
    }
    std::lock_guard lock(l.reply->ArrivedMu);
    ASSERT_EQ(l.reply->Arrived.size(), 2u);
    const auto at1 = l.reply->Arrived[1], at2 = l.reply->Arrived[2];
    // Receives are stamped at the grain of the kernel's tick, a few milliseconds.
    EXPECT_GE(at1, sent1 - 10ms);
    EXPECT_GE(at2, sent2 - 10ms);
    // Noted by a look within about 20 ms of its coming, well before the slow one ended.
    EXPECT_LE(at2, sent2 + 300ms) << "stamped " << (at2 - sent2) / 1ms << " ms after it was sent";
}

// Requests that arrive together have their replies gathered into one send, but a slow one
// among them does not hold back the replies of those before it: its wait sends them.
TEST(RequestLoop, ASlowRequestDoesNotHoldBackTheGatheredRepliesOfThoseBeforeIt) {
    Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
    l.reply->Slow = 2;
    l.reply->SlowFor = 1500ms;
    l.Serve();
    l.client->SetGathering(true);
    for (uint32_t id : {1u, 2u}) l.SendRequest(id, "i=428", Request(id));
    l.client->SetGathering(false);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(l.client->Flush(tcp::After(5s)).Ok());
    auto first = l.ReadReply();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Handle(*first), 1u);
    EXPECT_LE(took, 700ms) << "the first reply waited " << took / 1ms << " ms for the slow one";
    auto second = l.ReadReply();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Handle(*second), 2u);
}

TEST(RequestLoop, AnswersRequestsThatArriveTogetherWithoutWaitingForMore) {
    struct Case {
        const char* name;
        std::vector<uint32_t> together;  // request ids (and handles) sent in one write
        uint32_t silent;                 // the handle the service does not answer
        size_t partial;                  // bytes of one more request sent with them
    } cases[] = {
        {"one", {1}, 0, 0},
        {"three", {1, 2, 3}, 0, 0},
        {"three, the last unanswered", {1, 2, 3}, 3, 0},
        {"three, the middle unanswered", {1, 2, 3}, 2, 0},
        {"one and the header of the next", {1}, 0, 8},
        {"two and most of the next", {1, 2}, 0, 40},
    };
    for (const auto& c : cases) {
        Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
        l.reply->Silent = c.silent;
        l.Serve();
        // A reply held back would leave this read waiting until its deadline.
        ASSERT_TRUE(l.client->SetReadDeadline(tcp::After(3s)).Ok());
        l.client->SetGathering(true);
        for (uint32_t id : c.together) l.SendRequest(id, "i=428", Request(id));
        opc::Bytes next;
        const uint32_t nextId = 50;
        if (c.partial) {
            auto m = ui::NewSymmetric(*l.client, nextId, ui::message_type::Final, "i=428", Request(nextId));
            m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
            m->SetSequenceNumber(l.client->NextSequenceNumber());
            next.resize(m->SizeDefaultBinary());
            ASSERT_TRUE(m->MarshalDefaultBinary(next, 0).has_value()) << c.name;
            ASSERT_TRUE(l.client->Write(std::span(next).first(c.partial)).has_value()) << c.name;
        }
        l.client->SetGathering(false);
        ASSERT_TRUE(l.client->Flush(tcp::After(5s)).Ok()) << c.name;

        for (uint32_t id : c.together) {
            if (id == c.silent) continue;
            auto m = l.ReadReply();
            ASSERT_NE(m, nullptr) << c.name << ": no reply to request " << id;
            EXPECT_EQ(m->RequestId(), id) << c.name;
            EXPECT_EQ(Handle(*m), id) << c.name;
        }
        if (c.partial) {
            ASSERT_TRUE(l.client->Write(std::span(next).subspan(c.partial)).has_value()) << c.name;
            auto m = l.ReadReply();
            ASSERT_NE(m, nullptr) << c.name << ": no reply once the last request was complete";
            EXPECT_EQ(m->RequestId(), nextId) << c.name;
        }
        EXPECT_EQ(l.reply->Requests, static_cast<int>(c.together.size() + (c.partial ? 1 : 0))) << c.name;
    }
}

TEST(MessageStages, FailWithoutAChannelAndWriteNothingWithoutAMessage) {
    ui::Context ctx;
    auto next = std::make_shared<Fake>("next");
    struct Case {
        const char* name;
        std::shared_ptr<SingleServiceProvider> stage;
        bool message;
        std::string err;
    } cases[] = {
        {"receive", std::make_shared<ReceiveMessage>(), false, "receive message: secure channel is nil"},
        {"write", std::make_shared<WriteMessage>(), true, "write message: secure channel is nil"},
        {"write nothing", std::make_shared<WriteMessage>(), false, ""},
        {"send", std::make_shared<Send>(), true, "send: secure channel is nil"},
    };
    for (const auto& c : cases) {
        c.stage->Service = next;
        std::shared_ptr<ui::Message> m;
        if (c.message) m = ui::MSG::Connection(ui::message_type::Hello, std::make_shared<ui::Hello>());
        ui::RunResult r = c.stage->Run(ctx, {}, m, nullptr, nullptr, nullptr);
        EXPECT_EQ(r.Err.Message(), c.err) << c.name;
    }
    EXPECT_EQ(next->Runs(), 1) << "only the write without a message goes on";
}

// The client role: Send registers for the request id and writes; a concurrent reader's
// ReceiveMessage hands the reply over; Send runs its next stage with it.
TEST(Send, HandsOnTheReplyThatTheConcurrentReaderReceives) {
    const size_t before = ProcessThreads();
    {
        Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
        l.Serve();
        auto clientEndpoint = std::make_shared<LimitsEndpoint>();
        clientEndpoint->Limits = l.serverEndpoint->Limits;

        // The reader: every message nobody waits for ends its chain with an error.
        auto unexpected = std::make_shared<Fake>("unexpected", ui::RunResult{velmora::Error::Text("unexpected")});
        auto readerLoop = std::make_shared<Ticker>();
        readerLoop->SetNextServices({ui::Chain({std::make_shared<ReceiveMessage>(), unexpected})});
        auto readerLog = std::make_shared<FakeLogger>();
        auto readerLogger = std::make_shared<ErrorLogger>();
        readerLogger->Logger = readerLog;
        auto reader = std::make_shared<Async>();
        reader->SetNextServices({ui::Chain({readerLogger, readerLoop})});
        (void)reader->Run(l.run, ui::Buffer(65536), nullptr, l.client, clientEndpoint, nullptr);

        auto got = std::make_shared<Fake>("got", ui::RunResult{});
        Send send;
        send.Service = got;
        for (uint32_t id : {31u, 32u}) {
            auto req = ui::NewSymmetric(*l.client, id, ui::message_type::Final, "i=428", Request(id + 100));
            req->SetMessageSize(static_cast<uint32_t>(req->SizeDefaultBinary()));
            ui::RunResult r = send.Run(l.run, ui::Buffer(65536), req, l.client, clientEndpoint, nullptr);
            ASSERT_TRUE(r.Err.Ok()) << r.Err.Message();
        }
        ASSERT_EQ(got->Runs(), 2);
        for (int i = 0; i < 2; ++i) {
            const auto reply = got->Calls()[i].Msg;
            EXPECT_EQ(reply->RequestId(), 31u + i);
            EXPECT_EQ(Handle(*reply), 131u + i);
        }
        EXPECT_EQ(unexpected->Runs(), 0);
        // Closing both ends fails both reads; the run's threads end.
        (void)l.client->Close();
        (void)l.server->Close();
        l.run.Join();
        EXPECT_EQ(readerLog->Lines().size(), 1u);
    }
    EXPECT_EQ(ProcessThreads(), before);
}

TEST(Send, FailsWithTheContextsErrorWhenTheRunEndsFirst) {
    Loop l(ui::Acknowledge(0, 65535, 65535, 0, 0));
    l.reply->Silent = 77;
    l.Serve();
    auto got = std::make_shared<Fake>("got");
    Send send;
    send.Service = got;
    auto req = ui::NewSymmetric(*l.client, 5, ui::message_type::Final, "i=428", Request(77));
    req->SetMessageSize(static_cast<uint32_t>(req->SizeDefaultBinary()));
    std::jthread stopper([&] {
        // Stops the run once the request has reached the server's loop.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (l.reply->Requests == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        l.run.RequestStop();
    });
    ui::RunResult r = send.Run(l.run, ui::Buffer(65536), req, l.client, nullptr, nullptr);
    EXPECT_EQ(r.Err.Message(), "context canceled");
    EXPECT_EQ(got->Runs(), 0);
    EXPECT_EQ(l.client->Subscription(5), nullptr) << "Send withdraws its registration";
}

}  // namespace
}  // namespace velmora::service
