#include "stack/service/open_secure_channel.h"

#include <string>

#include "address_space/ui/endpoint.h"
#include "messages/tns/discovery.h"
#include "stack/pki/peer_certificate.h"
#include "stack/uapolicy/name.h"
#include "stack/uapolicy/policy.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

using message_security_mode::MessageSecurityMode;
namespace rt = security_token_request_type;

uint32_t ChannelCounters::NextChannelId() {
    uint32_t cur = SecureChannelId.load();
    for (;;) {
        const uint32_t next = cur == 0xFFFFFFFFu ? 1u : cur + 1u;
        if (SecureChannelId.compare_exchange_weak(cur, next)) return next;
    }
}

uint32_t ChannelCounters::NextTokenId() { return TokenId.fetch_add(1) + 1; }

namespace {

std::string Text(const opc::ByteString& b) {
    return b ? std::string(b->begin(), b->end()) : std::string{};
}

}  // namespace

OpenResult OpenSecureChannel(ChannelCounters& ids, const ui::Message& m, ui::SecureChannel& ch,
                             const ui::Endpoint& ep, pki::Validator* certificates) {
    const auto* req = dynamic_cast<const tns::OpenSecureChannelRequest*>(m.Body());
    const tns::RequestHeader header = req ? req->RequestHeader : tns::RequestHeader{};
    const MessageSecurityMode mode = req ? req->SecurityMode : MessageSecurityMode{0};
    // A request that fails the channel's security rules is not answered as a service:
    // nothing it asked for is granted, and the connection ends with the reason.
    auto refuse = [](status_code::StatusCode sc, const std::string& why) {
        OpenResult r;
        r.Refusal = velmora::Error::Wrap("open secure channel: " + why + ": ", sc.ToError());
        return r;
    };
    // A fault once the request has passed those rules: it carries the token made for it.
    auto fault = [&](status_code::StatusCode sc, const tns::ChannelSecurityToken& token) {
        OpenResult r;
        r.Write = ch.Security();
        r.Write.Token = token;
        r.Reply = ui::NewServiceFault(ch, m.RequestId(), header, sc);
        r.End = true;
        return r;
    };
    const tns::ChannelSecurityToken current = ch.SecurityToken();
    if (ui::IsBadSecureChannelIdInvalid(ch, m))
        return refuse(status_code::BadSecureChannelIdInvalid,
                      "channel id " + std::to_string(m.SecureChannelId()) + " is not this connection's");
    const auto* ash = dynamic_cast<const ui::AsymmetricSecurityHeader*>(m.SecurityHeader());
    if (!ash || !req) return refuse(status_code::BadSecurityChecksFailed, "no asymmetric security header");

    const opc::ByteString& policy = ash->SecurityPolicyURI;
    // Anything but one of the known policy URIs would fall back to no security while the
    // channel is marked secured.
    if (policy && !uapolicy::IsKnown(Text(policy)))
        return refuse(status_code::BadSecurityPolicyRejected, "unknown security policy");
    const bool nonePolicy = uapolicy::IsNone(policy);
    const std::string uri = nonePolicy ? std::string(uapolicy::NoneURI) : Text(policy);

    tns::ChannelSecurityToken token;
    switch (req->RequestType) {
    case rt::SecurityTokenRequestType::Issue:
        // A channel is issued once per connection; a second Issue would replace its
        // security with whatever the request names.
        if (current.ChannelId != 0)
            return refuse(status_code::BadSecurityChecksFailed, "secure channel " + std::to_string(current.ChannelId) +
                                                                    " is open already");
        ch.SetClientNonce(req->ClientNonce.value_or(opc::Bytes{}));
        if (mode != MessageSecurityMode::None && nonePolicy)
            return refuse(status_code::BadSecurityModeRejected, "a secured mode needs a security policy");
        token.ChannelId = ids.NextChannelId();
        token.TokenId = ids.NextTokenId();
        break;
    case rt::SecurityTokenRequestType::Renew: {
        if (current.ChannelId == 0) return refuse(status_code::BadSecureChannelIdInvalid, "no secure channel to renew");
        // A renewal keeps the channel as it was issued: the same policy and mode, secured
        // by the same client certificate (the decoder has checked the signature against
        // the certificate the request names). Anything else would let a peer downgrade
        // the channel or take it over with a key of its own.
        const ui::AsymmetricSecurityHeader issued = ch.RemoteAsymmetricSecurityHeader();
        const std::string issuedPolicy =
            uapolicy::IsNone(issued.SecurityPolicyURI) ? std::string(uapolicy::NoneURI) : Text(issued.SecurityPolicyURI);
        if (uri != issuedPolicy)
            return refuse(status_code::BadSecurityChecksFailed, "renewal under another security policy");
        if (mode != ch.SecurityMode())
            return refuse(status_code::BadSecurityChecksFailed, "renewal in another security mode");
        if (!nonePolicy && ash->SenderCertificate != issued.SenderCertificate)
            return refuse(status_code::BadSecurityChecksFailed, "renewal signed by another certificate");
        if (mode != MessageSecurityMode::None && req->ClientNonce.value_or(opc::Bytes{}) == ch.ClientNonce())
            return refuse(status_code::BadSecurityChecksFailed, "renewal with the client nonce of the issue");
        token.ChannelId = current.ChannelId;
        token.TokenId = ids.NextTokenId();
        break;
    }
    default:
        return refuse(status_code::BadRequestTypeInvalid, "request type " + std::to_string(int(req->RequestType)));
    }
    token.CreatedAt = opc::DateTime::NowUTC();
    token.RevisedLifetime = ch.RevisedLifetime(req->RequestedLifetime);
    // From here on faults carry the new ids; the channel itself keeps its token until the
    // reply is out.
    // Clients insist on their own nonce length: 16 bytes under Basic128Rsa15.
    auto nonce = uapolicy::GenerateSecureChannelNonce(uri);
    if (!nonce) return fault(status_code::BadInternalError, token);
    ch.SetServerNonce(*nonce);
    if (req->ClientProtocolVersion > ep.Acknowledge().ProtocolVersion)
        return fault(status_code::BadProtocolVersionUnsupported, token);
    ch.SetClientProtocolVersion(req->ClientProtocolVersion);
    ch.SetServerProtocolVersion(ep.Acknowledge().ProtocolVersion);

    auto resp = std::make_shared<tns::OpenSecureChannelResponse>();
    resp->ResponseHeader = tns::NewResponseHeader(header, status_code::Good);
    resp->ServerProtocolVersion = ep.Acknowledge().ProtocolVersion;
    resp->SecurityToken = token;
    resp->ServerNonce = *nonce;

    ui::ChannelSecurity write = ch.Security();
    write.Token = token;
    if (!nonePolicy) {
        ch.SetRemoteAsymmetricSecurityHeader(*ash);
        const ui::Certificate own = ep.Certificate();
        const opc::Bytes clientCert = ash->SenderCertificate.value_or(opc::Bytes{});
        auto thumb = uapolicy::Thumbprint(clientCert);
        ui::AsymmetricSecurityHeader local;
        local.SecurityPolicyURI = policy;
        if (!own.Chain.empty()) local.SenderCertificate = own.Chain.front();
        if (thumb) local.ReceiverCertificateThumbprint = *thumb;
        ch.SetAsymmetricSecurityHeader(local);
        // The form the chunk's decoder parsed, as long as it is of these very bytes.
        auto client = pki::PeerCertificate::Reuse(ash->ParsedSenderCertificate, clientCert);
        if (!client->Leaf() || !thumb) return fault(status_code::BadInternalError, token);
        // A certificate the trust list refuses gets nothing secured back: its key is not
        // to be used, and the client learns why from the ERR.
        if (velmora::Error e = certificates ? certificates->Validate(*client, uri) : velmora::Error{}) {
            OpenResult r;
            r.Refusal = velmora::Error::Wrap("open secure channel: ", e);
            return r;
        }
        auto a = ui::Asymmetric(uri, client->PublicKey(), own);
        if (!a) return fault(status_code::BadInternalError, token);
        ch.SetRemoteCertificate(std::move(client));
        write.Mode = MessageSecurityMode::SignAndEncrypt;
        write.Algorithm = a;
    }
    auto sym = uapolicy::NewSymmetric(uri, *nonce, req->ClientNonce.value_or(opc::Bytes{}));
    if (!sym) return fault(status_code::BadInternalError, token);

    auto reply = std::make_shared<ui::MSG>(ui::message_type::Open, 0u, token.ChannelId,
                                           std::make_shared<ui::AsymmetricSecurityHeader>(ch.AsymmetricSecurityHeader()),
                                           0u, m.RequestId(), std::string(ui::OpenSecureChannelReplyId), resp);
    reply->SetMessageSize(static_cast<uint32_t>(reply->SizeDefaultBinary()));
    OpenResult r;
    r.Reply = reply;
    r.Write = write;
    r.After = ui::ChannelSecurity{mode, token, *sym};
    return r;
}

