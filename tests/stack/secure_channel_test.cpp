// The secure channel and the secured exchange of messages, between two channels joined
// by a loopback socket: each side is a real transport connection, and the peer opens
// what this side secures with the mirrored algorithm.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "messages/tns/discovery.h"
#include "messages/tns/read_write.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/secure_message.h"
#include "stack/channel_fakes.h"
#include "stack/self_signed.h"
#include "stack/uapolicy_tools.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
using uapolicy::testing::Key;
using uapolicy::testing::OtherKey;
using uapolicy::testing::SelfSigned;
using Mode = MessageSecurityMode;
using channel_testing::FakeEndpoint;
using channel_testing::RawBody;

// A request of about `size` encoded bytes.
std::shared_ptr<tns::GetEndpointsRequest> Request(size_t size, uint32_t handle) {
    auto r = std::make_shared<tns::GetEndpointsRequest>();
    r->RequestHeader.RequestHandle = handle;
    r->EndpointUrl = "opc.tcp://127.0.0.1:4840";
    std::vector<opc::String> uris;
    for (size_t n = 0; n < size; n += 104) uris.push_back(std::string(100, char('a' + uris.size() % 26)));
    r->ProfileUris = uris;
    return r;
}

uint32_t Le32(std::span<const uint8_t> b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Two channels on the two ends of one loopback connection.
struct Pair {
    std::shared_ptr<uasc::SecureConn> server, client;
    FakeEndpoint serverEndpoint, clientEndpoint;
    std::vector<uint8_t> serverBuf, clientBuf;

    explicit Pair(Acknowledge limits, uasc::SecureConn::Now serverClock = uasc::SecureConn::Clock::now) {
        auto ends = channel_testing::Loopback();
        server = channel_testing::ChannelOver(std::move(ends.Accepted), limits, std::move(serverClock));
        client = channel_testing::ChannelOver(std::move(ends.Dialled), limits);
        serverEndpoint.Limits = limits;
        clientEndpoint.Limits = limits;
        serverBuf.resize(std::max<size_t>(limits.ReceiveBufferSize, 65536));
        clientBuf.resize(std::max<size_t>(limits.ReceiveBufferSize, 65536));
    }
    ~Pair() {
        (void)server->Close();
        (void)client->Close();
    }

    // Symmetric security under `uri` with fresh nonces, the token's id being `tokenId`.
    void Secure(std::string_view uri, Mode mode, uint32_t tokenId = 1, uint32_t lifetime = 60000) {
        auto sn = uapolicy::GenerateSecureChannelNonce(uri);
        auto cn = uapolicy::GenerateSecureChannelNonce(uri);
        ASSERT_TRUE(sn && cn);
        auto sa = uapolicy::NewSymmetric(uri, *sn, *cn);
        auto ca = uapolicy::NewSymmetric(uri, *cn, *sn);
        ASSERT_TRUE(sa && ca);
        tns::ChannelSecurityToken t;
        t.ChannelId = 7;
        t.TokenId = tokenId;
        t.RevisedLifetime = lifetime;
        server->SetSecurity({mode, t, *sa});
        client->SetSecurity({mode, t, *ca});
    }
};

const std::string_view SecuredPolicies[] = {uapolicy::Basic128Rsa15URI, uapolicy::Basic256URI,
                                            uapolicy::Basic256Sha256URI, uapolicy::Aes128Sha256RsaOaepURI,
                                            uapolicy::Aes256Sha256RsaPssURI};

// Sends a request of `size` bytes from one side and checks what the other side decodes.
void Exchange(const std::string& name, SecureChannel& from, std::vector<uint8_t>& fromBuf, SecureChannel& to,
              std::vector<uint8_t>& toBuf, const Endpoint& toEndpoint, size_t size, uint32_t handle) {
    auto req = Request(size, handle);
    auto writer = std::async(std::launch::async, [&] { return WriteMSG(from, fromBuf, handle, "i=428", req).Err; });
    auto got = ReadFinal(toBuf, to, &toEndpoint);
    velmora::Error we = writer.get();
    ASSERT_TRUE(we.Ok()) << name << ": " << we.Message();
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    EXPECT_EQ((*got)->TypeId(), "i=428") << name;
    EXPECT_EQ((*got)->RequestId(), handle) << name;
    const auto* r = dynamic_cast<const tns::GetEndpointsRequest*>((*got)->Body());
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->RequestHeader.RequestHandle, handle) << name;
    EXPECT_EQ(r->ProfileUris, req->ProfileUris) << name;
    EXPECT_EQ(to.Chunks().Bytes(), 0u) << name;
}

TEST(SecureChannel, MessagesTravelBothWaysUnderEveryPolicyAndMode) {
    struct Case {
        std::string_view uri;
        Mode mode;
    };
    std::vector<Case> cases{{uapolicy::NoneURI, Mode::None}};
    for (auto uri : SecuredPolicies)
        for (Mode m : {Mode::Sign, Mode::SignAndEncrypt}) cases.push_back({uri, m});
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.Secure(c.uri, c.mode);
        for (size_t size : {200, 150000}) {
            const std::string name = uapolicy::Name(opc::Bytes(c.uri.begin(), c.uri.end())) + " " +
                                     message_security_mode::String(c.mode) + " " + std::to_string(size) + " bytes";
            Exchange(name + " to the server", *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, size, 11);
            Exchange(name + " to the client", *p.server, p.serverBuf, *p.client, p.clientBuf, p.clientEndpoint, size, 12);
        }
    }
}

TEST(SecureChannel, ChunksFitEverySendBufferFromTheMinimumUp) {
    for (uint32_t send : {8192u, 8193u, 65535u}) {
        for (Mode m : {Mode::None, Mode::Sign, Mode::SignAndEncrypt}) {
            Pair p(Acknowledge(0, send, send, 0, 0));
            p.Secure(m == Mode::None ? uapolicy::NoneURI : uapolicy::Basic256Sha256URI, m);
            // The reader's buffer is the send buffer itself, so a larger chunk fails there
            // as well as at the writer's transport.
            p.serverBuf.assign(send, 0);
            const std::string name = std::to_string(send) + " " + message_security_mode::String(m);
            Exchange(name, *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, 100000, 3);
            const ChannelSecurity s = p.client->Security();
            const uint32_t payload = ChunkPayload(send, s);
            EXPECT_GT(payload, 0u) << name;
            EXPECT_GE(payload + 24 + 16 + 32 + 16, send) << name << ": the payload wastes the buffer";
        }
    }
}

