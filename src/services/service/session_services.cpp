#include "services/service/session_services.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "address_space/ui/application.h"
#include "address_space/ui/endpoint.h"
#include "messages/tns/identity.h"
#include "messages/tns/registry.h"
#include "messages/tns/session.h"
#include "services/service/adapters.h"
#include "services/service/discovery.h"
#include "services/service/url_host.h"
#include "services/session/session.h"
#include "services/subscriptions/manager.h"
#include "stack/pki/peer_certificate.h"
#include "stack/service/accept.h"
#include "stack/ui/secure_channel.h"
#include "types/status_code/status_codes.h"
#include "types/ua/guid.h"

namespace velmora::service {
namespace {

using uapolicy::Policy;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using message_security_mode::MessageSecurityMode;

constexpr uint32_t MaxRequestMessageSize = 67108864;
// The shortest client nonce a signed session is made with.
constexpr size_t MinClientNonceLength = 32;

X509Ptr ParseCertificate(uapolicy::ByteView der) {
    const unsigned char* p = der.data();
    X509* c = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Bytes after the certificate would mean it is not one DER certificate.
    if (c && p != der.data() + der.size()) {
        X509_free(c);
        c = nullptr;
    }
    return X509Ptr(c, X509_free);
}

std::shared_ptr<X509> Shared(X509Ptr x) { return std::shared_ptr<X509>(x.release(), X509_free); }

// Whether `x` was parsed from exactly `der` (a parsed certificate keeps the encoding it
// came in, so this is a copy, not an encoding).
bool EncodedAs(X509* x, uapolicy::ByteView der) {
    const int n = i2d_X509(x, nullptr);
    if (n <= 0 || size_t(n) != der.size()) return false;
    opc::Bytes own(der.size());
    unsigned char* w = own.data();
    return i2d_X509(x, &w) == n && std::ranges::equal(own, der);
}

// The endpoint's own certificate as the endpoint parsed it when it took it, when that is
// `der`; else `der` parsed now.
std::shared_ptr<X509> OwnCertificate(const Request& r, uapolicy::ByteView der) {
    if (r.Endpoint)
        if (auto leaf = r.Endpoint->Certificate().Leaf; leaf && EncodedAs(leaf.get(), der)) return leaf;
    return Shared(ParseCertificate(der));
}

bool CertificateNamesUri(X509* cert, std::string_view uri) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_URI) continue;
        const ASN1_STRING* s = n->d.uniformResourceIdentifier;
        std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
        found = text == uri;
    }
    GENERAL_NAMES_free(names);
    return found;
}

bool CertificateNamesHost(X509* cert, const UrlHost& h) {
    if (h.IsIp) return X509_check_ip_asc(cert, h.Host.c_str(), 0) == 1;
    return X509_check_host(cert, h.Host.data(), h.Host.size(), 0, nullptr) == 1;
}

std::string ChannelPolicyURI(const ui::SecureChannel& ch) {
    const auto& uri = ch.RemoteAsymmetricSecurityHeader().SecurityPolicyURI;
    return uri ? std::string(uri->begin(), uri->end()) : std::string();
}

opc::Bytes Join(uapolicy::ByteView a, uapolicy::ByteView b) {
    opc::Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const opc::Bytes& OrEmpty(const opc::ByteString& b) {
    static const opc::Bytes empty;
    return b ? *b : empty;
}

// The client certificate of the channel (the sender chain, leaf first), as parsed and
// checked when the channel opened when that parsed form is of these very bytes.
std::shared_ptr<const pki::PeerCertificate> ChannelCertificate(const ui::SecureChannel& ch) {
    return pki::PeerCertificate::Reuse(ch.RemoteCertificate(),
                                       OrEmpty(ch.RemoteAsymmetricSecurityHeader().SenderCertificate));
}

// The leaf of a certificate or of a chain sent DER after DER; null when the bytes are
// anything else.
std::shared_ptr<X509> LeafOf(const pki::PeerCertificate& c) {
    auto chain = c.Chain();
    return chain.empty() ? nullptr : chain.front();
}

opc::Bytes EndpointCertificateDER(const Request& r) {
    if (!r.Endpoint) return {};
    auto c = r.Endpoint->Certificate();
    return c.Chain.empty() ? opc::Bytes{} : c.Chain.front();
}

std::expected<uapolicy::RsaKey, velmora::Error> EndpointKey(const Request& r) {
    if (!r.Endpoint) return std::unexpected(velmora::Error::Text("no endpoint"));
    return uapolicy::RsaKey::FromEVP(r.Endpoint->Certificate().PrivateKey.get());
}

ua::NodeId NewGuidNodeId() { return ua::NewNodeIdGuid(1, ua::NewRandomGuid()); }

}  // namespace

