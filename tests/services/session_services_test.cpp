// The session services over a recording channel: check orders and refusals, the server
// signature of every policy checked by the openssl command line, user-name secrets made
// by openssl under rsa-1_5 and rsa-oaep, and the endpoint URL host check.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "address_space/application/application.h"
#include "address_space/ui/endpoint.h"
#include "messages/tns/identity.h"
#include "messages/tns/session.h"
#include "services/fake_channel.h"
#include "services/serve_row.h"
#include "services/service/session_services.h"
#include "services/session_manager/session_manager.h"
#include "stack/pki/peer_certificate.h"
#include "stack/service/accept.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"
#include "types/ua/extension_object.h"

namespace velmora::service {
namespace {

namespace fs = std::filesystem;
using message_security_mode::MessageSecurityMode;
using uapolicy::Policy;

// The id given to each fake channel and, by default, to the messages sent over it. The two must
// agree for a call to be accepted; the refusal table sends 77 instead to look like a message from
// a foreign channel.
constexpr uint32_t kSessionChannelId = 9;

// Returns an empty string on success and the status with the collected output on failure, so a
// test can compare the result with "" and see what openssl printed. The parentheses make the
// redirection cover every command of a chain joined by &&, not just the last.
std::string Sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char b[512];
    while (size_t n = fread(b, 1, sizeof b, p)) out.append(b, n);
    // pclose gives the wait status, not the bare exit code: on Linux a command that exits with 1
    // is reported here as rc 256.
    int rc = pclose(p);
    return rc == 0 ? "" : "rc " + std::to_string(rc) + ": " + out;
}

// A file that cannot be opened reads as empty bytes, without an error, so a missing key or cipher
// file shows up later as a failed check.
opc::Bytes ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return opc::Bytes(std::istreambuf_iterator<char>(f), {});
}
// Replaces what the file held before. The stream is flushed and closed when it goes out of scope,
// which must happen before an openssl command reads the file.
void WriteAll(const fs::path& p, const opc::Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An endpoint without a listener: it stores the certificate and the endpoint descriptions a test
// sets and answers everything else with fixed or empty values.
class FakeEndpoint final : public ui::Endpoint {
public:
    ui::Acknowledge Acknowledge() const override { return {}; }
    void AddSecureChannel(std::shared_ptr<ui::SecureChannel>) override {}
    // Handed out as a copy, so a test that alters the certificate has to put it back with
    // SetCertificate for the change to count.
    ui::Certificate Certificate() const override { return cert_; }
    velmora::Error Close() override { return {}; }
    void DeleteSecureChannel(const ui::SecureChannel&) override {}
    std::vector<tns::EndpointDescription> EndpointDescriptions() const override { return desc_; }
    velmora::Error Listen() override { return {}; }
    tcp::Listener* Listener() override { return nullptr; }
    ui::NetAddr LocalAddr() const override { return {"tcp", "127.0.0.1:4840"}; }
    std::string LocalPath() const override { return ""; }
    std::optional<ui::NetAddr> RemoteAddr() const override { return std::nullopt; }
    std::string RemotePath() const override { return ""; }
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> SecureChannels() const override { return {}; }
    void SetAcknowledge(const ui::Acknowledge&) override {}
    void SetCertificate(const ui::Certificate& c) override { cert_ = c; }
    void SetEndpointDescriptions(std::vector<tns::EndpointDescription> d) override { desc_ = std::move(d); }

private:
    ui::Certificate cert_;
    std::vector<tns::EndpointDescription> desc_;
};

tns::UserTokenPolicy TokenPolicy(std::string id, user_token_type::UserTokenType t, std::string_view policy) {
    tns::UserTokenPolicy p;
    p.PolicyId = std::move(id);
    p.TokenType = t;
    p.SecurityPolicyUri = std::string(policy);
    return p;
}

// Accepts one user, "ann", with a password the test can change. The fixture keeps a pointer to the
// same object it gives the service, so a new value in expected takes effect at the next login.
class PasswordCheck final : public ui::Authenticator {
public:
    velmora::Error Authenticate(std::string_view user, std::string_view password) const override {
        if (user == "ann" && password == expected) return {};
        return velmora::Error::Text("wrong password");
    }
    std::string expected = "secret";
};

// Keys and certificates are made once by the openssl command line.
class SessionServices : public ::testing::Test {
public:
    // Runs once per suite, since making RSA keys is slow. The process id in the directory name
    // keeps test processes that run side by side from overwriting each other's keys.
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("velmora_session_" + std::to_string(getpid())));
        fs::create_directories(*dir_);
        const std::string d = dir_->string();
        for (auto [name, san] : {std::pair{"server", "URI:urn:velmora:server,DNS:localhost,IP:127.0.0.1"},
                                 std::pair{"client", "URI:urn:peer:client"}}) {
            // Each name gets three files: the private key as PEM, left unencrypted by -nodes so
            // that Key can read it without a passphrase; the certificate as DER, the form that
            // goes into messages and signed data; and the public key, which the openssl verify and
            // encrypt commands take.
            std::string e = Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                               " -addext subjectAltName=" + san + " -keyout " + d + "/" + name + ".key -outform DER -out " +
                               d + "/" + name + ".der && openssl pkey -in " + d + "/" + name + ".key -pubout -out " + d +
                               "/" + name + ".pub");
            ASSERT_EQ(e, "") << name;
        }
    }
    static void TearDownTestSuite() {
        // With an error code remove_all does not throw, so a leftover file cannot fail the suite
        // during cleanup.
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
    }
    // Loads a private key made by SetUpTestSuite. The returned pointer owns the key and frees it
    // with EVP_PKEY_free; it is null if the file is missing or unreadable.
    static std::shared_ptr<EVP_PKEY> Key(const std::string& name) {
        FILE* f = fopen((*dir_ / (name + ".key")).c_str(), "r");
        EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) fclose(f);
        return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    }

    // Builds a new application, session table, endpoint and channel. Table-driven tests also call
    // it by hand at the start of a row, so that one row's changes do not leak into the next. The
    // logger and the throttle setting are not renewed here, so they carry over between such calls.
    void SetUp() override {
        app = application::New();
        sessions = session_manager::NewSessions();
        // The fixture keeps its own pointer to the table, which lets tests count and look up
        // sessions behind the service's back.
        app->SetSessions(sessions);
        ep = std::make_shared<FakeEndpoint>();
        ep->SetCertificate({{ReadAll(*dir_ / "server.der")}, Key("server")});
        tns::EndpointDescription desc;
        // Two entries share the PolicyId "UserName" and differ in their security policy, so a
        // login by that id meets more than one candidate.
        desc.UserIdentityTokens = std::vector<tns::UserTokenPolicy>{
            TokenPolicy("Anonymous", user_token_type::UserTokenType::Anonymous, ""),
            TokenPolicy("UserName", user_token_type::UserTokenType::UserName, uapolicy::Basic128Rsa15URI),
            TokenPolicy("UserName", user_token_type::UserTokenType::UserName, uapolicy::Basic256URI)};
        ep->SetEndpointDescriptions({desc});
        app->AppendEndpoints({ep});
        auth = std::make_shared<PasswordCheck>();
        activate.Authenticator = auth;
        // Session creation gets the logger for every test, while activation gets it just in the
        // throttle test. Elsewhere the recorded lines therefore come from creating sessions.
        create.Logger = logger;
        Secure(MessageSecurityMode::None, uapolicy::NoneURI);
    }
    // Replaces the current channel with a new one under the given mode and policy. The new channel
    // has the same id and client certificate as the old, so calling this again also serves as a
    // second connection from the same client. Sessions already made stay in the table.
    void Secure(MessageSecurityMode mode, std::string_view policy) {
        ch = testing::NewFakeChannel(kSessionChannelId, ReadAll(*dir_ / "client.der"));
        ch.Channel->SetSecurityMode(mode);
        // The header is changed as a copy and set back, which keeps its other fields, such as the
        // sender certificate, as the fake channel made them.
        ui::AsymmetricSecurityHeader h = ch.Channel->RemoteAsymmetricSecurityHeader();
        h.SecurityPolicyURI = opc::Bytes(policy.begin(), policy.end());
        ch.Channel->SetRemoteAsymmetricSecurityHeader(h);
    }

    // Sends one request through the service row that belongs to its type id and returns the reply.
    // The message's channel id can be set apart from the channel's own, which is how a test gets a
    // mismatch.
    std::shared_ptr<ui::Message> Call(const std::string& typeId, std::shared_ptr<opc::UA> body,
                                      uint32_t channelId = kSessionChannelId) {
        msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, channelId,
                                        std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 1, typeId, body);
        std::shared_ptr<ui::SecureChannel> c = ch.Channel;
        std::shared_ptr<ui::Endpoint> e = ep;
        std::shared_ptr<ui::Application> a = app;
        // The options are copied into the state on every call, so a test may change create or
        // activate between two calls and the next call uses the new values.
        state.CreateSession = create;
        state.ActivateSession = activate;
        // Every type id other than the two named here falls through to CloseSession, so a test of
        // a further service needs its own branch.
        const ServiceRow& row = typeId == "i=461"   ? service_test::RowOf(CreateSession)
                                : typeId == "i=467" ? service_test::RowOf(ActivateSession)
                                                    : service_test::RowOf(CloseSession);
        return service_test::ServeRow(row, state, ctx, buf, msg, c, e, a);
    }
    // Gives 0 for every reply that is not a ServiceFault. A result of 0 thus says that the service
    // did not refuse, not that the body has the expected type.
    static uint32_t Status(const std::shared_ptr<ui::Message>& m) {
        if (const auto* f = dynamic_cast<const tns::ServiceFault*>(m->Body())) return f->ResponseHeader.ServiceResult.Code;
        return 0;
    }

    // A request that passes every check under a signing policy: the URI is in the client
    // certificate, the host is in the server's, and the certificate is the one the channel
    // carries. Tests start from it and break one field.
    std::shared_ptr<tns::CreateSessionRequest> CreateRequest() {
        auto req = std::make_shared<tns::CreateSessionRequest>();
        req->ClientDescription.ApplicationUri = "urn:peer:client";
        req->EndpointUrl = "opc.tcp://localhost:4840";
        // The nonce is fixed, not random, so two requests made here are equal. The server
        // signature test depends on that to rebuild the bytes the server signed.
        req->ClientNonce = opc::Bytes(32, 7);
        req->ClientCertificate = ReadAll(*dir_ / "client.der");
        req->RequestedSessionTimeout = 60000;
        return req;
    }
    // A made session: its reply.
    tns::CreateSessionResponse Created() {
        auto m = Call("i=461", CreateRequest());
        const auto* res = dynamic_cast<const tns::CreateSessionResponse*>(m->Body());
        // A function that returns a value cannot use the ASSERT macros, so a refusal is recorded
        // here and an empty response returned. A caller that goes on to read the optional fields
        // may have to check them first.
        EXPECT_NE(res, nullptr) << "status " << Status(m);
        return res ? *res : tns::CreateSessionResponse{};
    }
    template <class T>
    std::shared_ptr<tns::ActivateSessionRequest> ActivateRequest(const ua::NodeId& token, const std::string& typeId,
                                                                const T& identity) {
        // The client signature is left unset, which is enough under policy None. Under a signing
        // policy the test must add one.
        auto req = std::make_shared<tns::ActivateSessionRequest>();
        req->RequestHeader.AuthenticationToken = token;
        req->UserIdentityToken = ua::NewExtensionObjectDefaultBinary(
            ua::ExpandedNodeId(typeId), static_cast<ua::ExtensionObjectEncoding>(1), identity);
        return req;
    }
    // The PolicyId has to match the one SetUp offers in the endpoint description, or the login
    // would be refused for that reason.
    std::shared_ptr<tns::ActivateSessionRequest> Anonymous(const ua::NodeId& token) {
        tns::AnonymousIdentityToken t;
        t.PolicyId = "Anonymous";
        return ActivateRequest(token, "i=321", t);
    }

    static fs::path* dir_;
    ui::Context ctx;
    ui::Buffer buf{65535};
    ServiceSetState state;
    std::shared_ptr<ui::Message> msg;
    std::shared_ptr<application::Application> app;
    std::shared_ptr<ui::Sessions> sessions;
    std::shared_ptr<FakeEndpoint> ep;
    std::shared_ptr<PasswordCheck> auth;
    // Made once per fixture object and not in SetUp, so its lines add up over the whole test,
    // including rows that call SetUp again.
    std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
    CreateSessionOptions create;
    ActivateSessionOptions activate;
    // The channel the next Call uses. A copy shares the underlying channel and keeps it alive, so
    // a test can hold several connections and switch by assigning to this field.
    testing::FakeChannel ch;
};
fs::path* SessionServices::dir_ = nullptr;