TEST(SecureChannel, PaddingAndSignatureLengths) {
    auto a = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, opc::Bytes(32, 1), opc::Bytes(32, 2));
    auto mirror = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, opc::Bytes(32, 2), opc::Bytes(32, 1));
    ASSERT_TRUE(a && mirror);
    struct Case {
        size_t n;
        size_t padding;
        size_t total;
    } cases[] = {{124, 3, 160}, {127, 16, 176}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(1024, 0);
        const uint32_t word = message_type::Final;
        std::memcpy(buf.data(), &word, 4);
        auto total = SignAndEncrypt(**a, buf, c.n);
        ASSERT_TRUE(total.has_value()) << c.n << ": " << total.error().Message();
        EXPECT_EQ(*total, c.total) << c.n;
        EXPECT_EQ(Le32(buf, 4), c.total) << c.n;
        auto end = DecryptAndVerify(**mirror, std::span(buf).first(*total));
        ASSERT_TRUE(end.has_value()) << c.n << ": " << end.error().Message();
        for (size_t i = c.n; i < c.n + c.padding + 1; ++i) EXPECT_EQ(buf[i], c.padding) << c.n << " byte " << i;
    }
    std::vector<uint8_t> buf(1024, 0);
    auto signedLen = Sign(**a, buf, 100);
    ASSERT_TRUE(signedLen.has_value());
    EXPECT_EQ(*signedLen, 132u);
    EXPECT_EQ(Le32(buf, 4), 132u);
    // No room for the signature: nothing is claimed written.
    std::vector<uint8_t> small(110, 0);
    auto failed = Sign(**a, small, 100);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(ShortBuffer()));
}

// A chunk whose signature is valid but whose padding size reaches back before the body,
// and an OPNF whose security header claims more bytes than the chunk has.
TEST(SecureChannel, RefusesPaddingBeforeTheBodyAndHeadersPastTheChunk) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.Secure(uapolicy::Basic256Sha256URI, Mode::SignAndEncrypt);
    auto a = p.client->Security().Algorithm;
    // 24 header bytes, 8 body bytes, padding bytes claiming 200, signature: 64 + 32.
    std::vector<uint8_t> buf(96, 0);
    const uint32_t word = message_type::Final, size = 96, channel = 7, token = 1;
    std::memcpy(buf.data(), &word, 4);
    std::memcpy(buf.data() + 4, &size, 4);
    std::memcpy(buf.data() + 8, &channel, 4);
    std::memcpy(buf.data() + 12, &token, 4);
    std::memset(buf.data() + 32, 200, 32);
    auto sig = a->LocalSign(std::span(buf).first(64));
    ASSERT_TRUE(sig.has_value());
    std::memcpy(buf.data() + 64, sig->data(), 32);
    auto cipher = a->RemoteEncrypt(std::span(buf).subspan(16));
    ASSERT_TRUE(cipher.has_value());
    std::memcpy(buf.data() + 16, cipher->data(), cipher->size());
    ASSERT_TRUE(p.client->Write(buf).has_value());
    auto r = ReadSecurityMessage(*p.server, p.serverBuf);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("points before the body"), std::string::npos) << r.error().Message();

    // An OPNF of 40 bytes whose policy URI claims 1000.
    std::vector<uint8_t> opn(40, 0);
    const uint32_t open = message_type::Open, len = 1000;
    std::memcpy(opn.data(), &open, 4);
    std::memcpy(opn.data() + 12, &len, 4);
    auto h = SecurityHeaderLength(opn);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().AsStatus(), status_code::BadDecodingError.Code) << h.error().Message();
}

TEST(SecureChannel, AnAbortChunkDiscardsTheMessage) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.Secure(uapolicy::Aes128Sha256RsaOaepURI, Mode::Sign);
    const opc::Bytes part(300, 0x5A);
    auto chunk = std::make_shared<opc::Bytes>(part);
    auto c = NewSymmetric(*p.client, 5, message_type::Intermediate, "", std::make_shared<Chunk>(std::span<uint8_t>(*chunk), chunk));
    c->SetMessageSize(uint32_t(c->SizeDefaultBinary()));
    ASSERT_TRUE(WriteMessage(*p.client, c, p.clientBuf).Ok());
    auto abort = NewSymmetric(*p.client, 5, message_type::Abort, "",
                              std::make_shared<ui::Error>(status_code::BadRequestTooLarge, "too long"));
    abort->SetMessageSize(uint32_t(abort->SizeDefaultBinary()));
    ASSERT_TRUE(WriteMessage(*p.client, abort, p.clientBuf).Ok());
    auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ((*got)->MessageType(), message_type::Abort);
    EXPECT_EQ(p.server->Chunks().Bytes(), 0u);
    EXPECT_EQ(p.server->Chunks().Count(5), 0u);
    // The next complete message under the same id is decoded from its own bytes alone.
    Exchange("after the abort", *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, 100, 5);
}

TEST(SecureChannel, ConcurrentWritersKeepSequenceNumbersAndMessagesTogether) {
    Pair p(Acknowledge(0, 8192, 8192, 0, 0));
    p.Secure(uapolicy::Basic256Sha256URI, Mode::SignAndEncrypt);
    constexpr int Threads = 4, PerThread = 8;
    std::vector<std::jthread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&, t] {
            std::vector<uint8_t> buf(65536);
            for (int i = 0; i < PerThread; ++i) {
                const uint32_t id = uint32_t(t * 100 + i + 1);
                if (!WriteMSG(*p.server, buf, id, "i=428", Request(20000, id)).Err.Ok()) ++failures;
            }
        });
    uint32_t lastSeq = 0;
    std::optional<uint32_t> open;  // the request id whose chunks are being read
    int finals = 0;
    while (finals < Threads * PerThread) {
        auto r = ReadSecurityMessage(*p.client, p.clientBuf);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        const uint32_t type = Le32(p.clientBuf, 0), seq = Le32(p.clientBuf, 16), id = Le32(p.clientBuf, 20);
        ASSERT_EQ(seq, lastSeq + 1) << "sequence numbers out of order";
        lastSeq = seq;
        if (open) {
            ASSERT_EQ(id, *open) << "chunks of two messages interleaved";
        }
        if (type == message_type::Intermediate) {
            open = id;
        } else {
            open.reset();
            ++finals;
        }
    }
    writers.clear();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SecureChannel, IncomingChunksAreBoundedByTheEndpointLimits) {
    struct Case {
        const char* name;
        int ids;            // request ids used in turn
        size_t chunkBody;   // body bytes of each MSGC
        int cutAt;          // index of the chunk that is refused
        uint32_t status;
    } cases[] = {
        {"one id past the chunk count", 1, 100, 3, status_code::BadTcpMessageTooLarge.Code},
        {"many ids past the message size", 8, 3000, 3, status_code::BadRequestTooLarge.Code},
        {"one id past the message size", 1, 4000, 2, status_code::BadRequestTooLarge.Code},
    };
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.serverEndpoint.Limits.MaxChunkCount = 4;
        p.serverEndpoint.Limits.MaxMessageSize = 10000;
        p.Secure(uapolicy::Basic256URI, Mode::SignAndEncrypt);
        for (int i = 0; i <= c.cutAt; ++i) {
            auto bytes = std::make_shared<opc::Bytes>(c.chunkBody, uint8_t(i));
            auto m = NewSymmetric(*p.client, uint32_t(1 + i % c.ids), message_type::Intermediate, "",
                                  std::make_shared<Chunk>(std::span<uint8_t>(*bytes), bytes));
            m->SetMessageSize(uint32_t(m->SizeDefaultBinary()));
            ASSERT_TRUE(WriteMessage(*p.client, m, p.clientBuf).Ok()) << c.name;
        }
        for (int i = 0; i <= c.cutAt; ++i) {
            auto r = ReadSecurityMessage(*p.server, p.serverBuf);
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
            auto m = MessagesChainUnmarshalDefaultBinary(p.serverBuf, *r, &p.server->Chunks(), &p.serverEndpoint);
            if (i < c.cutAt) {
                ASSERT_TRUE(m.has_value()) << c.name << " chunk " << i << ": " << m.error().Message();
                continue;
            }
            ASSERT_FALSE(m.has_value()) << c.name << ": not cut off";
            EXPECT_EQ(m.error().AsStatus(), c.status) << c.name << ": " << m.error().Message();
        }
        EXPECT_EQ(p.server->Chunks().Bytes(), 0u) << c.name;
        for (uint32_t id = 1; id <= 8; ++id) EXPECT_EQ(p.server->Chunks().Count(id), 0u) << c.name;
    }
}

