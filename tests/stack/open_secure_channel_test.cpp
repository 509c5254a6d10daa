// The OpenSecureChannel stage over a loopback connection: the client side writes real
// OpenSecureChannel requests, the stage answers on the server side, and the client reads
// the reply back.
#include <gtest/gtest.h>

#include <future>

#include "messages/tns/discovery.h"
#include "stack/channel_fakes.h"
#include "stack/pki/peer_certificate.h"
#include "stack/service/open_secure_channel.h"
#include "stack/uacp/conn.h"
#include "stack/uapolicy/name.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/secure_message.h"
#include "stack/self_signed.h"
#include "stack/uapolicy_tools.h"
#include "types/status_code/status_code.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using Mode = ui::MessageSecurityMode;
using channel_testing::FakeEndpoint;
using uapolicy::testing::SelfSigned;
namespace rt = security_token_request_type;

// Two ends of one loopback connection, driven in turn by the test: the client end writes, the
// server end reads and runs the stage, the client end reads the answer. Each Pair has its own
// endpoint, so whatever two Pairs share in a test comes from the stage passed to them.
struct Pair {
    std::shared_ptr<uasc::SecureConn> server, client;
    std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
    FakeEndpoint clientEndpoint;
    // Both buffers hold 65536 bytes, one more than the 65535 limits given to the channels, so a
    // chunk of the largest agreed size still fits.
    ui::Buffer serverBuf{65536};
    std::vector<uint8_t> clientBuf = std::vector<uint8_t>(65536);

    Pair() {
        // The same limits go to both channels and both endpoints, so neither end sends a chunk
        // that the other would find too large.
        const ui::Acknowledge limits(0, 65535, 65535, 0, 0);
        auto ends = channel_testing::Loopback();
        server = channel_testing::ChannelOver(std::move(ends.Accepted), limits);
        client = channel_testing::ChannelOver(std::move(ends.Dialled), limits);
        endpoint->Limits = limits;
        clientEndpoint.Limits = limits;
    }
    // The results are dropped on purpose: a test may already have ended the connection, as the
    // refused requests do, and a close that then fails says nothing about the stage.
    ~Pair() {
        (void)server->Close();
        (void)client->Close();
    }

    // Sends an OpenSecureChannel request under the None policy (or `policy`, sent as it
    // is) and runs the stage on what the server reads; the stage's result and the reply.
    std::pair<ui::RunResult, std::shared_ptr<ui::Message>> Open(ReceiveOpenSecureChannelRequest& stage,
                                                                 rt::SecurityTokenRequestType type, Mode mode,
                                                                 std::optional<std::string> policy = std::nullopt,
                                                                 uint32_t lifetime = 0) {
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestHeader.RequestHandle = 5;
        req->RequestType = type;
        req->SecurityMode = mode;
        // The nonce is 32 equal bytes, and the counter moves on with each call. The first Open on
        // a Pair sends 32 ones and the second 32 twos, so a renewal never repeats the nonce of the
        // issue just before it.
        req->ClientNonce = opc::Bytes(32, uint8_t(nonce_++));
        req->RequestedLifetime = lifetime;
        if (policy) {
            // Only the policy URI is replaced in a copy of the current header; the other fields
            // stay as they were. The changed header remains set on the client, so a later Open
            // without a policy still sends this one.
            ui::AsymmetricSecurityHeader h = client->AsymmetricSecurityHeader();
            h.SecurityPolicyURI = opc::Bytes(policy->begin(), policy->end());
            client->SetAsymmetricSecurityHeader(h);
        }
        return Send(stage, req);
    }