std::expected<opc::Bytes, velmora::Error> PolicySign(Policy p, const uapolicy::RsaKey& key, uapolicy::ByteView data) {
    if (p == Policy::None) return opc::Bytes{};
    auto s = uapolicy::NewPolicySignature(p, key);
    if (!s) return std::unexpected(s.error());
    return (*s)->Sign(data);
}

velmora::Error PolicyVerify(Policy p, uapolicy::ByteView certificateDER, uapolicy::ByteView data,
                            uapolicy::ByteView signature) {
    X509Ptr cert = ParseCertificate(certificateDER);
    if (!cert) return velmora::Error::Text("certificate does not parse");
    auto key = uapolicy::RsaKey::FromCertificate(cert.get());
    if (!key) return key.error();
    return PolicyVerify(p, *key, data, signature);
}

velmora::Error PolicyVerify(Policy p, const uapolicy::RsaKey& publicKey, uapolicy::ByteView data,
                            uapolicy::ByteView signature) {
    auto pub = publicKey.PublicPart();
    if (!pub) return pub.error();
    auto s = uapolicy::NewPolicySignature(p, *pub);
    if (!s) return s.error();
    return (*s)->Verify(data, signature);
}

std::string UserIdentityOf(const opc::UA& token) {
    if (dynamic_cast<const tns::AnonymousIdentityToken*>(&token)) return "anonymous";
    if (const auto* u = dynamic_cast<const tns::UserNameIdentityToken*>(&token))
        return "user name:" + u->UserName.value_or("");
    if (const auto* x = dynamic_cast<const tns::X509IdentityToken*>(&token)) {
        const opc::Bytes& der = OrEmpty(x->CertificateData);
        return "certificate:" + std::string(der.begin(), der.end());
    }
    return "other";
}

double ReviseSessionTimeout(double requested) {
    if (requested == 0 || std::isnan(requested)) return 30000;
    if (requested > 3000000) return 3000000;
    if (requested < 100) return 100;
    return requested;
}

std::expected<std::string, velmora::Error> PasswordOfSecret(uapolicy::ByteView plain, uapolicy::ByteView serverNonce) {
    if (plain.size() < 4) return std::unexpected(velmora::Error::Text("secret shorter than its length"));
    const uint64_t length = uint64_t(plain[0]) | uint64_t(plain[1]) << 8 | uint64_t(plain[2]) << 16 |
                            uint64_t(plain[3]) << 24;
    if (length > plain.size() - 4) return std::unexpected(velmora::Error::Text("secret length past its end"));
    if (length < serverNonce.size()) return std::unexpected(velmora::Error::Text("secret shorter than the nonce"));
    const size_t passwordLength = size_t(length) - serverNonce.size();
    const uint8_t* nonce = plain.data() + 4 + passwordLength;
    if (serverNonce.empty() || CRYPTO_memcmp(nonce, serverNonce.data(), serverNonce.size()) != 0)
        return std::unexpected(velmora::Error::Text("secret carries another nonce"));
    return std::string(reinterpret_cast<const char*>(plain.data() + 4), passwordLength);
}