// What every channel's unfinished messages hold together is bounded by one budget: a
// chunk past it is refused and stored nowhere, and each way a stored chunk goes (joined or
// dropped, the store cleared, the channel gone) gives its share back, or the server would
// refuse every chunked request for good once enough connections had come and gone.
TEST(SecureChannel, UnfinishedMessagesOfAllChannelsShareOneBudget) {
    const size_t each = 1000 + ChunkBudget::ChunkOverhead;
    auto budget = std::make_shared<ChunkBudget>(3 * each);
    auto chunk = [](uint32_t requestId) {
        auto bytes = std::make_shared<opc::Bytes>(1000, uint8_t(requestId));
        return std::make_shared<MSG>(message_type::Intermediate, 0, 0, nullptr, 0, requestId, "",
                                     std::make_shared<Chunk>(std::span<uint8_t>(*bytes), bytes));
    };
    ChunkerPool a(budget), b(budget);
    ASSERT_TRUE(a.TryAppendChunk(chunk(1)));
    ASSERT_TRUE(a.TryAppendChunk(chunk(1)));
    ASSERT_TRUE(b.TryAppendChunk(chunk(7)));
    EXPECT_FALSE(b.TryAppendChunk(chunk(7))) << "past the budget";
    EXPECT_EQ(b.Count(7), 1u) << "a refused chunk is not stored";
    EXPECT_EQ(budget->Held(), 3 * each);

    const opc::Bytes joined = a.GetChunk(1, opc::Bytes(5, 9));
    EXPECT_EQ(joined.size(), 2005u);
    a.DeleteChunk(1);
    EXPECT_EQ(budget->Held(), each);
    EXPECT_TRUE(b.TryAppendChunk(chunk(7)));
    b.Clear();
    EXPECT_EQ(budget->Held(), 0u);
    {
        ChunkerPool gone(budget);
        ASSERT_TRUE(gone.TryAppendChunk(chunk(2)));
        ASSERT_TRUE(gone.TryAppendChunk(chunk(3)));
    }
    EXPECT_EQ(budget->Held(), 0u) << "a channel that goes gives back what it held";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.TryAppendChunk(chunk(4))) << i;
}

TEST(SecureChannel, PreviousTokenIsReadUntilTheNewOneArrivesOrItsLifetimeEnds) {
    std::atomic<int64_t> nowMs{0};
    auto clock = [&] { return uasc::SecureConn::Clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    // Both tokens live 60000 ms; a quarter more is the grace for a late chunk.
    struct Case {
        const char* name;
        bool newTokenFirst;  // a chunk under the new token arrives before the old one's
        int64_t advanceMs;   // time passed before the last chunk
        bool oldRead;        // whether the last chunk is read
        bool underNew = false;  // the last chunk is sent under the new token
    } cases[] = {
        {"old token right after the renewal", false, 0, true},
        {"old token after one under the new", true, 0, false},
        {"old token within its grace", false, 74999, true},
        {"old token after its grace", false, 75001, false},
        {"new token within its grace", false, 74999, true, true},
        {"new token after its lifetime and grace", false, 75001, false, true},
    };
    for (const auto& c : cases) {
        nowMs = 0;
        Pair p(Acknowledge(0, 65535, 65535, 0, 0), clock);
        p.Secure(uapolicy::Basic256Sha256URI, Mode::SignAndEncrypt, 1, 60000);
        const ChannelSecurity oldClient = p.client->Security();
        // The renewal: the server moves to token 2 with new keys, the client keeps
        // sending under token 1 until it has read the reply.
        auto sn = uapolicy::GenerateSecureChannelNonce(uapolicy::Basic256Sha256URI);
        auto cn = uapolicy::GenerateSecureChannelNonce(uapolicy::Basic256Sha256URI);
        auto sa = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, *sn, *cn);
        auto ca = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, *cn, *sn);
        tns::ChannelSecurityToken t2 = oldClient.Token;
        t2.TokenId = 2;
        p.server->SetSecurity({Mode::SignAndEncrypt, t2, *sa});
        const ChannelSecurity newClient{Mode::SignAndEncrypt, t2, *ca};
        if (c.newTokenFirst) {
            p.client->SetSecurity(newClient);
            Exchange(std::string(c.name) + ": new token", *p.client, p.clientBuf, *p.server, p.serverBuf,
                     p.serverEndpoint, 100, 1);
        }
        nowMs = c.advanceMs;
        p.client->SetSecurity(c.underNew ? newClient : oldClient);
        if (c.oldRead) {
            Exchange(std::string(c.name), *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, 30000, 2);
            continue;
        }
        ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 2, "i=428", Request(100, 2)).Err.Ok()) << c.name;
        auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().AsStatus(), status_code::BadSecureChannelTokenUnknown.Code) << c.name;
    }
    // A token id the channel never had.
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.Secure(uapolicy::Basic256URI, Mode::Sign);
    ChannelSecurity s = p.client->Security();
    s.Token.TokenId = 9;
    p.client->SetSecurity(s);
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 1, "i=428", Request(100, 1)).Err.Ok());
    auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().AsStatus(), status_code::BadSecureChannelTokenUnknown.Code) << got.error().Message();
}