    // Sends `req` as request 9 and runs the stage on what the server reads (kept in
    // `received`); the stage's result and the reply.
    std::pair<ui::RunResult, std::shared_ptr<ui::Message>> Send(ReceiveOpenSecureChannelRequest& stage,
                                                                 std::shared_ptr<tns::OpenSecureChannelRequest> req) {
        auto opn = ui::NewAsymmetric(*client, 9, ui::message_type::Open, "i=446", std::move(req));
        // The size can be taken only once the body is attached, because it is computed from the
        // binary encoding of the whole message.
        opn->SetMessageSize(uint32_t(opn->SizeDefaultBinary()));
        EXPECT_TRUE(ui::WriteMessage(*client, opn, clientBuf).Ok());
        // The error may be read only when there is no value, hence the conditional in the failure
        // text here and for the reply below.
        auto got = ui::ReadFinal(serverBuf.Span(), *server, endpoint.get());
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
        // Without a request there is nothing to run, so the caller gets a default result and a
        // null reply. Tests therefore check the reply for null before they look into it.
        if (!got) return {};
        received = *got;
        ui::Context ctx;
        auto r = stage.Run(ctx, serverBuf, *got, server, endpoint, nullptr);
        // The stage has run to its end before the client reads, so the server channel is already
        // in its final state when a test looks at the reply. The client still decodes with the
        // security it held when it sent the request; nothing here moves it to the new token.
        auto back = ui::ReadFinal(clientBuf, *client, &clientEndpoint);
        EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().Message());
        return {r, back ? *back : nullptr};
    }

    std::shared_ptr<ui::Message> received;
    // Fill byte of the next nonce. It is narrowed to eight bits where it is used.
    int nonce_ = 1;
};

// Returns the service result of a ServiceFault, or 0 for any other body. As 0 is also a good
// status, a test that expects a fault compares with the exact code.
uint32_t FaultStatus(const ui::Message& m) {
    const auto* f = dynamic_cast<const tns::ServiceFault*>(m.Body());
    return f ? f->ResponseHeader.ServiceResult.Code : 0;
}

// The status of an ERR message; 0 for any other message.
uint32_t ErrStatus(const ui::Message& m) {
    // The cast gives null for another body type, and the message type is checked as well, so a
    // fault sent inside an ordinary message is not taken for an ERR.
    const auto* e = dynamic_cast<const ui::Error*>(m.Body());
    return m.MessageType() == ui::message_type::Error && e ? e->StatusCode.Code : 0;
}

// One stage serves two connections with separate endpoints, which shows that the id counters
// belong to the stage. The (channel, token) pairs come out as a: (1, 1), b: (2, 2), then a again:
// (1, 3), since a renewal keeps its channel id but draws the next token from the shared counter.
TEST(OpenSecureChannel, IdsAreSharedByTheEndpointAndTheTokenChangesAfterTheReply) {
    ReceiveOpenSecureChannelRequest stage;
    Pair a, b;
    auto [r1, reply1] = a.Open(stage, rt::SecurityTokenRequestType::Issue, Mode::None, std::nullopt, 60000);
    ASSERT_TRUE(r1.Err.Ok()) << r1.Err.Message();
    ASSERT_NE(reply1, nullptr);
    const auto* resp = dynamic_cast<const tns::OpenSecureChannelResponse*>(reply1->Body());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(reply1->TypeId(), "i=449");
    EXPECT_EQ(resp->SecurityToken.ChannelId, 1u);
    EXPECT_EQ(resp->SecurityToken.TokenId, 1u);
    // A requested lifetime of 60000 is granted unchanged. The second connection below asks for 0
    // and gets 3600000 instead.
    EXPECT_EQ(resp->SecurityToken.RevisedLifetime, 60000u);
    EXPECT_EQ(resp->ServerNonce->size(), 32u);
    EXPECT_EQ(a.server->SecurityToken().ChannelId, 1u);
    EXPECT_EQ(a.server->SecurityMode(), Mode::None);
    // The client adopts the token by hand, because Open leaves the client channel as it was. The
    // renewal further down has to name channel 1, and the message takes its channel id from this
    // token.
    a.client->SetSecurityToken(resp->SecurityToken);

    auto [r2, reply2] = b.Open(stage, rt::SecurityTokenRequestType::Issue, Mode::None);
    ASSERT_TRUE(r2.Err.Ok());
    const auto* resp2 = dynamic_cast<const tns::OpenSecureChannelResponse*>(reply2->Body());
    ASSERT_NE(resp2, nullptr);
    EXPECT_EQ(resp2->SecurityToken.ChannelId, 2u);
    EXPECT_EQ(resp2->SecurityToken.TokenId, 2u);
    EXPECT_EQ(resp2->SecurityToken.RevisedLifetime, 3600000u);

    auto [r3, reply3] = a.Open(stage, rt::SecurityTokenRequestType::Renew, Mode::None);
    ASSERT_TRUE(r3.Err.Ok());
    const auto* resp3 = dynamic_cast<const tns::OpenSecureChannelResponse*>(reply3->Body());
    ASSERT_NE(resp3, nullptr);
    // Same channel as at the first issue, but token 3, because the other connection took token 2
    // in between.
    EXPECT_EQ(resp3->SecurityToken.ChannelId, 1u);
    EXPECT_EQ(resp3->SecurityToken.TokenId, 3u);
    EXPECT_EQ(a.server->SecurityToken().TokenId, 3u);
}