TEST(SessionTimeout, IsRevisedIntoItsBounds) {
    // A timeout of 0 asks for the default, 30000. Other values are clamped to 100 through 3000000:
    // 50 and -5 become 100, 4000000 becomes 3000000, and 60000 passes unchanged. A negative value
    // is clamped, not treated as a request for the default.
    const std::pair<double, double> cases[] = {{0, 30000}, {50, 100}, {-5, 100}, {4000000, 3000000}, {60000, 60000}};
    for (auto [in, want] : cases) EXPECT_EQ(ReviseSessionTimeout(in), want) << in;
}

TEST_F(SessionServices, CheckOrdersAndRefusals) {
    // Each case breaks one step; the earlier steps must pass and the later ones not run.
    struct Case {
        const char* name;
        // Runs after SetUp and before the call, so it may change the application, the endpoint,
        // the channel and the request.
        std::function<void(SessionServices&, tns::CreateSessionRequest&)> setup;
        uint32_t channelId;
        uint32_t want;
    };
    const Case cases[] = {
        {"foreign channel beats missing table", [](auto& t, auto&) { t.app->SetSessions(nullptr); }, 77,
         status_code::BadSecureChannelIdInvalid.Code},
        {"no session table", [](auto& t, auto&) { t.app->SetSessions(nullptr); }, kSessionChannelId,
         status_code::BadInternalError.Code},
        {"session limit", [](auto& t, auto&) {
             // The one allowed session has to be activated. An unactivated one would be given up
             // to make room, and the new request would succeed instead of hitting the limit.
             auto caps = t.app->ServerCapabilities();
             caps.MaxSessions = 1;
             t.app->SetServerCapabilities(caps);
             ASSERT_EQ(Status(t.Call("i=467", t.Anonymous(t.Created().AuthenticationToken))), 0u);
         }, kSessionChannelId, status_code::BadTooManySessions.Code},
        {"invalid security mode", [](auto& t, auto&) { t.Secure(static_cast<MessageSecurityMode>(0), uapolicy::Basic256Sha256URI); },
         kSessionChannelId, status_code::BadSecurityPolicyRejected.Code},
        {"endpoint certificate unparsable", [](auto& t, auto&) {
             // Three bytes are no certificate, yet the private key is still good, so the refusal
             // comes from parsing the certificate and not from signing.
             t.Secure(MessageSecurityMode::Sign, uapolicy::Basic256Sha256URI);
             t.ep->SetCertificate({{opc::Bytes{1, 2, 3}}, Key("server")});
         }, kSessionChannelId, status_code::BadCertificateInvalid.Code},
        {"endpoint URL unparsable", [](auto& t, auto& r) {
             // The host's opening bracket is never closed, so the URL does not parse. That is
             // refused, unlike a readable URL whose host is missing from the certificate, which
             // just logs a warning.
             t.Secure(MessageSecurityMode::Sign, uapolicy::Basic256Sha256URI);
             r.EndpointUrl = "opc.tcp://[::1";
         }, kSessionChannelId, status_code::BadCertificateInvalid.Code},
        {"application URI not in client certificate", [](auto& t, auto& r) {
             t.Secure(MessageSecurityMode::Sign, uapolicy::Basic256Sha256URI);
             r.ClientDescription.ApplicationUri = "urn:someone:else";
         }, kSessionChannelId, status_code::BadCertificateUriInvalid.Code},
        {"client certificate not the channel's", [](auto& t, auto&) {
             // The request still sends the client certificate, and its application URI matches, so
             // that check passes. What fails is the comparison with the sender certificate of the
             // channel, which is now the server's.
             t.Secure(MessageSecurityMode::Sign, uapolicy::Basic256Sha256URI);
             ui::AsymmetricSecurityHeader h = t.ch.Channel->RemoteAsymmetricSecurityHeader();
             h.SenderCertificate = ReadAll(*dir_ / "server.der");
             t.ch.Channel->SetRemoteAsymmetricSecurityHeader(h);
         }, kSessionChannelId, status_code::BadSecurityChecksFailed.Code},
        {"empty application URI", [](auto& t, auto& r) {
             // An empty URI is refused just like a wrong one, not taken as a reason to skip the
             // check.
             t.Secure(MessageSecurityMode::SignAndEncrypt, uapolicy::Basic256Sha256URI);
             r.ClientDescription.ApplicationUri = "";
         }, kSessionChannelId, status_code::BadCertificateUriInvalid.Code},
        {"None skips certificate checks", [](auto&, auto& r) {
             // SetUp leaves the channel at None, where neither the URI nor the URL is looked at.
             // The same empty URI is refused in the row above under SignAndEncrypt.
             r.ClientDescription.ApplicationUri = "";
             r.EndpointUrl = "not a url";
         }, kSessionChannelId, 0},
        {"MaxSessions 0 has no limit", [](auto& t, auto&) { t.Created(); t.Created(); }, kSessionChannelId, 0},
    };
    for (const auto& c : cases) {
        // Starts each row from a fresh fixture; without it, the session table removed by the first
        // row would still be missing in the later ones.
        SetUp();
        auto req = CreateRequest();
        c.setup(*this, *req);
        auto m = Call("i=461", req, c.channelId);
        EXPECT_EQ(Status(m), c.want) << c.name;
    }
}