// A token's keys live in the algorithm made for it, with the AES contexts and HMAC states
// keyed once: after a renewal, chunks under the old token (sent before the peer has read
// the reply) are still opened with the old keys, chunks under the new token only with the
// new keys, and once the peer has moved on the old keys are gone.
TEST(SecureChannel, ARenewedTokenIsReadUnderItsOwnKeysAndTheOldUnderTheOldUntilThePeerMoves) {
    for (auto uri : SecuredPolicies) {
        for (Mode mode : {Mode::Sign, Mode::SignAndEncrypt}) {
            const std::string name = uapolicy::Name(opc::Bytes(uri.begin(), uri.end())) + " " +
                                     message_security_mode::String(mode);
            Pair p(Acknowledge(0, 65535, 65535, 0, 0));
            p.Secure(uri, mode, 1, 60000);
            // Both sides' kept state in use before the renewal.
            for (uint32_t h : {1u, 2u}) {
                Exchange(name + " token 1", *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, 200, h);
                Exchange(name + " token 1 reply", *p.server, p.serverBuf, *p.client, p.clientBuf, p.clientEndpoint, 200, h);
            }
            const ChannelSecurity oldClient = p.client->Security();
            const std::weak_ptr<uapolicy::Algorithm> oldServer = p.server->Algorithm();

            auto sn = uapolicy::GenerateSecureChannelNonce(uri);
            auto cn = uapolicy::GenerateSecureChannelNonce(uri);
            ASSERT_TRUE(sn && cn) << name;
            auto sa = uapolicy::NewSymmetric(uri, *sn, *cn);
            auto ca = uapolicy::NewSymmetric(uri, *cn, *sn);
            ASSERT_TRUE(sa && ca) << name;
            tns::ChannelSecurityToken t2 = oldClient.Token;
            t2.TokenId = 2;
            p.server->SetSecurity({mode, t2, *sa});

            // The overlap: the client still sends under token 1 and its keys.
            for (uint32_t h : {3u, 4u})
                Exchange(name + " token 1 after the renewal", *p.client, p.clientBuf, *p.server, p.serverBuf,
                         p.serverEndpoint, 200, h);
            // The client moves on: both ways under the new keys, then the old keys are gone.
            p.client->SetSecurity({mode, t2, *ca});
            for (uint32_t h : {5u, 6u}) {
                Exchange(name + " token 2", *p.client, p.clientBuf, *p.server, p.serverBuf, p.serverEndpoint, 200, h);
                Exchange(name + " token 2 reply", *p.server, p.serverBuf, *p.client, p.clientBuf, p.clientEndpoint, 200, h);
            }
            EXPECT_TRUE(oldServer.expired()) << name << ": the old token's keys outlive it";
            // A chunk that names the new token but is secured with the old keys is refused
            // (which ends the reading: the last step).
            p.client->SetSecurity({mode, t2, oldClient.Algorithm});
            ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 8, "i=428", Request(200, 8)).Err.Ok()) << name;
            auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
            ASSERT_FALSE(got.has_value()) << name << ": token 2 read under token 1's keys";
            EXPECT_EQ(got.error().AsStatus(), status_code::BadSecurityChecksFailed.Code) << name << ": "
                                                                                         << got.error().Message();
        }
    }
}

TEST(SecureChannel, AnUnregisteredRequestGetsAServiceFaultAndReadingGoesOn) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.Secure(uapolicy::Aes256Sha256RsaPssURI, Mode::SignAndEncrypt);
    tns::RequestHeader h;
    h.RequestHandle = 4242;
    auto raw = std::make_shared<RawBody>();
    raw->Data.resize(h.SizeDefaultBinary());
    ASSERT_TRUE(h.MarshalDefaultBinary(raw->Data, 0).has_value());
    raw->Data.insert(raw->Data.end(), {1, 2, 3, 4});  // the call's own fields, never read
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 21, "i=712", raw).Err.Ok());
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 22, "i=428", Request(100, 22)).Err.Ok());
    auto next = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ((*next)->RequestId(), 22u);
    auto fault = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
    ASSERT_TRUE(fault.has_value()) << fault.error().Message();
    EXPECT_EQ((*fault)->TypeId(), "i=397");
    EXPECT_EQ((*fault)->RequestId(), 21u);
    const auto* f = dynamic_cast<const tns::ServiceFault*>((*fault)->Body());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ResponseHeader.RequestHandle, 4242u);
    EXPECT_EQ(f->ResponseHeader.ServiceResult.Code, status_code::BadServiceUnsupported.Code);

    // A header that does not decode ends the connection.
    auto broken = std::make_shared<RawBody>();
    broken->Data = {1, 2, 3};
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 23, "i=712", broken).Err.Ok());
    auto bad = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().Message().find("i=712"), std::string::npos) << bad.error().Message();
}

// A Read past the decode limits is refused with a fault also when it is decoded into the
// Read the reader kept from before, and the kept one is not left half overwritten.
TEST(SecureChannel, AKeptReadPastTheDecodeLimitsIsRefusedAsANewOneWouldBe) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    const opc::DecodeLimits limits{.MaxArrayLength = 2};
    const opc::DecodeLimitsScope scope(limits);
    auto read = [](uint32_t handle, size_t nodes) {
        auto r = std::make_shared<tns::ReadRequest>();
        r->RequestHeader.RequestHandle = handle;
        r->NodesToRead = std::vector<tns::ReadValueId>(nodes);
        for (auto& v : *r->NodesToRead) v.NodeId = ua::NodeId("i=2258");
        return r;
    };
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 1, "i=631", read(1, 2)).Err.Ok());
    auto first = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    p.server->Chunks().KeepSpare(std::move(*first));
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 2, "i=631", read(2, 3)).Err.Ok());
    ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 3, "i=631", read(3, 2)).Err.Ok());
    auto next = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ((*next)->RequestId(), 3u);
    const auto* served = dynamic_cast<const tns::ReadRequest*>((*next)->Body());
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->RequestHeader.RequestHandle, 3u);
    EXPECT_EQ(served->NodesToRead->size(), 2u);
    auto fault = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
    ASSERT_TRUE(fault.has_value()) << fault.error().Message();
    EXPECT_EQ((*fault)->RequestId(), 2u);
    ASSERT_EQ((*fault)->TypeId(), "i=397");
    const auto* f = dynamic_cast<const tns::ServiceFault*>((*fault)->Body());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ResponseHeader.RequestHandle, 2u);
    EXPECT_EQ(f->ResponseHeader.ServiceResult.Code, status_code::BadEncodingLimitsExceeded.Code);
}