// The counter is advanced before it is returned: from 0xFFFFFFFE it gives 0xFFFFFFFF, and the next
// step gives 1. Zero is skipped because it is the channel id of a connection that has not been
// issued one.
TEST(OpenSecureChannel, ChannelIdsWrapPastTheLastToOne) {
    ChannelCounters ids;
    ids.SecureChannelId = 0xFFFFFFFEu;
    EXPECT_EQ(ids.NextChannelId(), 0xFFFFFFFFu);
    EXPECT_EQ(ids.NextChannelId(), 1u);
}

TEST(OpenSecureChannel, RefusedRequests) {
    // A policy URI that is not matched exactly and a mode that does not fit its policy are refused
    // with different statuses, so each row pins down which check answered.
    struct Case {
        std::string name;
        Mode mode;
        std::optional<std::string> policy;
        uint32_t status;
    } cases[] = {
        {"misspelt policy", Mode::Sign, std::string(uapolicy::Basic256Sha256URI) + "x", 0x80550000u},
        {"empty policy", Mode::SignAndEncrypt, std::string(), 0x80550000u},
        {"None policy with Sign", Mode::Sign, std::string(uapolicy::NoneURI), 0x80540000u},
    };
    // Built as the receive path hands them over, so that only the stage decides.
    for (const auto& c : cases) {
        // A new connection and new counters for each row keep one refusal from affecting the next,
        // and let the counter be compared with 0 at the end.
        Pair p;
        ChannelCounters ids;
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestType = rt::SecurityTokenRequestType::Issue;
        req->SecurityMode = c.mode;
        auto h = std::make_shared<ui::AsymmetricSecurityHeader>();
        if (c.policy) h->SecurityPolicyURI = opc::Bytes(c.policy->begin(), c.policy->end());
        ui::MSG m(ui::message_type::Open, 0, 0, h, 1, 9, "i=446", req);
        OpenResult r = OpenSecureChannel(ids, m, *p.server, *p.endpoint);
        EXPECT_EQ(r.Refusal.AsStatus(), c.status) << c.name << ": " << r.Refusal.Message();
        EXPECT_EQ(r.Reply, nullptr) << c.name;
        EXPECT_FALSE(r.After.has_value()) << c.name;
        // The refusal comes before a channel id is drawn, so rejected requests use up none.
        EXPECT_EQ(ids.SecureChannelId.load(), 0u) << c.name;
    }
}

// The client claims channel 4 on a server that has issued nothing. The reply is an ERR message
// rather than a fault, the stage returns the same status as its own error, and the server's
// channel id stays 0.
TEST(OpenSecureChannel, AWrongChannelIdIsRefusedWithAnErrorThatEndsTheConnection) {
    ReceiveOpenSecureChannelRequest stage;
    Pair p;
    tns::ChannelSecurityToken t;
    t.ChannelId = 4;
    p.client->SetSecurityToken(t);
    auto [r, reply] = p.Open(stage, rt::SecurityTokenRequestType::Issue, Mode::None);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ErrStatus(*reply), 0x80220000u);
    EXPECT_EQ(r.Err.AsStatus(), 0x80220000u) << r.Err.Message();
    EXPECT_EQ(p.server->SecurityToken().ChannelId, 0u);
}