std::shared_ptr<ui::Message> CreateSession(const Request& r) {
    const CreateSessionOptions& o = r.State.CreateSession;
    const auto* req = Body<tns::CreateSessionRequest>(r);
    const tns::RequestHeader h = req ? req->RequestHeader : tns::RequestHeader{};
    std::shared_ptr<ui::Sessions> sessions = r.App ? r.App->Sessions() : nullptr;
    if (!sessions || !req) return Fault(r, h, status_code::BadInternalError);
    const uint32_t maxSessions = r.App->ServerCapabilities().MaxSessions;
    if (maxSessions != 0 && sessions->Len() >= maxSessions) {
        // Sessions that nobody logged into are the cheap ones to make: the oldest of them
        // gives way, so that a flood of them cannot lock out clients that do log in.
        auto evicted = sessions->DeleteOldestNotActivated();
        if (!evicted) return Fault(r, h, status_code::BadTooManySessions);
        evicted->Close();
    }

    const MessageSecurityMode mode = r.Channel->SecurityMode();
    if (mode != MessageSecurityMode::None && mode != MessageSecurityMode::Sign &&
        mode != MessageSecurityMode::SignAndEncrypt)
        return Fault(r, h, status_code::BadSecurityPolicyRejected);
    // The server signs the client's nonce to prove it holds its key now: a short nonce
    // would let an old signature be replayed.
    if (mode != MessageSecurityMode::None && OrEmpty(req->ClientNonce).size() < MinClientNonceLength)
        return Fault(r, h, status_code::BadNonceInvalid);
    const opc::Bytes serverCertificate = EndpointCertificateDER(r);
    const Policy policy = uapolicy::PolicyOf(ChannelPolicyURI(*r.Channel));
    if (mode != MessageSecurityMode::None) {
        std::shared_ptr<X509> own = OwnCertificate(r, serverCertificate);
        if (!own) return Fault(r, h, status_code::BadCertificateInvalid);
        auto host = HostOfUrl(req->EndpointUrl.value_or(""));
        if (!host) return Fault(r, h, status_code::BadCertificateInvalid);
        // A certificate made for all interfaces names no host, so a mismatch is reported
        // and the session is still made.
        if (!CertificateNamesHost(own.get(), *host) && o.Logger)
            o.Logger->Println("warning: create session: host \"" + host->Host +
                              "\" of the endpoint URL is not named by the server certificate");
        if (policy != Policy::None) {
            const std::string uri = req->ClientDescription.ApplicationUri.value_or("");
            // The client may send its certificate alone or followed by its CAs, here and
            // on the channel, each as it likes: the leaf is what names the application.
            const auto channel = ChannelCertificate(*r.Channel);
            const auto sent = pki::PeerCertificate::Reuse(channel, OrEmpty(req->ClientCertificate));
            std::shared_ptr<X509> client = LeafOf(*sent);
            if (uri.empty() || !client || !CertificateNamesUri(client.get(), uri))
                return Fault(r, h, status_code::BadCertificateUriInvalid);
            // The certificate named here must be the one the channel was opened and checked
            // with; another one would carry an application URI that nobody checked.
            std::shared_ptr<X509> checked = LeafOf(*channel);
            if (!checked || X509_cmp(checked.get(), client.get()) != 0)
                return Fault(r, h, status_code::BadSecurityChecksFailed);
        }
    }

    auto nonce = uapolicy::GenerateNonce(ChannelPolicyURI(*r.Channel));
    if (!nonce) return Fault(r, h, status_code::BadInternalError);

    auto res = std::make_shared<tns::CreateSessionResponse>();
    res->SessionId = NewGuidNodeId();
    res->AuthenticationToken = NewGuidNodeId();
    res->RevisedSessionTimeout = ReviseSessionTimeout(req->RequestedSessionTimeout);
    if (policy != Policy::None) {
        auto key = EndpointKey(r);
        if (!key) return Fault(r, h, status_code::BadInternalError);
        auto sig = PolicySign(policy, *key, Join(OrEmpty(req->ClientCertificate), OrEmpty(req->ClientNonce)));
        if (!sig) return Fault(r, h, status_code::BadInternalError);
        res->ServerSignature.Algorithm = std::string(SignatureURIOf(policy));
        res->ServerSignature.Signature = std::move(*sig);
    }
    res->ResponseHeader = tns::NewResponseHeader(h, status_code::Good);
    res->ServerNonce = *nonce;
    res->ServerCertificate = serverCertificate;
    // As GetEndpoints gives them, so that a client can compare the two lists.
    res->ServerEndpoints = EndpointDescriptionsFor(r);
    res->MaxRequestMessageSize = MaxRequestMessageSize;

    session::Params p;
    p.SessionId = res->SessionId;
    p.AuthenticationToken = res->AuthenticationToken;
    p.SessionName = req->SessionName;
    p.ServerNonce = *nonce;
    p.ClientDescription = req->ClientDescription;
    p.SessionTimeout = res->RevisedSessionTimeout;
    p.SecureChannel = r.Channel;
    p.Clock = sessions->Clock();
    sessions->Add(res->AuthenticationToken, std::make_shared<session::Session>(std::move(p)));
    return Reply(r, std::move(res));
}