// An OpenSecureChannel exchange under the asymmetric algorithms, with a 2048-bit server
// key and a client key of each size: past 2048 bits the padding size takes two bytes.
TEST(SecureChannel, OpenChunksUnderTheAsymmetricAlgorithm) {
    uapolicy::testing::PrepareKeys({2048, 4096});
    struct Case {
        std::string_view uri;
        int clientBits;
    } cases[] = {{uapolicy::Basic256Sha256URI, 4096}, {uapolicy::Basic256Sha256URI, 2048},
                 {uapolicy::Basic128Rsa15URI, 2048}, {uapolicy::Aes256Sha256RsaPssURI, 4096}};
    const auto& serverKey = Key(2048);
    const ui::Certificate serverCert = SelfSigned(serverKey.Private);
    for (const auto& c : cases) {
        const auto& clientKey = c.clientBits == 2048 ? OtherKey(2048) : Key(c.clientBits);
        const std::string name = std::string(c.uri) + " client " + std::to_string(c.clientBits);
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.serverEndpoint.Cert = serverCert;
        p.clientEndpoint.Cert = SelfSigned(clientKey.Private);
        const opc::Bytes uri(c.uri.begin(), c.uri.end());
        AsymmetricSecurityHeader ch;
        ch.SecurityPolicyURI = uri;
        ch.SenderCertificate = p.clientEndpoint.Cert.Chain[0];
        ch.ReceiverCertificateThumbprint = *uapolicy::Thumbprint(serverCert.Chain[0]);
        p.client->SetAsymmetricSecurityHeader(ch);
        AsymmetricSecurityHeader sh = ch;
        sh.SenderCertificate = serverCert.Chain[0];
        p.server->SetAsymmetricSecurityHeader(sh);

        auto clientAlg = uapolicy::NewAsymmetric(c.uri, clientKey.Private, serverKey.Public);
        ASSERT_TRUE(clientAlg.has_value()) << name << ": " << clientAlg.error().Message();
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestHeader.RequestHandle = 1;
        req->ClientNonce = opc::Bytes(32, 7);
        auto opn = NewAsymmetric(*p.client, 1, message_type::Open, "i=446", req);
        opn->SetMessageSize(uint32_t(opn->SizeDefaultBinary()));
        ASSERT_TRUE(WriteMessageWith(*p.client, {Mode::SignAndEncrypt, {}, *clientAlg}, opn, p.clientBuf).Ok()) << name;
        auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
        const auto* r = dynamic_cast<const tns::OpenSecureChannelRequest*>((*got)->Body());
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(r->ClientNonce, req->ClientNonce) << name;

        const auto* remote = dynamic_cast<const AsymmetricSecurityHeader*>((*got)->SecurityHeader());
        ASSERT_NE(remote, nullptr) << name;
        const unsigned char* der = remote->SenderCertificate->data();
        X509* x = d2i_X509(nullptr, &der, long(remote->SenderCertificate->size()));
        ASSERT_NE(x, nullptr) << name;
        EVP_PKEY* pub = X509_get_pubkey(x);
        auto serverAlg = Asymmetric(c.uri, pub, serverCert);
        EVP_PKEY_free(pub);
        X509_free(x);
        ASSERT_NE(serverAlg, nullptr) << name;
        auto resp = std::make_shared<tns::OpenSecureChannelResponse>();
        resp->ServerNonce = opc::Bytes(32, 9);
        auto reply = NewAsymmetric(*p.server, 1, message_type::Open, "i=449", resp);
        reply->SetMessageSize(uint32_t(reply->SizeDefaultBinary()));
        ASSERT_TRUE(WriteMessageWith(*p.server, {Mode::SignAndEncrypt, {}, serverAlg}, reply, p.serverBuf).Ok()) << name;
        auto back = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Message();
        const auto* rr = dynamic_cast<const tns::OpenSecureChannelResponse*>((*back)->Body());
        ASSERT_NE(rr, nullptr) << name;
        EXPECT_EQ(rr->ServerNonce, resp->ServerNonce) << name;
    }
}

TEST(SecureChannel, StateOfANewChannelAndItsCounters) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    auto& ch = *p.server;
    EXPECT_EQ(ch.SecurityMode(), Mode::None);
    EXPECT_EQ(ch.SecurityToken().TokenId, 0u);
    EXPECT_EQ(ch.Algorithm(), nullptr);
    EXPECT_TRUE(uapolicy::IsNone(ch.AsymmetricSecurityHeader().SecurityPolicyURI));
    EXPECT_TRUE(ch.AsymmetricSecurityHeader().SecurityPolicyURI.has_value());
    EXPECT_FALSE(ch.RemoteAsymmetricSecurityHeader().SenderCertificate.has_value());
    EXPECT_EQ(ch.RequestHeader().AuthenticationToken.Text, "i=0");
    for (auto [req, want] : {std::pair{0u, 3600000u}, {3600000u, 3600000u}, {3600001u, 3600000u}, {1u, 1u}})
        EXPECT_EQ(ch.RevisedLifetime(req), want) << req;
    EXPECT_EQ(ch.NextSequenceNumber(), 1u);
    ch.SetSequenceNumber(4294966270u);
    EXPECT_EQ(ch.NextSequenceNumber(), 4294966271u);
    EXPECT_EQ(ch.NextSequenceNumber(), 1u);
    EXPECT_EQ(ch.NextRequestId(), 1u);
    const auto h1 = ch.NextRequestHeader(), h2 = ch.NextRequestHeader();
    EXPECT_EQ(h2.RequestHandle, h1.RequestHandle + 1);
}

// A channel that serves its connection takes symmetric chunks only on the channel it
// issued and under a token it issued, in mode None as much as secured.
TEST(SecureChannel, AServedChannelTakesChunksOnlyOnItsChannelUnderAnIssuedToken) {
    struct Case {
        const char* name;
        bool issued;
        uint32_t channelId, tokenId;  // what the chunk names
        uint32_t status;              // 0: read
    } cases[] = {
        {"before any issue", false, 0, 0, 0x80220000u},
        {"the issued channel and token", true, 7, 1, 0},
        {"channel 0", true, 0, 1, 0x80220000u},
        {"another channel", true, 8, 1, 0x80220000u},
        {"token 0", true, 7, 0, 0x80870000u},
        {"a token never issued", true, 7, 5, 0x80870000u},
    };
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.server->SetRole(ConnectionRole::Server);
        if (c.issued) {
            tns::ChannelSecurityToken t;
            t.ChannelId = 7;
            t.TokenId = 1;
            t.RevisedLifetime = 60000;
            p.server->SetSecurityToken(t);
        }
        // The client's writer stamps the ids the chunk is to name.
        tns::ChannelSecurityToken named;
        named.ChannelId = c.channelId;
        named.TokenId = c.tokenId;
        p.client->SetSecurityToken(named);
        ASSERT_TRUE(WriteMSG(*p.client, p.clientBuf, 1, "i=428", Request(100, 1)).Err.Ok()) << c.name;
        auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
        if (c.status == 0) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
            EXPECT_EQ((*got)->TypeId(), "i=428") << c.name;
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().AsStatus(), c.status) << c.name << ": " << got.error().Message();
        EXPECT_EQ(ErrorReportStatus(got.error())->Code, c.status) << c.name;
    }
}

