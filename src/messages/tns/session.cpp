/*
 * Builds the one-line log texts of the session messages and instantiates their codecs. Each
 * message text starts with a short tag and the header's text, then adds chosen fields by position,
 * without labels. Nested records contribute their own String(), while the identity token goes
 * through a helper that never touches its body.
 */
#include "messages/tns/session.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

// An empty encoding returns before the type id is looked at, so such an object prints as "EO" even
// if it has a type id.
std::string ExtensionObjectTextWithoutBody(const ua::ExtensionObject& eo) {
    if (eo.Encoding == extension_object_encoding::Empty) return "EO";
    return "EO{" + eo.TypeId.Text + " " + eo.Encoding.String() + " }";
}

std::string SignatureData::String() const {
    // An absent value and a present but empty one count the same. If just one of the two fields
    // has content, both are still printed, so the positions inside the braces stay fixed.
    bool noAlgorithm = !Algorithm || Algorithm->empty();
    bool noSignature = !Signature || Signature->empty();
    if (noAlgorithm && noSignature) return "SD";
    return "SD{" + opc::Text(Algorithm) + " " + opc::Text(Signature) + "}";
}

std::string SignedSoftwareCertificate::String() const {
    return "SSC{" + opc::Text(CertificateData) + " " + opc::Text(Signature) + "}";
}

std::string CreateSessionRequest::String() const {
    return "CreSesReq " + RequestHeader.String() + " " + ClientDescription.String() + " " + opc::Text(ServerUri) + " " +
           opc::Text(EndpointUrl) + " " + opc::Text(SessionName) + " " + LengthText(ClientNonce) + " " +
           LengthText(ClientCertificate) + " " + opc::FormatDouble(RequestedSessionTimeout) + " " +
           std::to_string(MaxResponseMessageSize);
}

std::string CreateSessionResponse::String() const {
    return "CreSesRes " + ResponseHeader.String() + " " + SessionId.Text + " " +
           opc::FormatDouble(RevisedSessionTimeout) + " " + LengthText(ServerNonce) + " " + LengthText(ServerCertificate) +
           " " + ListText(ServerEndpoints) + " " + ListText(ServerSoftwareCertificates) + " " +
           ServerSignature.String() + " " + std::to_string(MaxRequestMessageSize);
}

// The token must keep going through ExtensionObjectTextWithoutBody; printing the object in full
// would put credentials in the log.
std::string ActivateSessionRequest::String() const {
    return "ActSesReq " + RequestHeader.String() + " " + ClientSignature.String() + " " +
           ListText(ClientSoftwareCertificates) + " " + ListText(LocaleIds) + " " +
           ExtensionObjectTextWithoutBody(UserIdentityToken) + " " + UserTokenSignature.String();
}

std::string ActivateSessionResponse::String() const {
    // The lambda makes each result print as its reason text.
    return "ActSesRes " + ResponseHeader.String() + " " + opc::Text(ServerNonce) + " " +
           ListText(Results, [](const status_code::StatusCode& s) { return s.Reason(); }) + " " +
           ListText(DiagnosticInfos);
}

std::string CloseSessionRequest::String() const {
    return "CloSesReq " + RequestHeader.String() + " " + opc::Text(DeleteSubscriptions);
}

// The header declares these extern, so other sources do not instantiate them; a record added there
// needs its line here too, or its users fail to link.
template class Record<SignatureData>;
template class Record<SignedSoftwareCertificate>;
template class Record<CreateSessionRequest>;
template class Record<CreateSessionResponse>;
template class Record<ActivateSessionRequest>;
template class Record<ActivateSessionResponse>;
template class Record<CloseSessionRequest>;
template class Record<CloseSessionResponse>;

}  // namespace velmora::tns