TEST_F(SessionServices, NoneSessionHasNonceButNoSignatureAndLivesUntilClosed) {
    auto res = Created();
    // The nonce is made even without security, and its 32 bytes match the length the client sends.
    EXPECT_EQ(res.ServerNonce->size(), 32u);
    EXPECT_FALSE(res.ServerSignature.Algorithm.has_value());
    EXPECT_EQ(res.RevisedSessionTimeout, 60000);
    // 67108864 is 64 * 1024 * 1024 bytes.
    EXPECT_EQ(res.MaxRequestMessageSize, 67108864u);
    // Later requests find the session by the token in their header. If the two ids were equal,
    // knowing the SessionId would be enough to address the session as its client.
    EXPECT_NE(res.SessionId, res.AuthenticationToken);

    auto a = Call("i=467", Anonymous(res.AuthenticationToken));
    const auto* act = dynamic_cast<const tns::ActivateSessionResponse*>(a->Body());
    ASSERT_NE(act, nullptr) << Status(a);
    EXPECT_EQ(act->ServerNonce->size(), 32u);
    EXPECT_NE(*act->ServerNonce, *res.ServerNonce) << "every activation renews the nonce";
    EXPECT_EQ(Status(Call("i=467", Anonymous(res.AuthenticationToken))), 0u) << "a session activates again";

    auto close = std::make_shared<tns::CloseSessionRequest>();
    close->RequestHeader.AuthenticationToken = res.AuthenticationToken;
    EXPECT_EQ(Status(Call("i=473", close)), 0u);
    // The same request object is sent twice: the first call removed the session, so its token no
    // longer finds anything. The activation below fails for the same reason.
    EXPECT_EQ(Status(Call("i=473", close)), status_code::BadSessionIdInvalid.Code) << "closed twice";
    EXPECT_EQ(Status(Call("i=467", Anonymous(res.AuthenticationToken))), status_code::BadSessionIdInvalid.Code);

    auto bad = Anonymous(Created().AuthenticationToken);
    // The type id still says anonymous, but one byte is too short to decode as that token. The
    // next case is the reverse: a well-formed body under a type id that is not known. Both give
    // the same decoding error.
    bad->UserIdentityToken.Body = opc::Bytes{1};
    EXPECT_EQ(Status(Call("i=467", bad)), status_code::BadDecodingError.Code);
    auto unknown = Anonymous(Created().AuthenticationToken);
    unknown->UserIdentityToken.TypeId = ua::ExpandedNodeId("i=9999");
    EXPECT_EQ(Status(Call("i=467", unknown)), status_code::BadDecodingError.Code);
}