// A served channel whose token runs out without a renewal stops waiting for chunks.
TEST(SecureChannel, AServedChannelEndsWhenItsTokenExpires) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.server->SetRole(ConnectionRole::Server);
    tns::ChannelSecurityToken t;
    t.ChannelId = 7;
    t.TokenId = 1;
    t.RevisedLifetime = 40;  // 50 ms with its grace
    p.server->SetSecurityToken(t);
    const auto start = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] { return ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint); });
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto got = reading.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(got.error().AsStatus(), 0x80870000u) << got.error().Message();
}

// The keys and the token id of a write come from one snapshot: a reply built before a
// renewal and written after it names the new token, so the peer opens it with the new keys.
TEST(SecureChannel, AReplyBuiltBeforeARenewalGoesOutUnderTheNewTokenAndItsKeys) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    p.Secure(uapolicy::Basic256Sha256URI, Mode::SignAndEncrypt, 1);
    auto reply = NewSymmetric(*p.server, 5, message_type::Final, "i=428", Request(100, 5));
    reply->SetMessageSize(uint32_t(reply->SizeDefaultBinary()));
    auto sn = uapolicy::GenerateSecureChannelNonce(uapolicy::Basic256Sha256URI);
    auto cn = uapolicy::GenerateSecureChannelNonce(uapolicy::Basic256Sha256URI);
    auto sa = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, *sn, *cn);
    auto ca = uapolicy::NewSymmetric(uapolicy::Basic256Sha256URI, *cn, *sn);
    tns::ChannelSecurityToken t2 = p.server->SecurityToken();
    t2.TokenId = 2;
    p.server->SetSecurity({Mode::SignAndEncrypt, t2, *sa});
    p.client->SetSecurity({Mode::SignAndEncrypt, t2, *ca});
    ASSERT_TRUE(WriteMessage(*p.server, reply, p.serverBuf).Ok());
    auto got = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const auto* h = dynamic_cast<const SymmetricSecurityHeader*>((*got)->SecurityHeader());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->TokenId, 2u);
}

// What the receive buffer negotiated with the peer bounds each chunk it sends, though the
// connection's buffer (the endpoint's) is larger.
TEST(SecureChannel, AChunkAboveTheNegotiatedReceiveBufferIsRefused) {
    struct Case {
        const char* name;
        uint32_t declared;  // the MessageSize the chunk header claims
    } cases[] = {{"one byte above", 8193}, {"4 GB", 0xFFFFFFFFu}, {"the whole connection buffer", 65535}};
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.server->SetAcknowledge(Acknowledge(0, 8192, 8192, 0, 0));
        (void)p.server->SetReadDeadline(tcp::After(5s));  // a chunk waited for would never come
        std::vector<uint8_t> head(8);
        const uint32_t word = message_type::Final;
        std::memcpy(head.data(), &word, 4);
        std::memcpy(head.data() + 4, &c.declared, 4);
        ASSERT_TRUE(p.client->Write(head).has_value()) << c.name;
        auto got = ReadFinal(p.serverBuf, *p.server, &p.serverEndpoint);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().AsStatus(), 0x80800000u) << c.name << ": " << got.error().Message();
    }
}

// A reply that the client's MaxMessageSize or MaxChunkCount cannot take becomes a fault
// that it can, carrying the request's handle; the channel goes on.
TEST(SecureChannel, AReplyAboveThePeersLimitsIsAnsweredWithAFault) {
    struct Case {
        const char* name;
        Acknowledge serverLimits;  // as negotiated with the client's Hello
        bool fault;
    } cases[] = {
        {"no limits", Acknowledge(0, 65535, 65535, 0, 0), false},
        {"above MaxMessageSize", Acknowledge(0, 65535, 65535, 4096, 0), true},
        {"more chunks than MaxChunkCount", Acknowledge(0, 65535, 8192, 0, 2), true},
        {"within both", Acknowledge(0, 65535, 8192, 65536, 4), false},
    };
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.server->SetAcknowledge(c.serverLimits);
        auto resp = std::make_shared<tns::FindServersResponse>();
        resp->ResponseHeader.RequestHandle = 42;
        std::vector<tns::ApplicationDescription> servers(20);
        for (auto& d : servers) d.ApplicationUri = std::string(1000, 'u');
        resp->Servers = servers;
        auto w = WriteMSG(*p.server, p.serverBuf, 9, "i=425", resp);
        ASSERT_TRUE(w.Err.Ok()) << c.name << ": " << w.Err.Message();
        auto got = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
        EXPECT_EQ((*got)->RequestId(), 9u) << c.name;
        if (!c.fault) {
            EXPECT_EQ((*got)->TypeId(), "i=425") << c.name;
            continue;
        }
        ASSERT_EQ((*got)->TypeId(), "i=397") << c.name;
        const auto* f = dynamic_cast<const tns::ServiceFault*>((*got)->Body());
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->ResponseHeader.ServiceResult.Code, 0x80B90000u) << c.name;
        EXPECT_EQ(f->ResponseHeader.RequestHandle, 42u) << c.name;
    }
}