namespace {

// The user token policies of the endpoint with this PolicyId and token type.
std::vector<tns::UserTokenPolicy> OfferedPolicies(const Request& r, const opc::String& policyId,
                                                  user_token_type::UserTokenType type) {
    std::vector<tns::UserTokenPolicy> out;
    if (!r.Endpoint) return out;
    for (const auto& d : r.Endpoint->EndpointDescriptions()) {
        if (!d.UserIdentityTokens) continue;
        for (const auto& t : *d.UserIdentityTokens)
            if (t.TokenType == type && t.PolicyId.value_or("") == policyId.value_or("")) out.push_back(t);
    }
    return out;
}

std::expected<std::unique_ptr<uapolicy::Crypto>, velmora::Error> DecryptorOf(std::string_view algorithm,
                                                                              uapolicy::RsaKey key) {
    if (algorithm == RsaV15EncryptionURI) {
        auto c = uapolicy::PKCS1v15::New(uapolicy::CryptoHash::SHA1, std::move(key));
        if (!c) return std::unexpected(c.error());
        return std::unique_ptr<uapolicy::Crypto>(std::move(*c));
    }
    if (algorithm == RsaOaepEncryptionURI) return std::make_unique<uapolicy::RsaOaepSha1>(std::move(key));
    if (algorithm == RsaOaepSha256EncryptionURI) return std::make_unique<uapolicy::RsaOaepSha256>(std::move(key));
    return std::unexpected(velmora::Error::Text("unknown encryption algorithm"));
}

// The clear password of a user-name token.
std::expected<std::string, velmora::Error> PasswordOf(const Request& r, const tns::UserNameIdentityToken& t,
                                                      const std::vector<tns::UserTokenPolicy>& offered,
                                                      const ui::Session& s) {
    const std::string algorithm = t.EncryptionAlgorithm.value_or("");
    const opc::Bytes& secret = OrEmpty(t.Password);
    if (algorithm.empty()) {
        // A clear password is only as safe as the channel that carries it.
        if (r.Channel->SecurityMode() != MessageSecurityMode::SignAndEncrypt)
            return std::unexpected(velmora::Error::Text("clear password over an unencrypted channel"));
        return std::string(secret.begin(), secret.end());
    }
    // Several policies may share one PolicyId; the token's algorithm tells which one the
    // client encrypted for.
    const std::string channelPolicy = ChannelPolicyURI(*r.Channel);
    bool offeredAlgorithm = false;
    for (const auto& p : offered) {
        const std::string uri = p.SecurityPolicyUri.value_or("").empty() ? channelPolicy : *p.SecurityPolicyUri;
        if (EncryptionURIOf(uapolicy::PolicyOf(uri)) == algorithm) offeredAlgorithm = true;
    }
    if (!offeredAlgorithm) return std::unexpected(velmora::Error::Text("encryption algorithm not offered"));
    auto key = EndpointKey(r);
    if (!key) return std::unexpected(key.error());
    auto crypto = DecryptorOf(algorithm, *key);
    if (!crypto) return std::unexpected(crypto.error());
    auto plain = (*crypto)->Decrypt(secret);
    if (!plain) return std::unexpected(plain.error());
    const opc::Bytes nonce = OrEmpty(s.ServerNonce());
    auto password = PasswordOfSecret(*plain, nonce);
    OPENSSL_cleanse(plain->data(), plain->size());
    return password;
}

// A peer's text as a log line may hold it: printable, and not so long that one guess
// fills a line.
std::string Printable(std::string_view s) {
    constexpr size_t kMax = 128;
    std::string out;
    for (char c : s.substr(0, kMax)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') ? '?' : c;
    if (s.size() > kMax) out += "...";
    return out;
}

void LogRefusedLogin(const ActivateSessionOptions& o, std::string_view user, std::string_view address,
                     std::string_view why) {
    const std::string name = Printable(user);
    std::string line = "activate session: user name login of \"" + name + "\" from " + std::string(address) +
                       " refused: " + std::string(why);
    if (o.Refusals) {
        o.Refusals->Println(name + '\n' + std::string(address), std::move(line));
        return;
    }
    if (o.Logger) o.Logger->Println("WARNING: " + line);
}

// Waits `d` on the calling connection's thread, or until the server stops.
void HoldBack(ui::Context& ctx, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
}

bool IsNullToken(const ua::ExtensionObject& eo) {
    return (eo.TypeId.Text.empty() || eo.TypeId.Text == "i=0") && (!eo.Body || eo.Body->empty());
}

// The PolicyId of an anonymous policy the endpoint offers, for a client that sent no token.
std::optional<opc::String> AnonymousPolicyId(const Request& r) {
    if (!r.Endpoint) return std::nullopt;
    for (const auto& d : r.Endpoint->EndpointDescriptions()) {
        if (!d.UserIdentityTokens) continue;
        for (const auto& t : *d.UserIdentityTokens)
            if (t.TokenType == user_token_type::UserTokenType::Anonymous) return t.PolicyId;
    }
    return std::nullopt;
}

velmora::Error Authenticate(const Request& r, const tns::ActivateSessionRequest& req, const opc::UA& token,
                            const ui::Session& s, const ActivateSessionOptions& o) {
    using user_token_type::UserTokenType;
    if (const auto* a = dynamic_cast<const tns::AnonymousIdentityToken*>(&token)) {
        if (OfferedPolicies(r, a->PolicyId, UserTokenType::Anonymous).empty())
            return velmora::Error::Text("anonymous policy not offered");
        return {};
    }
    if (const auto* u = dynamic_cast<const tns::UserNameIdentityToken*>(&token)) {
        auto offered = OfferedPolicies(r, u->PolicyId, UserTokenType::UserName);
        if (offered.empty()) return velmora::Error::Text("user name policy not offered");
        const std::string user = u->UserName.value_or("");
        const std::string address = RemoteHost(r.Channel->RemoteAddr());
        if (o.Throttle) {
            if (auto wait = o.Throttle->Cooling(user, address); wait.count() > 0) {
                LogRefusedLogin(o, user, address, "too many failed logins, retry in " + std::to_string(wait.count()) + " ms");
                return velmora::Error::Text("login throttled");
            }
        }
        velmora::Error e;
        if (auto password = PasswordOf(r, *u, offered, s); !password) {
            e = password.error();
        } else {
            e = o.Authenticator ? o.Authenticator->Authenticate(user, *password)
                                : velmora::Error::Text("no user check");
            OPENSSL_cleanse(password->data(), password->size());
        }
        if (!e) {
            if (o.Throttle) o.Throttle->Succeeded(user);
            return e;
        }
        const auto delay = o.Throttle ? o.Throttle->Failed(user, address) : std::chrono::milliseconds{0};
        LogRefusedLogin(o, user, address, e.Message());
        // Only this connection's reply waits; the throttle refuses the guesser's other
        // connections meanwhile, so holding back is what slows the guessing down.
        if (delay.count() > 0) HoldBack(r.Ctx, delay);
        return e;
    }
    if (const auto* x = dynamic_cast<const tns::X509IdentityToken*>(&token)) {
        if (OfferedPolicies(r, x->PolicyId, UserTokenType::Certificate).empty())
            return velmora::Error::Text("certificate policy not offered");
        auto p = uapolicy::PolicyOfSignatureURI(req.UserTokenSignature.Algorithm.value_or(""));
        if (!p) return velmora::Error::Text("unknown user token signature algorithm");
        return PolicyVerify(*p, OrEmpty(x->CertificateData), Join(EndpointCertificateDER(r), OrEmpty(s.ServerNonce())),
                            OrEmpty(req.UserTokenSignature.Signature));
    }
    if (const auto* i = dynamic_cast<const tns::IssuedIdentityToken*>(&token)) {
        if (OfferedPolicies(r, i->PolicyId, UserTokenType::IssuedToken).empty())
            return velmora::Error::Text("issued token policy not offered");
        // The user check judges user names and passwords only; no one vouches for an
        // issued token.
        return velmora::Error::Text("issued tokens are not accepted");
    }
    return velmora::Error::Text("unknown identity token");
}

std::string EndpointUrlOf(const Request& r) {
    if (!r.Endpoint) return {};
    return "opc.tcp://" + r.Endpoint->LocalAddr().Address + r.Endpoint->LocalPath();
}

}  // namespace

std::shared_ptr<ui::Message> ActivateSession(const Request& r, const std::shared_ptr<ui::Session>& s) {
    const ActivateSessionOptions& o = r.State.ActivateSession;
    const auto* req = Body<tns::ActivateSessionRequest>(r);
    const tns::RequestHeader h = req ? req->RequestHeader : tns::RequestHeader{};
    if (!req) return Fault(r, h, status_code::BadInternalError);

    const std::string policyURI = ChannelPolicyURI(*r.Channel);
    const Policy policy = uapolicy::PolicyOf(policyURI);
    if (policy != Policy::None) {
        const opc::Bytes data = Join(EndpointCertificateDER(r), OrEmpty(s->ServerNonce()));
        const opc::Bytes& signature = OrEmpty(req->ClientSignature.Signature);
        // The leaf's key, also when the channel was opened with a chain.
        velmora::Error e = PolicyVerify(policy, ChannelCertificate(*r.Channel)->PublicKey(), data, signature);
        if (e) return Fault(r, h, status_code::BadApplicationSignatureInvalid);
    }

    const ua::ExtensionObject& eo = req->UserIdentityToken;
    std::unique_ptr<opc::UA> token;
    if (IsNullToken(eo)) {
        // No token at all is how a client asks for an anonymous login.
        auto policyId = AnonymousPolicyId(r);
        if (!policyId) return Fault(r, h, status_code::BadIdentityTokenInvalid);
        auto anonymous = std::make_unique<tns::AnonymousIdentityToken>();
        anonymous->PolicyId = *policyId;
        token = std::move(anonymous);
    } else {
        auto made = tns::New(ua::NodeId(eo.TypeId.Text));
        if (!made) return Fault(r, h, status_code::BadDecodingError);
        if (!(*made)->UnmarshalDefaultBinary(OrEmpty(eo.Body), 0)) return Fault(r, h, status_code::BadDecodingError);
        token = std::move(*made);
    }

    if (Authenticate(r, *req, *token, *s, o)) return Fault(r, h, status_code::BadUserAccessDenied);
    // A session may move to a new channel only after its user proved who they are there,
    // and only as the same user it was activated with.
    const std::string identity = UserIdentityOf(*token);
    if (!s->IsOnSecureChannel(*r.Channel))
        if (velmora::Error e = s->MoveToSecureChannel(r.Channel, identity))
            return Fault(r, h, e.AsStatus() == status_code::BadIdentityTokenRejected.Code
                                   ? status_code::BadIdentityTokenRejected
                                   : status_code::BadSecureChannelIdInvalid);

    auto roles = role::Roles(o.IdentityMappingRules, *token, r.Channel->RemoteApplicationURI(), EndpointUrlOf(r));
    if (!roles) return Fault(r, h, status_code::BadInternalError);
    s->SetUserRoles(std::move(*roles));
    s->ClientContact();
    s->SetUserIdentity(identity);
    s->Activate();

    auto nonce = uapolicy::GenerateNonce(policyURI);
    if (!nonce) return Fault(r, h, status_code::BadInternalError);
    s->SetServerNonce(*nonce);

    auto res = std::make_shared<tns::ActivateSessionResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, status_code::Good);
    res->ServerNonce = std::move(*nonce);
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> CloseSession(const Request& r, const std::shared_ptr<ui::Session>& s) {
    const auto* req = Body<tns::CloseSessionRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    // The dispatcher found the session in the application's table; it is gone from there
    // only when another request closed it meanwhile.
    std::shared_ptr<ui::Sessions> sessions = r.App ? r.App->Sessions() : nullptr;
    if (!sessions || !req || !sessions->Remove(s)) return Fault(r, h, status_code::BadSessionIdInvalid);
    s->Close();
    if (req->DeleteSubscriptions)
        if (auto manager = r.App->Subscriptions()) subscriptions::CloseSessionSubscriptions(*manager, s->SessionId());
    auto res = std::make_shared<tns::CloseSessionResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, status_code::Good);
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