// The server signs the client's certificate followed by the client's nonce. Checking with openssl
// instead of the project's own verify code means that a mistake made alike in signing and
// verifying would still be found.
TEST_F(SessionServices, ServerSignatureVerifiesWithOpensslForEveryPolicy) {
    struct Case {
        std::string_view policy;
        const char* digest;
        bool pss;
    };
    const Case cases[] = {{uapolicy::Basic128Rsa15URI, "sha1", false},
                          {uapolicy::Basic256URI, "sha1", false},
                          {uapolicy::Basic256Sha256URI, "sha256", false},
                          {uapolicy::Aes128Sha256RsaOaepURI, "sha256", false},
                          {uapolicy::Aes256Sha256RsaPssURI, "sha256", true}};
    const std::string d = dir_->string();
    for (const auto& c : cases) {
        Secure(MessageSecurityMode::SignAndEncrypt, c.policy);
        // Not the request that is sent: Created makes its own. The two are equal because
        // CreateRequest uses fixed values, so the signed bytes can be taken from this one.
        auto req = CreateRequest();
        auto res = Created();
        ASSERT_TRUE(res.ServerSignature.Signature) << c.policy;
        EXPECT_EQ(*res.ServerSignature.Algorithm, SignatureURIOf(uapolicy::PolicyOf(c.policy))) << c.policy;
        // The order matters: certificate first, nonce second, with nothing between them.
        opc::Bytes data = *req->ClientCertificate;
        data.insert(data.end(), req->ClientNonce->begin(), req->ClientNonce->end());
        WriteAll(*dir_ / "data", data);
        WriteAll(*dir_ / "sig", *res.ServerSignature.Signature);
        // pkeyutl is given a finished hash, not the data, so it has to be told which digest made
        // it in order to check the padding around it.
        std::string opts = std::string(" -pkeyopt digest:") + c.digest;
        // The salt is 32 bytes long, the length of a SHA-256 digest. PSS verification with another
        // fixed salt length would reject the signature.
        if (c.pss) opts += " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32";
        // First writes the raw digest of the data, then verifies the signature over it with the
        // server's public key. An empty result from Sh means that both commands succeeded.
        EXPECT_EQ(Sh("openssl dgst -" + std::string(c.digest) + " -binary " + d + "/data > " + d +
                     "/digest && openssl pkeyutl -verify -pubin -inkey " + d + "/server.pub -in " + d +
                     "/digest -sigfile " + d + "/sig" + opts),
                  "")
            << c.policy;
    }
}

// The client proves that it holds its key by signing the server's certificate followed by the
// latest server nonce. The steps are no signature, a right one, and then the same one again.
TEST_F(SessionServices, ClientSignatureIsChecked) {
    Secure(MessageSecurityMode::Sign, uapolicy::Aes256Sha256RsaPssURI);
    auto res = Created();
    auto req = Anonymous(res.AuthenticationToken);
    EXPECT_EQ(Status(Call("i=467", req)), status_code::BadApplicationSignatureInvalid.Code) << "no signature";
    uapolicy::RsaKey key = *uapolicy::RsaKey::FromEVP(Key("client").get());
    // The nonce comes from the CreateSession reply, since no activation has succeeded yet and so
    // none has renewed it.
    opc::Bytes data = ReadAll(*dir_ / "server.der");
    data.insert(data.end(), res.ServerNonce->begin(), res.ServerNonce->end());
    req->ClientSignature.Signature = *PolicySign(Policy::Aes256Sha256RsaPss, key, data);
    auto a = Call("i=467", req);
    ASSERT_EQ(Status(a), 0u);
    // The request is unchanged, but the successful activation replaced the server nonce, so the
    // old signature covers bytes that are out of date. This is what stops a recorded activation
    // from being used again.
    EXPECT_EQ(Status(Call("i=467", req)), status_code::BadApplicationSignatureInvalid.Code)
        << "the next activation must sign the new nonce";
}