// A reply sized as it is written (a service's reply) leaves exactly as the same reply sized
// by its builder first: one chunk or many, refused for the peer's limits, or failing in a
// buffer too short for it. Under None the chunks read off the socket match byte for byte
// but for their sequence numbers; under the secured modes the decoded replies match.
TEST(SecureChannel, AReplySizedOnWriteLeavesAsOneSizedBeforehand) {
    struct Case {
        const char* name;
        Acknowledge limits;  // as negotiated with the client's Hello
        Mode mode;
        bool relative;     // body size counted from the chunk payload
        int64_t size;      // encoding id and body, in bytes
        size_t bufSize;    // the writer's buffer, 0 for the pair's own
        size_t chunks;     // as read by the client, 0 when the write fails
    } cases[] = {
        {"small", Acknowledge(0, 65535, 65535, 0, 0), Mode::None, false, 300, 0, 1},
        {"small signed", Acknowledge(0, 65535, 65535, 0, 0), Mode::Sign, false, 300, 0, 1},
        {"small encrypted", Acknowledge(0, 65535, 65535, 0, 0), Mode::SignAndEncrypt, false, 300, 0, 1},
        {"exactly one payload", Acknowledge(0, 65535, 8192, 0, 0), Mode::None, true, 0, 0, 1},
        {"one byte past one payload", Acknowledge(0, 65535, 8192, 0, 0), Mode::None, true, 1, 0, 2},
        {"one byte past one payload, encrypted", Acknowledge(0, 65535, 8192, 0, 0), Mode::SignAndEncrypt, true, 1, 0, 2},
        {"three payloads and a bit", Acknowledge(0, 65535, 8192, 0, 0), Mode::Sign, true, 3 * 8168 + 5, 0, 4},
        {"a chunk of exactly MaxMessageSize", Acknowledge(0, 65535, 65535, 4096, 0), Mode::None, false, 4096 - 24, 0, 1},
        // The body is within the limit, its chunk is not: the reply becomes the fault.
        {"a body of exactly MaxMessageSize", Acknowledge(0, 65535, 65535, 4096, 0), Mode::None, false, 4096, 0, 1},
        {"one byte past MaxMessageSize", Acknowledge(0, 65535, 65535, 4096, 0), Mode::None, false, 4097, 0, 1},
        {"past MaxMessageSize, encrypted", Acknowledge(0, 65535, 65535, 4096, 0), Mode::SignAndEncrypt, false, 5000, 0, 1},
        {"more chunks than MaxChunkCount", Acknowledge(0, 65535, 8192, 0, 2), Mode::None, true, 8168 + 10, 0, 1},
        {"as many chunks as MaxChunkCount", Acknowledge(0, 65535, 8192, 0, 2), Mode::None, true, 10, 0, 2},
        {"one chunk, longer than the writer's buffer", Acknowledge(0, 65535, 65535, 0, 0), Mode::None, false, 5000, 4000, 0},
        {"signed, no room for the signature", Acknowledge(0, 65535, 65535, 0, 0), Mode::Sign, false, 4000 - 24, 4000, 0},
    };
    auto reply = [](size_t uriLength) {
        auto resp = std::make_shared<tns::FindServersResponse>();
        resp->ResponseHeader.RequestHandle = 42;
        std::vector<tns::ApplicationDescription> servers(1);
        servers[0].ApplicationUri = std::string(uriLength, 'u');
        resp->Servers = servers;
        return resp;
    };
    struct Sent {
        velmora::Error err;
        uint32_t messageSize = 0;
        std::vector<opc::Bytes> chunks;  // raw under None, else the decoded reply's body
        std::vector<uint32_t> sequenceNumbers;  // under None
        std::string typeId;
    };
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        if (c.mode != Mode::None) p.Secure(uapolicy::Basic256Sha256URI, c.mode);
        p.server->SetAcknowledge(c.limits);
        const uint32_t payload = ChunkPayload(c.limits.SendBufferSize, p.server->Security());
        const int64_t target = c.relative ? int64_t(payload) + c.size : c.size;
        const size_t base = ua::ExpandedNodeId("i=425").SizeDefaultBinary() + reply(0)->SizeDefaultBinary();
        ASSERT_GE(target, int64_t(base)) << c.name;
        auto body = reply(size_t(target) - base);
        ASSERT_EQ(ua::ExpandedNodeId("i=425").SizeDefaultBinary() + body->SizeDefaultBinary(), size_t(target)) << c.name;
        if (c.bufSize) p.serverBuf.assign(c.bufSize, 0);

        Sent ways[2];
        for (int sizedOnWrite = 0; sizedOnWrite < 2; ++sizedOnWrite) {
            Sent& w = ways[sizedOnWrite];
            auto m = NewSymmetric(*p.server, 9, message_type::Final, "i=425", body);
            if (sizedOnWrite) {
                m->SetSizedOnWrite(true);
            } else {
                m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
            }
            w.err = WriteMessage(*p.server, m, p.serverBuf);
            w.messageSize = m->MessageSize();
            EXPECT_FALSE(m->SizedOnWrite()) << c.name;
            if (w.err) continue;
            if (c.mode == Mode::None) {
                for (;;) {
                    auto n = ReadMessage(*p.client, p.clientBuf);
                    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().Message();
                    opc::Bytes chunk(p.clientBuf.begin(), p.clientBuf.begin() + *n);
                    w.sequenceNumbers.push_back(Le32(chunk, 16));
                    std::memset(chunk.data() + 16, 0, 4);  // compared on their own below
                    const bool final = chunk[3] == 'F';
                    w.chunks.push_back(std::move(chunk));
                    if (final) break;
                }
            } else {
                auto got = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
                ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
                w.typeId = (*got)->TypeId();
                w.chunks.push_back(opc::Bytes((*got)->Body()->SizeDefaultBinary()));
                ASSERT_TRUE((*got)->Body()->MarshalDefaultBinary(w.chunks.back(), 0)) << c.name;
            }
        }
        EXPECT_EQ(ways[1].err.Message(), ways[0].err.Message()) << c.name;
        EXPECT_EQ(ways[1].err.Ok(), c.chunks != 0) << c.name << ": " << ways[1].err.Message();
        EXPECT_EQ(ways[1].messageSize, ways[0].messageSize) << c.name;
        EXPECT_EQ(ways[1].typeId, ways[0].typeId) << c.name;
        EXPECT_EQ(ways[1].chunks, ways[0].chunks) << c.name;
        if (c.mode == Mode::None) {
            EXPECT_EQ(ways[1].chunks.size(), c.chunks) << c.name;
            // The second way's chunks carry the numbers right after the first way's.
            for (size_t i = 0; i < ways[1].sequenceNumbers.size() && !ways[0].sequenceNumbers.empty(); ++i)
                EXPECT_EQ(ways[1].sequenceNumbers[i], ways[0].sequenceNumbers.back() + 1 + i) << c.name << ", chunk " << i;
        }
    }
}