// The whole handshake with real keys: the request and its reply travel under the RSA algorithm,
// and what follows uses keys derived from the two nonces. The client sends the request under
// SignAndEncrypt while asking for Sign, because the requested mode governs the messages after the
// handshake.
TEST(OpenSecureChannel, SecuredIssueRepliesUnderRsaThenSwitchesToTheSymmetricKeys) {
    uapolicy::testing::PrepareKeys({2048});
    const auto& serverKey = uapolicy::testing::Key(2048);
    const auto& clientKey = uapolicy::testing::OtherKey(2048);
    auto cert = SelfSigned;
    const std::string_view uri = uapolicy::Basic256Sha256URI;
    ReceiveOpenSecureChannelRequest stage;
    Pair p;
    p.endpoint->Cert = cert(serverKey.Private);
    p.clientEndpoint.Cert = cert(clientKey.Private);
    ui::AsymmetricSecurityHeader h;
    h.SecurityPolicyURI = opc::Bytes(uri.begin(), uri.end());
    h.SenderCertificate = p.clientEndpoint.Cert.Chain[0];
    // The thumbprint names the certificate whose public key the client encrypts for, so it must be
    // computed from the server's certificate, not from the client's own.
    h.ReceiverCertificateThumbprint = *uapolicy::Thumbprint(p.endpoint->Cert.Chain[0]);
    p.client->SetAsymmetricSecurityHeader(h);
    // Each side combines its own private key with the other's public key: the private key signs
    // and decrypts, the public key encrypts and verifies.
    auto clientAlg = uapolicy::NewAsymmetric(uri, clientKey.Private, serverKey.Public);
    ASSERT_TRUE(clientAlg.has_value());
    // The token is left empty because no channel has been issued yet, so the request goes out with
    // channel id 0.
    p.client->SetSecurity({Mode::SignAndEncrypt, {}, *clientAlg});

    auto req = std::make_shared<tns::OpenSecureChannelRequest>();
    req->RequestType = rt::SecurityTokenRequestType::Issue;
    req->SecurityMode = Mode::Sign;
    req->ClientNonce = opc::Bytes(32, 3);
    auto [r, back] = p.Send(stage, req);
    ASSERT_TRUE(r.Err.Ok()) << r.Err.Message();
    // The client still holds only the RSA algorithm here. That the reply decodes at all shows the
    // server sent it before it changed to the symmetric keys.
    ASSERT_NE(back, nullptr);
    const auto* resp = dynamic_cast<const tns::OpenSecureChannelResponse*>(back->Body());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(p.server->SecurityMode(), Mode::Sign);
    EXPECT_EQ(p.server->SecurityToken().TokenId, resp->SecurityToken.TokenId);
    // The certificate the chunk's decoder parsed is the one the channel keeps.
    const auto* sent = dynamic_cast<const ui::AsymmetricSecurityHeader*>(p.received->SecurityHeader());
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(p.server->RemoteCertificate(), nullptr);
    // This compares pointers, not contents: the channel holds the very object that the decoder
    // attached to the header, so the certificate was not parsed a second time. The next check ties
    // that object to the bytes the client sent.
    EXPECT_EQ(p.server->RemoteCertificate(), sent->ParsedSenderCertificate);
    EXPECT_EQ(p.server->RemoteCertificate()->Der(), p.clientEndpoint.Cert.Chain[0]);

    // Both sides now hold the symmetric keys of the two nonces: a signed request goes through.
    auto sym = uapolicy::NewSymmetric(uri, *req->ClientNonce, *resp->ServerNonce);
    ASSERT_TRUE(sym.has_value());
    // The server switched while the stage ran; the client has to do it by hand. It passes its own
    // nonce first and the server's second. If the two sides derived different keys, the signature
    // on the request below would not verify and the read would fail.
    p.client->SetSecurity({Mode::Sign, resp->SecurityToken, *sym});
    auto ge = std::make_shared<tns::GetEndpointsRequest>();
    ASSERT_TRUE(ui::WriteMSG(*p.client, p.clientBuf, 10, "i=428", ge).Err.Ok());
    auto next = ui::ReadFinal(p.serverBuf.Span(), *p.server, p.endpoint.get());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ((*next)->TypeId(), "i=428");
}