// The certificates parsed once ahead (the channel's client certificate when it opened,
// the endpoint's own when it took it) stand in only for the very bytes they came from.
TEST_F(SessionServices, ParsedCertificatesStandOnlyForTheirOwnBytes) {
    const opc::Bytes client = ReadAll(*dir_ / "client.der"), server = ReadAll(*dir_ / "server.der");
    const uapolicy::RsaKey clientKey = *uapolicy::RsaKey::FromEVP(Key("client").get());
    const uapolicy::RsaKey serverKey = *uapolicy::RsaKey::FromEVP(Key("server").get());
    const struct {
        const char* name;
        // In the third row this is the server's certificate while the channel's bytes are the
        // client's, which shows whether the service compares the two before using the parsed form.
        std::shared_ptr<const pki::PeerCertificate> kept;  // the channel's parsed certificate
    } cases[] = {
        {"none kept", nullptr},
        {"the channel's own kept", pki::PeerCertificate::Parse(client)},
        {"another certificate kept", pki::PeerCertificate::Parse(server)},
    };
    for (const auto& c : cases) {
        Secure(MessageSecurityMode::Sign, uapolicy::Basic256Sha256URI);
        ch.Channel->SetRemoteCertificate(c.kept);
        // The application URI is looked for in the certificate sent, the client's.
        auto res = Created();
        // Must stop the test here: a refused session comes back with no nonce, and the next lines
        // read through it.
        ASSERT_TRUE(res.ServerNonce) << c.name;
        opc::Bytes data = server;
        data.insert(data.end(), res.ServerNonce->begin(), res.ServerNonce->end());
        // Only the channel's certificate signs for it, whatever was kept.
        auto req = Anonymous(res.AuthenticationToken);
        // With the server's certificate kept, this signature would pass if the service took its
        // key from the parsed form without comparing bytes. The other rows show that it fails
        // there as well.
        req->ClientSignature.Signature = *PolicySign(Policy::Basic256Sha256, serverKey, data);
        EXPECT_EQ(Status(Call("i=467", req)), status_code::BadApplicationSignatureInvalid.Code) << c.name;
        // The same data is signed again, because the refused activation before it did not renew
        // the nonce.
        req->ClientSignature.Signature = *PolicySign(Policy::Basic256Sha256, clientKey, data);
        EXPECT_EQ(Status(Call("i=467", req)), 0u) << c.name;
    }
    // The endpoint's own: a parsed form of another certificate beside the chain is not
    // the one the endpoint URL's host is looked for in.
    ui::Certificate own = ep->Certificate();
    // The chain keeps the server's bytes while the parsed leaf is now the client's, which names no
    // host. Using that leaf would find no localhost and log a warning, so the empty log below
    // shows that the chain was used.
    own.Leaf = pki::PeerCertificate::Parse(client)->SharedLeaf();
    ep->SetCertificate(own);
    EXPECT_EQ(Status(Call("i=461", CreateRequest())), 0u);
    EXPECT_TRUE(logger->Lines().empty()) << "the server certificate names localhost";
}

TEST_F(SessionServices, MismatchedHostLogsOneWarningAndMakesTheSession) {
    Secure(MessageSecurityMode::SignAndEncrypt, uapolicy::Basic256Sha256URI);
    // The first host matches a DNS entry of the certificate and the second an IP entry, so both
    // kinds of name are covered.
    const char* matching[] = {"opc.tcp://localhost:4840/x", "opc.tcp://127.0.0.1:4840"};
    for (const char* url : matching) {
        auto req = CreateRequest();
        req->EndpointUrl = url;
        EXPECT_EQ(Status(Call("i=461", req)), 0u) << url;
    }
    EXPECT_TRUE(logger->Lines().empty());
    auto req = CreateRequest();
    req->EndpointUrl = "opc.tcp://[::1]:4840";
    EXPECT_EQ(Status(Call("i=461", req)), 0u);
    ASSERT_EQ(logger->Lines().size(), 1u);
    EXPECT_NE(logger->Lines()[0].find("\"::1\""), std::string::npos) << logger->Lines()[0];
    // Two sessions from the matching URLs and one from the mismatched: the warning did not cost a
    // session.
    EXPECT_EQ(sessions->Len(), 3u);
}