// MaxMessageSize bounds all that a reply takes on the wire, its chunks' headers, padding
// and signatures with its body, as a peer may count it so: a reply of exactly the limit
// goes out, one byte more is answered with the fault, however the reply was sized.
TEST(SecureChannel, MaxMessageSizeBoundsAllAReplyTakesOnTheWire) {
    struct Case {
        const char* name;
        Mode mode;
        uint32_t sendBuffer;
        size_t uriLength;  // makes the reply this long, less some 60 bytes
    } cases[] = {
        {"one chunk", Mode::None, 65535, 3000},
        {"one chunk, signed", Mode::Sign, 65535, 3000},
        {"one chunk, encrypted", Mode::SignAndEncrypt, 65535, 3001},
        {"four chunks", Mode::None, 8192, 30000},
        {"four chunks, signed", Mode::Sign, 8192, 30000},
        {"four chunks, encrypted", Mode::SignAndEncrypt, 8192, 30007},
    };
    auto reply = [](size_t uriLength) {
        auto resp = std::make_shared<tns::FindServersResponse>();
        resp->ResponseHeader.RequestHandle = 42;
        resp->Servers = std::vector<tns::ApplicationDescription>(1);
        (*resp->Servers)[0].ApplicationUri = std::string(uriLength, 'u');
        return resp;
    };
    for (const auto& c : cases) {
        for (bool sizedOnWrite : {false, true}) {
            const std::string name = std::string(c.name) + (sizedOnWrite ? ", sized on write" : "");
            // Sends the reply on a fresh pair whose server holds the client to `limit`.
            auto send = [&](uint32_t limit, auto&& look) {
                Pair p(Acknowledge(0, 65535, 65535, 0, 0));
                if (c.mode != Mode::None) p.Secure(uapolicy::Basic256Sha256URI, c.mode);
                p.server->SetAcknowledge(Acknowledge(0, 65535, c.sendBuffer, limit, 0));
                auto m = NewSymmetric(*p.server, 9, message_type::Final, "i=425", reply(c.uriLength));
                if (sizedOnWrite) {
                    m->SetSizedOnWrite(true);
                } else {
                    m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
                }
                ASSERT_TRUE(WriteMessage(*p.server, m, p.serverBuf).Ok()) << name;
                look(p);
            };
            uint64_t wire = 0;
            size_t chunks = 0;
            send(0, [&](Pair& p) {
                for (;;) {
                    auto n = ReadMessage(*p.client, p.clientBuf);
                    ASSERT_TRUE(n.has_value()) << name << ": " << n.error().Message();
                    wire += *n;
                    ++chunks;
                    if (p.clientBuf[3] == 'F') break;
                }
            });
            EXPECT_EQ(chunks, c.sendBuffer == 8192 ? 4u : 1u) << name;
            for (const auto& [limit, delivered] : {std::pair{wire, true}, std::pair{wire - 1, false}}) {
                send(static_cast<uint32_t>(limit), [&](Pair& p) {
                    auto got = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
                    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
                    EXPECT_EQ((*got)->TypeId(), delivered ? "i=425" : "i=397") << name << ", limit " << limit;
                    EXPECT_EQ((*got)->RequestId(), 9u) << name;
                });
            }
        }
    }
}

// Dropping a channel from outside tells the application's close hook, once however many
// paths report the same close.
TEST(SecureChannel, ClosingFromOutsideTellsTheCloseHookOnce) {
    Pair p(Acknowledge(0, 65535, 65535, 0, 0));
    auto app = std::make_shared<application::Application>();
    auto events = std::make_shared<event_manager::EventManager>();
    int calls = 0;
    std::shared_ptr<SecureChannel> seen;
    events->SetCloseChannelEvent([&](const std::shared_ptr<Endpoint>&, const std::shared_ptr<SecureChannel>& ch) {
        ++calls;
        seen = ch;
    });
    app->SetEventManager(events);
    const std::shared_ptr<SecureChannel> ch = p.server;
    ASSERT_TRUE(CloseSecureChannel(ch, nullptr, app).Ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, ch);
    // The connection thread unwinding after the close finds it reported.
    EXPECT_FALSE(ch->TakeCloseReport());
    EXPECT_FALSE(CloseSecureChannel(ch, nullptr, app).Ok());
    EXPECT_EQ(calls, 1);
    // Without a hook the close still happens and is no error.
    Pair q(Acknowledge(0, 65535, 65535, 0, 0));
    auto bare = std::make_shared<application::Application>();
    bare->SetEventManager(std::make_shared<event_manager::EventManager>());
    EXPECT_TRUE(CloseSecureChannel(q.server, nullptr, bare).Ok());
    EXPECT_FALSE(q.server->Read(q.serverBuf).has_value());
}

// The one ERR that tells a peer why its connection ends: its status comes from the error,
// and nothing is sent for an orderly end, a peer that is gone, in the client role, or a
// second time.
TEST(SecureChannel, AFatalErrorIsReportedOnceWithItsStatus) {
    struct Case {
        const char* name;
        ConnectionRole role;
        velmora::Error why;
        uint32_t status;  // 0: no ERR
    } cases[] = {
        {"a refusal", ConnectionRole::Server, velmora::Error::Wrap("x: ", status_code::BadTcpMessageTypeInvalid.ToError()),
         0x807E0000u},
        {"before the Hello", ConnectionRole::Undecided, status_code::BadTcpEndpointUrlInvalid.ToError(), 0x80830000u},
        {"a wait that timed out", ConnectionRole::Server, velmora::Error::Wrap("read: ", tcp::Timeout()), 0x800A0000u},
        {"an error without a status", ConnectionRole::Server, velmora::Error::Text("x509: odd"), 0x80820000u},
        {"the client role", ConnectionRole::Client, status_code::BadTcpMessageTypeInvalid.ToError(), 0},
        {"an orderly close", ConnectionRole::Server, status_code::StatusCode{0}.ToError(), 0},
        {"a peer that left", ConnectionRole::Server, velmora::Error::Wrap("read: ", tcp::EndOfFile()), 0},
    };
    for (const auto& c : cases) {
        Pair p(Acknowledge(0, 65535, 65535, 0, 0));
        p.server->SetRole(c.role);
        ReportError(*p.server, c.why, p.serverBuf);
        if (c.status != 0) ReportError(*p.server, status_code::BadSecurityChecksFailed.ToError(), p.serverBuf);
        (void)p.client->SetReadDeadline(tcp::After(100ms));
        auto got = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
        if (c.status == 0) {
            EXPECT_TRUE(!got && got.error().Is(tcp::Timeout())) << c.name << ": something was sent";
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
        ASSERT_EQ((*got)->MessageType(), message_type::Error) << c.name;
        const auto* e = dynamic_cast<const Error*>((*got)->Body());
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->StatusCode.Code, c.status) << c.name;
        EXPECT_EQ(e->Reason.value_or(""), c.why.Message()) << c.name;
        // The second report was not sent.
        auto more = ReadFinal(p.clientBuf, *p.client, &p.clientEndpoint);
        EXPECT_TRUE(!more && more.error().Is(tcp::Timeout())) << c.name << ": a second ERR";
    }
}

}  // namespace
}  // namespace velmora::ui