// What the channel was issued with binds every renewal of it; an Issue is made once.
TEST(OpenSecureChannel, ARenewalKeepsThePolicyModeAndCertificateOfTheIssue) {
    uapolicy::testing::PrepareKeys({2048});
    const ui::Certificate server = SelfSigned(uapolicy::testing::Key(2048).Private);
    const ui::Certificate client = SelfSigned(uapolicy::testing::OtherKey(2048).Private);
    const ui::Certificate intruder = SelfSigned(uapolicy::testing::Key(2048).Private);
    const std::string b256 = std::string(uapolicy::Basic256Sha256URI), none = std::string(uapolicy::NoneURI);
    // The state the server channel is put in before the request: Fresh has no token, Unsecured
    // holds token 1 under None, and Secured holds token 1 under SignAndEncrypt with a policy and a
    // client certificate on record.
    enum class Channel { Fresh, Unsecured, Secured };
    // Each refused row departs from the issue in what its name says. A channel id that does not
    // match, or was never issued, gives 0x80220000; a change of policy, mode or certificate, or a
    // second issue, gives 0x80130000. A null cert leaves the sender certificate unset.
    struct Case {
        std::string name;
        Channel channel;
        rt::SecurityTokenRequestType type;
        std::string policy;
        Mode mode;
        const ui::Certificate* cert;
        uint32_t channelId;
        uint32_t status;  // 0: granted
    } cases[] = {
        {"renewal as issued", Channel::Secured, rt::SecurityTokenRequestType::Renew, b256, Mode::SignAndEncrypt, &client, 1, 0},
        {"renewal downgraded to None", Channel::Secured, rt::SecurityTokenRequestType::Renew, none, Mode::None, nullptr, 1,
         0x80130000u},
        {"renewal under another policy", Channel::Secured, rt::SecurityTokenRequestType::Renew,
         std::string(uapolicy::Aes128Sha256RsaOaepURI), Mode::SignAndEncrypt, &client, 1, 0x80130000u},
        {"renewal in another mode", Channel::Secured, rt::SecurityTokenRequestType::Renew, b256, Mode::Sign, &client, 1,
         0x80130000u},
        {"renewal by another certificate", Channel::Secured, rt::SecurityTokenRequestType::Renew, b256,
         Mode::SignAndEncrypt, &intruder, 1, 0x80130000u},
        {"renewal of another channel", Channel::Secured, rt::SecurityTokenRequestType::Renew, b256, Mode::SignAndEncrypt,
         &client, 2, 0x80220000u},
        {"second issue on a secured channel", Channel::Secured, rt::SecurityTokenRequestType::Issue, none, Mode::None,
         nullptr, 1, 0x80130000u},
        {"renewal of an unsecured channel", Channel::Unsecured, rt::SecurityTokenRequestType::Renew, none, Mode::None,
         nullptr, 1, 0},
        {"unsecured renewal asking for Sign", Channel::Unsecured, rt::SecurityTokenRequestType::Renew, none, Mode::Sign,
         nullptr, 1, 0x80130000u},
        {"renewal before any issue", Channel::Fresh, rt::SecurityTokenRequestType::Renew, none, Mode::None, nullptr, 0,
         0x80220000u},
    };
    for (const auto& c : cases) {
        Pair p;
        p.endpoint->Cert = server;
        ChannelCounters ids;
        // The counters stand as if the first issue had just been made. A granted renewal must then
        // return token 2, and a refused one must leave the counter at 1.
        ids.SecureChannelId = 1;
        ids.TokenId = 1;
        tns::ChannelSecurityToken issued;
        issued.ChannelId = 1;
        issued.TokenId = 1;
        issued.RevisedLifetime = 60000;
        p.server->SetClientNonce(opc::Bytes(32, 1));
        // The channel state is set directly instead of through a first handshake. No algorithm is
        // needed, since no message crosses the connection in this test. A Fresh channel matches
        // neither branch and stays as it was built.
        if (c.channel == Channel::Secured) {
            ui::AsymmetricSecurityHeader h;
            h.SecurityPolicyURI = opc::Bytes(b256.begin(), b256.end());
            h.SenderCertificate = client.Chain[0];
            p.server->SetRemoteAsymmetricSecurityHeader(h);
            p.server->SetSecurity({Mode::SignAndEncrypt, issued, nullptr});
        } else if (c.channel == Channel::Unsecured) {
            p.server->SetSecurity({Mode::None, issued, nullptr});
        }
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestType = c.type;
        req->SecurityMode = c.mode;
        // Filled with twos, where the nonce recorded for the channel is all ones, so the renewal
        // brings a new nonce.
        req->ClientNonce = opc::Bytes(32, 2);
        auto h = std::make_shared<ui::AsymmetricSecurityHeader>();
        h->SecurityPolicyURI = opc::Bytes(c.policy.begin(), c.policy.end());
        if (c.cert) h->SenderCertificate = c.cert->Chain[0];
        ui::MSG m(ui::message_type::Open, 0, c.channelId, h, 1, 9, "i=446", req);
        OpenResult r = OpenSecureChannel(ids, m, *p.server, *p.endpoint);
        if (c.status == 0) {
            ASSERT_TRUE(r.Refusal.Ok()) << c.name << ": " << r.Refusal.Message();
            ASSERT_TRUE(r.After.has_value()) << c.name;
            EXPECT_EQ(r.After->Token.ChannelId, 1u) << c.name;
            EXPECT_EQ(r.After->Token.TokenId, 2u) << c.name;
            EXPECT_EQ(r.After->Mode, c.mode) << c.name;
            continue;
        }
        EXPECT_EQ(r.Refusal.AsStatus(), c.status) << c.name << ": " << r.Refusal.Message();
        EXPECT_EQ(r.Reply, nullptr) << c.name;
        EXPECT_FALSE(r.After.has_value()) << c.name;
        EXPECT_EQ(ids.TokenId.load(), 1u) << c.name << ": no token is handed out";
    }
}

