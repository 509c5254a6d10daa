/*
 * Builds one log line from the message's header texts and a short description of its identity
 * token, then passes the message on unchanged. The token is decoded here for the trace alone: a
 * failure to decode only changes the text, and the next stage still runs and gives the result.
 */
#include "services/service/activate_session_trace.h"

#include "messages/tns/identity.h"
#include "messages/tns/registry.h"
#include "messages/tns/session.h"

namespace velmora::service {

namespace {

// The token's type name, PolicyId and UserName as far as the token decodes.
std::string IdentityTokenTraceText(const ua::ExtensionObject& eo) {
    // Leaves before the body is dereferenced below.
    if (eo.TypeId.Text.empty() || !eo.Body) return "no token";
    auto token = tns::New(ua::NodeId(eo.TypeId.Text));
    // The order matters: a failed New has no object to unmarshal into. Either failure is reported
    // under the type id as received.
    if (!token || !(*token)->UnmarshalDefaultBinary(*eo.Body, 0)) return eo.TypeId.Text + " undecodable";
    const opc::UA* t = token->get();
    if (const auto* a = dynamic_cast<const tns::AnonymousIdentityToken*>(t)) return "Anonymous " + a->PolicyId.value_or("");
    if (const auto* u = dynamic_cast<const tns::UserNameIdentityToken*>(t))
        return "UserName " + u->PolicyId.value_or("") + " " + u->UserName.value_or("");
    if (const auto* x = dynamic_cast<const tns::X509IdentityToken*>(t)) return "Certificate " + x->PolicyId.value_or("");
    if (const auto* i = dynamic_cast<const tns::IssuedIdentityToken*>(t)) return "IssuedToken " + i->PolicyId.value_or("");
    // A type that decodes but is none of the four above is named by its id alone, with none of its
    // fields.
    return eo.TypeId.Text;
}

}  // namespace

std::string ActivateSessionTraceLine(const ui::Message& m) {
    const opc::UA* sh = m.SecurityHeader();
    const auto* req = dynamic_cast<const tns::ActivateSessionRequest*>(m.Body());
    // Any other body leaves this text empty, and the header texts are still traced.
    const std::string body = req ? "ActSesReq " + IdentityTokenTraceText(req->UserIdentityToken) : std::string();
    return ui::MessageStringBuild(ui::message_type::Letters(m.MessageType()), std::to_string(m.MessageSize()),
                                  std::to_string(m.SecureChannelId()), sh ? sh->String() : std::string(),
                                  std::to_string(m.SequenceNumber()), std::to_string(m.RequestId()), m.TypeId(),
                                  body);
}

ui::RunResult ActivateSessionTrace::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                        const std::shared_ptr<ui::SecureChannel>& ch,
                                        const std::shared_ptr<ui::Endpoint>& ep,
                                        const std::shared_ptr<ui::Application>& app) {
    // Tested before the line is built, so a discarding logger costs no token decoding.
    if (m && Logger && !Logger->Discards()) {
        std::string line = ActivateSessionTraceLine(*m);
        // The limit counts bytes of the finished line: at 100, a line of 130 keeps its first 100
        // and one of exactly 100 stays whole.
        if (LoggerLimit != 0 && line.size() > LoggerLimit) line.resize(static_cast<size_t>(LoggerLimit));
        Logger->Println(line);
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