ui::RunResult ReceiveOpenSecureChannelRequest::Run(ui::Context& ctx, const ui::Buffer& buf,
                                                   const std::shared_ptr<ui::Message>& m,
                                                   const std::shared_ptr<ui::SecureChannel>& ch,
                                                   const std::shared_ptr<ui::Endpoint>& ep,
                                                   const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    if (!ch) return {velmora::Error::Text("open secure channel: secure channel is nil")};
    if (!ep) return {velmora::Error::Text("open secure channel: endpoint is nil")};
    OpenResult r = OpenSecureChannel(*Ids, *m, *ch, *ep, Certificates.get());
    if (r.Refusal) {
        ui::ReportError(*ch, r.Refusal, buf.Span());
        return {r.Refusal};
    }
    if (velmora::Error e = ui::WriteMessageWith(*ch, r.Write, r.Reply, buf.Span())) return {e};
    if (r.After) ch->SetSecurity(*r.After);
    auto next = RunNext(ctx, buf, r.Reply, ch, ep, app);
    if (r.End && !next.Err) {
        // The connection ends with the status the client was refused with.
        const auto* f = dynamic_cast<const tns::ServiceFault*>(r.Reply->Body());
        const status_code::StatusCode why = f ? f->ResponseHeader.ServiceResult : status_code::BadSecurityChecksFailed;
        return {velmora::Error::Wrap("open secure channel: ", why.ToError())};
    }
    return next;
}

}  // namespace velmora::service