// The client's certificate is parsed once, by the chunk's decoder, and the channel keeps
// that parsed form; but it stands only for the bytes it came from, so the trust list
// always judges what was sent.
TEST(OpenSecureChannel, TheCertificateCheckedAndKeptIsTheOneSent) {
    uapolicy::testing::PrepareKeys({2048});
    const ui::Certificate server = SelfSigned(uapolicy::testing::Key(2048).Private);
    const ui::Certificate good = SelfSigned(uapolicy::testing::OtherKey(2048).Private);
    // Valid from 48 hours to 24 hours before now. It uses the same key as the good certificate, so
    // the validity period is what sets the two apart.
    const ui::Certificate expired =
        uapolicy::testing::SelfSignedValid(uapolicy::testing::OtherKey(2048).Private, -48 * 3600, -24 * 3600);
    const auto goodParsed = pki::PeerCertificate::Parse(good.Chain[0]);
    const std::string b256(uapolicy::Basic256Sha256URI);
    // The third row is the telling one: the header carries the expired bytes together with the
    // parsed form of the good certificate. If the parsed form were used without comparing it with
    // the bytes, the expired certificate would be accepted.
    struct Case {
        const char* name;
        const ui::Certificate* sent;
        std::shared_ptr<const pki::PeerCertificate> parsed;  // what the header carries
        uint32_t status;                                    // 0: granted
    } cases[] = {
        {"parsed with the chunk", &good, goodParsed, 0},
        {"not parsed before", &good, nullptr, 0},
        {"expired, carrying the parse of a good one", &expired, goodParsed, status_code::BadCertificateTimeInvalid.Code},
        {"expired", &expired, nullptr, status_code::BadCertificateTimeInvalid.Code},
    };
    for (const auto& c : cases) {
        Pair p;
        p.endpoint->Cert = server;
        ChannelCounters ids;
        auto req = std::make_shared<tns::OpenSecureChannelRequest>();
        req->RequestType = rt::SecurityTokenRequestType::Issue;
        req->SecurityMode = Mode::SignAndEncrypt;
        req->ClientNonce = opc::Bytes(32, 2);
        auto h = std::make_shared<ui::AsymmetricSecurityHeader>();
        h->SecurityPolicyURI = opc::Bytes(b256.begin(), b256.end());
        h->SenderCertificate = c.sent->Chain[0];
        h->ParsedSenderCertificate = c.parsed;
        ui::MSG m(ui::message_type::Open, 0, 0, h, 1, 9, "i=446", req);
        // Even with this validator, the expired rows must be refused for their validity period.
        const auto validator = pki::NewAcceptAll();
        OpenResult r = OpenSecureChannel(ids, m, *p.server, *p.endpoint, validator.get());
        const auto kept = p.server->RemoteCertificate();
        if (c.status != 0) {
            EXPECT_EQ(r.Refusal.AsStatus(), c.status) << c.name << ": " << r.Refusal.Message();
            // A refused certificate must not stay on the channel.
            EXPECT_EQ(kept, nullptr) << c.name;
            continue;
        }
        ASSERT_TRUE(r.Refusal.Ok()) << c.name << ": " << r.Refusal.Message();
        ASSERT_TRUE(r.After.has_value()) << c.name;
        ASSERT_NE(kept, nullptr) << c.name;
        EXPECT_EQ(kept->Der(), c.sent->Chain[0]) << c.name;
        // Object identity can be asked for only when the header brought a parsed form. Without one
        // the channel has to parse the bytes itself, and the comparison of the bytes above is the
        // whole check.
        if (c.parsed) {
            EXPECT_EQ(kept, c.parsed) << c.name << ": parsed once, by the decoder";
        }
    }
}