// A user-name secret: LE32 length of password + nonce, the password, the nonce.
opc::Bytes Secret(const std::string& password, const opc::Bytes& nonce, int64_t lengthDelta = 0) {
    // For "secret" and a 32-byte nonce the length is 6 + 32 = 38. A delta of 1 claims 39, one byte
    // more than follows, and -10 claims 28, less than the nonce alone. The sum is done in 64
    // signed bits so that a negative delta does not wrap before the cast.
    const uint32_t n = uint32_t(int64_t(password.size() + nonce.size()) + lengthDelta);
    // The lowest byte goes first: 38 becomes 26 00 00 00 in hex. The length does not count these
    // four bytes themselves.
    opc::Bytes s{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    s.insert(s.end(), password.begin(), password.end());
    s.insert(s.end(), nonce.begin(), nonce.end());
    return s;
}

TEST_F(SessionServices, UserNameSecretsMadeByOpenssl) {
    const std::string d = dir_->string();
    // Encrypts with the server's public key, one openssl call per block, blocks joined.
    auto encrypt = [&](const opc::Bytes& plain, const char* padding, size_t block) {
        opc::Bytes out;
        // The last block may be shorter than the others. Each block encrypts to one full RSA
        // output, 256 bytes for these keys, so the receiver can split the joined result without a
        // separator.
        for (size_t off = 0; off < plain.size(); off += block) {
            WriteAll(*dir_ / "plain", opc::Bytes(plain.begin() + long(off),
                                                  plain.begin() + long(std::min(plain.size(), off + block))));
            EXPECT_EQ(Sh("openssl pkeyutl -encrypt -pubin -inkey " + d + "/server.pub -pkeyopt rsa_padding_mode:" +
                         padding + " -in " + d + "/plain -out " + d + "/cipher"),
                      "");
            opc::Bytes c = ReadAll(*dir_ / "cipher");
            out.insert(out.end(), c.begin(), c.end());
        }
        return out;
    };
    const std::string longPassword(300, 'p');  // spans two RSA blocks under both paddings
    struct Case {
        const char* name;
        MessageSecurityMode mode;
        const char* algorithm;  // nullptr: clear password
        const char* padding;
        // The most plaintext one 2048-bit RSA block can hold: 256 - 11 = 245 bytes with pkcs1
        // padding and 256 - 42 = 214 with oaep. The long password gives 4 + 300 + 32 = 336 bytes,
        // split as 245 + 91 or 214 + 122.
        size_t block;
        std::string password;
        // Added to the length field while the bytes after it stay right, so a refusal comes from
        // the length check.
        int64_t lengthDelta;
        bool staleNonce;
        uint32_t want;
    };
    const uint32_t denied = status_code::BadUserAccessDenied.Code;
    // Every refusal caused by the secret gives the same status as a wrong password, so the reply
    // does not tell the client which step failed. The last two rows show that a clear password
    // depends on the channel's mode: refused under None, accepted under SignAndEncrypt.
    const Case cases[] = {
        {"rsa-1_5", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-1_5", "pkcs1", 245, "secret", 0, false, 0},
        {"rsa-oaep", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep", 214, "secret", 0, false, 0},
        {"rsa-oaep over blocks", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep", 214,
         longPassword, 0, false, 0},
        {"rsa-1_5 over blocks", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-1_5", "pkcs1", 245,
         longPassword, 0, false, 0},
        {"wrong password", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep", 214, "guess", 0,
         false, denied},
        {"length past the end", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep", 214,
         "secret", 1, false, denied},
        {"length shorter than the nonce", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep",
         214, "secret", -10, false, denied},
        {"stale nonce", MessageSecurityMode::None, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", "oaep", 214, "secret", 0,
         true, denied},
        {"unknown algorithm", MessageSecurityMode::None, "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256", "oaep",
         214, "secret", 0, false, denied},
        {"clear over None", MessageSecurityMode::None, nullptr, nullptr, 0, "secret", 0, false, denied},
        {"clear over SignAndEncrypt", MessageSecurityMode::SignAndEncrypt, nullptr, nullptr, 0, "secret", 0, false, 0},
    };
    for (const auto& c : cases) {
        // Client signatures are not what this test is about: the None policy keeps them out.
        Secure(c.mode, uapolicy::NoneURI);
        auto res = Created();
        opc::Bytes nonce = *res.ServerNonce;
        // Flipping one bit keeps the secret well formed and the password right, so the nonce
        // comparison alone can refuse it.
        if (c.staleNonce) nonce[0] ^= 1;
        tns::UserNameIdentityToken t;
        t.PolicyId = "UserName";
        t.UserName = "ann";
        // Apart from the wrong-password row, the check expects just what the row sends. The other
        // refusals can then not be put down to the password, and the long passwords can succeed.
        auth->expected = c.name == std::string("wrong password") ? "secret" : c.password;
        if (c.algorithm) {
            t.EncryptionAlgorithm = c.algorithm;
            t.Password = encrypt(Secret(c.password, nonce, c.lengthDelta), c.padding, c.block);
        } else {
            // No EncryptionAlgorithm is set in this branch, which marks the bytes as a clear
            // password.
            t.Password = opc::Bytes(c.password.begin(), c.password.end());
        }
        EXPECT_EQ(Status(Call("i=467", ActivateRequest(res.AuthenticationToken, "i=324", t))), c.want) << c.name;
    }

    // The default user check refuses every user-name login.
    activate.Authenticator = ui::NewRefuseAllAuthenticator();
    Secure(MessageSecurityMode::SignAndEncrypt, uapolicy::NoneURI);
    auto res = Created();
    tns::UserNameIdentityToken t;
    t.PolicyId = "UserName";
    t.UserName = "ann";
    t.Password = opc::Bytes{'s'};
    EXPECT_EQ(Status(Call("i=467", ActivateRequest(res.AuthenticationToken, "i=324", t))), denied);
    t.PolicyId = "Other";
    // Makes the password already in the token right, and the line after it puts back the
    // authenticator that accepts it. The unknown PolicyId is then the one thing left to refuse.
    auth->expected = "s";
    activate.Authenticator = auth;
    EXPECT_EQ(Status(Call("i=467", ActivateRequest(res.AuthenticationToken, "i=324", t))), denied)
        << "a PolicyId the endpoint does not offer";
}

// Logins over channels that carry the password in clear (SignAndEncrypt, no policy), so
// that the tests below are about who may use a session, not about secrets.
class SessionOwnership : public SessionServices {
public:
    // Runs the base setup first, since it creates auth and ends by selecting a channel without
    // security, which is then replaced. Rows that call SetUp by hand get this version too.
    void SetUp() override {
        SessionServices::SetUp();
        auth->expected = "secret";
        Secure(MessageSecurityMode::SignAndEncrypt, uapolicy::NoneURI);
    }
    // Sends the password as plain bytes, so it works just on a channel that allows clear
    // passwords, such as the one SetUp selects.
    std::shared_ptr<tns::ActivateSessionRequest> UserName(const ua::NodeId& token, const std::string& user,
                                                          const std::string& password) {
        tns::UserNameIdentityToken t;
        t.PolicyId = "UserName";
        t.UserName = user;
        t.Password = opc::Bytes(password.begin(), password.end());
        return ActivateRequest(token, "i=324", t);
    }
    // Returns null when the token finds no session. The lookup counts as contact with the session,
    // so calling it before the table is full can change which session gives way.
    std::shared_ptr<ui::Session> Find(const ua::NodeId& token) {
        auto s = sessions->SessionByAuthenticationToken(token);
        return s ? *s : nullptr;
    }
};

// Accepts ann and bob with the password "secret".
class TwoUsers final : public ui::Authenticator {
public:
    velmora::Error Authenticate(std::string_view user, std::string_view password) const override {
        if ((user == "ann" || user == "bob") && password == "secret") return {};
        return velmora::Error::Text("wrong password");
    }
};

// Each row logs ann in on one channel and tries to take her session over from a second. Changing
// the identity is refused as rejected even with valid credentials, while a wrong password for the
// same user is refused as denied. A takeover that succeeds moves the session, and the right to
// close it moves along.
TEST_F(SessionOwnership, AMovedSessionKeepsItsUserAndOnlyItsChannelClosesIt) {
    const uint32_t denied = status_code::BadUserAccessDenied.Code;
    const uint32_t rejected = status_code::BadIdentityTokenRejected.Code;
    const uint32_t foreign = status_code::BadSecureChannelIdInvalid.Code;
    activate.Authenticator = std::make_shared<TwoUsers>();
    struct Case {
        const char* name;
        // How the second connection tries to activate ann's session.
        std::function<std::shared_ptr<tns::ActivateSessionRequest>(SessionOwnership&, const ua::NodeId&)> takeover;
        uint32_t want;
    };
    const Case cases[] = {
        {"anonymous", [](auto& t, const auto& tok) { return t.Anonymous(tok); }, rejected},
        {"no token at all", [](auto& t, const auto& tok) {
             auto r = t.Anonymous(tok);
             r->UserIdentityToken = ua::NewExtensionObjectEmpty();
             return r;
         }, rejected},
        {"another user with the right password", [](auto& t, const auto& tok) { return t.UserName(tok, "bob", "secret"); },
         rejected},
        {"the same user with a wrong password", [](auto& t, const auto& tok) { return t.UserName(tok, "ann", "guess"); },
         denied},
        {"the same user", [](auto& t, const auto& tok) { return t.UserName(tok, "ann", "secret"); }, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp has just put the single-user check back. With that one, bob would fail on his
        // password, and the row about another user would no longer test the change of identity.
        activate.Authenticator = std::make_shared<TwoUsers>();
        auto token = Created().AuthenticationToken;
        ASSERT_EQ(Status(Call("i=467", UserName(token, "ann", "secret"))), 0u) << c.name;
        // Keeps the first connection before Secure replaces it, so the test can switch back to it
        // later.
        auto owner = ch;
        Secure(MessageSecurityMode::SignAndEncrypt, uapolicy::NoneURI);  // the second connection
        auto intruder = ch;
        EXPECT_EQ(Status(Call("i=467", c.takeover(*this, token))), c.want) << c.name;
        auto s = Find(token);
        ASSERT_NE(s, nullptr) << c.name;
        // The session is on the second channel exactly when the takeover succeeded. Both channels
        // were made with the same id and certificate, so the session must tell them apart by more
        // than those.
        EXPECT_EQ(s->IsOnSecureChannel(*intruder.Channel), c.want == 0) << c.name;
        // Whoever does not hold the session cannot close it; its holder can.
        auto close = std::make_shared<tns::CloseSessionRequest>();
        close->RequestHeader.AuthenticationToken = token;
        // Picks the channel that does not hold the session: the former owner after a successful
        // takeover, the second connection after a refused one.
        ch = c.want == 0 ? owner : intruder;
        EXPECT_EQ(Status(Call("i=473", close)), foreign) << c.name;
        EXPECT_NE(Find(token), nullptr) << c.name << ": a refused close leaves the session";
        // Now the holder. After a refused takeover the owner first activates once more, which
        // shows that the failed attempt did not disturb the session.
        ch = c.want == 0 ? intruder : owner;
        if (c.want != 0) {
            EXPECT_EQ(Status(Call("i=467", UserName(token, "ann", "secret"))), 0u) << c.name << ": the owner goes on";
        }
        EXPECT_EQ(Status(Call("i=473", close)), 0u) << c.name;
        EXPECT_EQ(Find(token), nullptr) << c.name;
    }
}

TEST_F(SessionOwnership, AFullTableGivesUpItsOldestSessionThatNoOneActivated) {
    auto caps = app->ServerCapabilities();
    // Room for three: one activated session and two unactivated ones fill the table, so the fourth
    // request has to push one out.
    caps.MaxSessions = 3;
    app->SetServerCapabilities(caps);
    auto used = Created().AuthenticationToken;
    ASSERT_EQ(Status(Call("i=467", Anonymous(used))), 0u);
    auto older = Created().AuthenticationToken;
    auto newer = Created().AuthenticationToken;
    (void)Find(newer);  // a lookup is contact: "older" stays the one quiet longest
    auto fresh = Created();
    ASSERT_FALSE(fresh.AuthenticationToken.Text.empty()) << "a full table made room";
    // Still three, since one session left for the one that came in.
    EXPECT_EQ(sessions->Len(), 3u);
    EXPECT_EQ(Find(older), nullptr) << "the oldest unactivated session gave way";
    EXPECT_NE(Find(newer), nullptr);
    EXPECT_NE(Find(used), nullptr) << "an activated session is never pushed out";
    // With every session activated, the limit holds.
    for (const auto& t : {newer, fresh.AuthenticationToken}) ASSERT_EQ(Status(Call("i=467", Anonymous(t))), 0u);
    // Now all three sessions are activated, so none may be given up and the request is refused.
    EXPECT_EQ(Status(Call("i=461", CreateRequest())), status_code::BadTooManySessions.Code);
}

TEST_F(SessionOwnership, ANullTokenIsAnAnonymousLoginWhereAnonymousIsOffered) {
    struct Case {
        const char* name;
        bool offerAnonymous;
        uint32_t want;
    } cases[] = {
        {"anonymous offered", true, 0},
        {"anonymous not offered", false, status_code::BadIdentityTokenInvalid.Code},
    };
    for (const auto& c : cases) {
        SetUp();
        if (!c.offerAnonymous) {
            // Replaces the offered logins with user name alone. The null token then has no
            // anonymous policy to fall back on and is refused as invalid.
            tns::EndpointDescription desc;
            desc.UserIdentityTokens = std::vector<tns::UserTokenPolicy>{
                TokenPolicy("UserName", user_token_type::UserTokenType::UserName, "")};
            ep->SetEndpointDescriptions({desc});
        }
        auto req = Anonymous(Created().AuthenticationToken);
        // The token is emptied after the request is built, so the session's authentication token
        // in the header stays valid.
        req->UserIdentityToken = ua::NewExtensionObjectEmpty();
        EXPECT_EQ(Status(Call("i=467", req)), c.want) << c.name;
    }
}

TEST_F(SessionOwnership, GuessedPasswordsAreHeldBackRefusedWhileCoolingAndLoggedWithoutThePassword) {
    // The throttle reads its time through this shared pointer, so the test decides when cooling
    // ends. Time stands still for the throttle until the value is moved on.
    auto now = std::make_shared<login_throttle::Clock::time_point>(login_throttle::Clock::now());
    login_throttle::Settings st;
    // Two failures cost nothing; the third is the first to be delayed, by 150 ms.
    st.FreeFailures = 2;
    st.FirstDelay = std::chrono::milliseconds{150};
    activate.Throttle = std::make_shared<login_throttle::Throttle>(st, [now] { return *now; });
    activate.Logger = logger;
    const uint32_t denied = status_code::BadUserAccessDenied.Code;
    auto token = Created().AuthenticationToken;
    struct Attempt {
        const char* password;
        uint32_t want;
        bool heldBack;
    } attempts[] = {
        {"guess-1", denied, false},
        {"guess-2", denied, false},
        {"guess-3", denied, true},     // past the free failures: the reply waits
        {"secret", denied, false},     // still cooling (the throttle's clock stands still): refused unchecked
    };
    for (const auto& a : attempts) {
        // Measured on the real clock, because a held-back reply waits in real time even though the
        // throttle's own clock stands still. The limits of 150 and 100 ms leave a gap between a
        // delayed reply and a prompt one.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Status(Call("i=467", UserName(token, "ann", a.password))), a.want) << a.password;
        const auto took = std::chrono::steady_clock::now() - start;
        if (a.heldBack) EXPECT_GE(took, std::chrono::milliseconds{150}) << a.password;
        else EXPECT_LT(took, std::chrono::milliseconds{100}) << a.password;
    }
    *now += std::chrono::milliseconds{150};
    // The right password, refused a moment ago while cooling, is accepted once the throttle's
    // clock has moved on by the full delay.
    EXPECT_EQ(Status(Call("i=467", UserName(token, "ann", "secret"))), 0u) << "cooled down";
    const auto lines = logger->Lines();
    // One line for each of the four refused attempts, including the one refused without a password
    // check. The successful login adds none.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) {
        EXPECT_TRUE(l.starts_with("WARNING: ")) << l;
        // A line must name the user and the remote address, so that a run of failures can be
        // traced, but never the password tried. "guess" covers the three wrong ones, and "secret"
        // the right one that was refused while cooling.
        EXPECT_NE(l.find("\"ann\""), std::string::npos) << l;
        EXPECT_NE(l.find("127.0.0.1"), std::string::npos) << l;
        EXPECT_EQ(l.find("guess"), std::string::npos) << l;
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST(RemoteHost, DropsThePort) {
    // A bare IPv6 address has colons but no port and must stay whole, while the bracketed form
    // loses both its port and its brackets. A host without a port and an empty string pass
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:4840", "127.0.0.1"}, {"[::1]:4840", "::1"}, {"::1", "::1"}, {"host", "host"}, {"", ""}};
    for (auto [in, want] : cases) EXPECT_EQ(RemoteHost(in), want) << in;
}

TEST(Roles, RulesGrantTheirRolePerMatchingCriterion) {
    using identity_criteria_type::IdentityCriteriaType;
    // The exclude flag turns the application list around: true with an empty list excludes nothing
    // and so admits every application, while false with an empty list admits none. Endpoints are
    // set to exclude with none listed, so they never decide the outcome here.
    auto rule = [](const char* node, std::vector<tns::IdentityMappingRuleType> ids, bool appExclude,
                   std::vector<opc::String> apps) {
        role::IdentityMappingRule r;
        r.NodeId = ua::NodeId(node);
        r.Identities = std::move(ids);
        r.ApplicationsExclude = appExclude;
        r.Applications = std::move(apps);
        r.EndpointsExclude = true;
        return r;
    };
    auto crit = [](IdentityCriteriaType t, const char* c = "") {
        tns::IdentityMappingRuleType r;
        r.CriteriaType = t;
        r.Criteria = c;
        return r;
    };
    const std::vector<role::IdentityMappingRule> rules = {
        rule("i=15644", {crit(IdentityCriteriaType::Anonymous)}, false, {}),  // the default: admits no application
        rule("i=15656", {crit(IdentityCriteriaType::AuthenticatedUser), crit(IdentityCriteriaType::UserName, "ann")},
             true, {}),
        rule("i=15680", {crit(IdentityCriteriaType::Anonymous), crit(IdentityCriteriaType::Role)}, false,
             {std::string("urn:app")}),
    };
    tns::AnonymousIdentityToken anon;
    tns::UserNameIdentityToken ann;
    ann.UserName = "ann";
    tns::ServiceFault other;
    // The first rule matches an anonymous login but admits no application, and the second wants a
    // signed-in user. The third lists urn:app and matches by its Anonymous criterion; its Role
    // criterion adds nothing.
    EXPECT_EQ(*role::Roles(rules, anon, "urn:app", ""), (std::vector<ua::NodeId>{"i=15680"}));
    // The third rule does not list urn:x, so no role is left. That is an empty result, not an
    // error.
    EXPECT_EQ(*role::Roles(rules, anon, "urn:x", ""), (std::vector<ua::NodeId>{}));
    // The role appears twice because ann meets both criteria of the second rule, being an
    // authenticated user and having that name. Duplicates are kept, so a caller must not take the
    // count as a number of distinct roles.
    EXPECT_EQ(*role::Roles(rules, ann, "urn:x", ""), (std::vector<ua::NodeId>{"i=15656", "i=15656"}));
    // A ServiceFault is not an identity token, so the call reports an error instead of returning
    // an empty list of roles.
    auto bad = role::Roles(rules, other, "urn:x", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid identity");
}

}  // namespace
}  // namespace velmora::service