// A request refused only once its token was made gets a fault that names that token, and
// the connection ends with the fault's status.
TEST(OpenSecureChannel, AFaultAfterTheTokenWasMadeNamesTheNewToken) {
    ReceiveOpenSecureChannelRequest stage;
    Pair p;
    // The request is built here and passed to Send, because Open has no parameter for the protocol
    // version.
    auto req = std::make_shared<tns::OpenSecureChannelRequest>();
    req->RequestHeader.RequestHandle = 5;
    req->RequestType = rt::SecurityTokenRequestType::Issue;
    req->SecurityMode = Mode::None;
    req->ClientNonce = opc::Bytes(32, 1);
    req->ClientProtocolVersion = 1;  // the endpoint speaks 0
    auto [r, back] = p.Send(stage, req);
    EXPECT_EQ(r.Err.AsStatus(), 0x80BE0000u) << r.Err.Message();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FaultStatus(*back), 0x80BE0000u);
    EXPECT_EQ(back->SecureChannelId(), 1u);
    // The fault carries a symmetric header although it answers an open request. That header is
    // where the token id is found; being the first from a new stage, it is 1.
    const auto* h = dynamic_cast<const ui::SymmetricSecurityHeader*>(back->SecurityHeader());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->TokenId, 1u);
}

// Each row sends two chunks on one connection; the first sets the number the second is judged
// against. The next number must be one higher, except near the top of the range: after 4294966271,
// which is 1024 below the 32-bit maximum, a restart at 1 is accepted, while after 4294966000 it is
// not.
TEST(SequenceNumbers, AReplayedOrSkippedChunkEndsTheReading) {
    struct Case {
        std::string name;
        uint32_t first, second;
        bool ok;
    } cases[] = {{"next", 1, 2, true},
                 {"replayed", 5, 5, false},
                 {"skipped", 5, 7, false},
                 {"wrap from the last", 4294966271u, 1, true},
                 {"wrap too early", 4294966000u, 1, false}};
    for (const auto& c : cases) {
        Pair p;
        auto ge = std::make_shared<tns::GetEndpointsRequest>();
        // The writer sends the number after the one stored, so storing one less makes the chunk
        // carry exactly the number in the row. For the first row 0 is stored and 1 is sent.
        p.client->SetSequenceNumber(c.first - 1);
        ASSERT_TRUE(ui::WriteMSG(*p.client, p.clientBuf, 1, "i=428", ge).Err.Ok()) << c.name;
        // The first chunk is accepted whatever its number, as the server has no earlier one to
        // compare it with. A new Pair per row keeps it that way.
        ASSERT_TRUE(ui::ReadFinal(p.serverBuf.Span(), *p.server, p.endpoint.get()).has_value()) << c.name;
        // Setting the counter again forces the second number. For the replayed row 4 is stored
        // once more, so 5 goes out twice; for the skipped row 6 is stored and 7 follows 5.
        p.client->SetSequenceNumber(c.second - 1);
        ASSERT_TRUE(ui::WriteMSG(*p.client, p.clientBuf, 2, "i=428", ge).Err.Ok()) << c.name;
        auto got = ui::ReadFinal(p.serverBuf.Span(), *p.server, p.endpoint.get());
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (!got) {
            // An error that carries no status code is compared as 0, so the check fails with the
            // error's text instead of reading an empty result.
            auto sc = status_code::FromError(got.error());
            EXPECT_EQ(sc ? sc->Code : 0u, 0x80880000u) << c.name << ": " << got.error().Message();
        }
    }
}

}  // namespace
}  // namespace velmora::service
