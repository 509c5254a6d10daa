#pragma once
// Session messages (CreateSession, ActivateSession, CloseSession) and the signature and
// software certificate records they carry.
//
// The debug texts go into the message log. The session's authentication token and the
// body of the user identity token are credentials and never printed; client and server
// nonces and certificates of CreateSession print as their length.
#include <string>

#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

// A signature and the URI of its algorithm.
struct SignatureData : Record<SignatureData> {
    static constexpr std::string_view TypeName = "SignatureData";

    opc::String Algorithm;
    opc::ByteString Signature;

    static constexpr auto Fields() { return std::tuple{F(&SignatureData::Algorithm), F(&SignatureData::Signature)}; }
    // "SD" alone when both fields are empty or absent.
    std::string String() const override;
};

// A software certificate and its signature.
struct SignedSoftwareCertificate : Record<SignedSoftwareCertificate> {
    static constexpr std::string_view TypeName = "SignedSoftwareCertificate";

    opc::ByteString CertificateData;
    opc::ByteString Signature;

    static constexpr auto Fields() {
        return std::tuple{F(&SignedSoftwareCertificate::CertificateData), F(&SignedSoftwareCertificate::Signature)};
    }
    std::string String() const override;
};

struct CreateSessionRequest : Record<CreateSessionRequest> {
    static constexpr std::string_view TypeName = "CreateSessionRequest";

    tns::RequestHeader RequestHeader;
    ApplicationDescription ClientDescription;
    opc::String ServerUri;
    opc::String EndpointUrl;
    opc::String SessionName;
    opc::ByteString ClientNonce;
    opc::ByteString ClientCertificate;
    double RequestedSessionTimeout = 0;  // milliseconds
    uint32_t MaxResponseMessageSize = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&CreateSessionRequest::RequestHeader),
                          F(&CreateSessionRequest::ClientDescription),
                          F(&CreateSessionRequest::ServerUri),
                          F(&CreateSessionRequest::EndpointUrl),
                          F(&CreateSessionRequest::SessionName),
                          F(&CreateSessionRequest::ClientNonce),
                          F(&CreateSessionRequest::ClientCertificate),
                          F(&CreateSessionRequest::RequestedSessionTimeout),
                          F(&CreateSessionRequest::MaxResponseMessageSize)};
    }
    // The nonce and the certificate print as their lengths.
    std::string String() const override;
};

struct CreateSessionResponse : Record<CreateSessionResponse> {
    static constexpr std::string_view TypeName = "CreateSessionResponse";

    tns::ResponseHeader ResponseHeader;
    ua::NodeId SessionId;
    ua::NodeId AuthenticationToken;
    double RevisedSessionTimeout = 0;  // milliseconds
    opc::ByteString ServerNonce;
    opc::ByteString ServerCertificate;
    opc::List<EndpointDescription> ServerEndpoints;
    opc::List<SignedSoftwareCertificate> ServerSoftwareCertificates;
    SignatureData ServerSignature;
    uint32_t MaxRequestMessageSize = 0;

    static constexpr auto Fields() {
        return std::tuple{
            F(&CreateSessionResponse::ResponseHeader),      F(&CreateSessionResponse::SessionId),
            F(&CreateSessionResponse::AuthenticationToken), F(&CreateSessionResponse::RevisedSessionTimeout),
            F(&CreateSessionResponse::ServerNonce),         F(&CreateSessionResponse::ServerCertificate),
            F(&CreateSessionResponse::ServerEndpoints),     F(&CreateSessionResponse::ServerSoftwareCertificates),
            F(&CreateSessionResponse::ServerSignature),     F(&CreateSessionResponse::MaxRequestMessageSize)};
    }
    // The authentication token is the session's credential and is left out; the nonce
    // and the certificate print as their lengths.
    std::string String() const override;
};

struct ActivateSessionRequest : Record<ActivateSessionRequest> {
    static constexpr std::string_view TypeName = "ActivateSessionRequest";

    tns::RequestHeader RequestHeader;
    SignatureData ClientSignature;
    opc::List<SignedSoftwareCertificate> ClientSoftwareCertificates;
    opc::List<opc::String> LocaleIds;
    // Kept raw: the session service makes the token's record from the type id and
    // decodes the body itself, so a damaged body does not fail this decode.
    ua::ExtensionObject UserIdentityToken;
    SignatureData UserTokenSignature;

    static constexpr auto Fields() {
        return std::tuple{F(&ActivateSessionRequest::RequestHeader),
                          F(&ActivateSessionRequest::ClientSignature),
                          F(&ActivateSessionRequest::ClientSoftwareCertificates),
                          F(&ActivateSessionRequest::LocaleIds),
                          F(&ActivateSessionRequest::UserIdentityToken),
                          F(&ActivateSessionRequest::UserTokenSignature)};
    }
    // The identity token prints its type id and encoding but never its body, which holds
    // the user's password or issued token.
    std::string String() const override;
};

struct ActivateSessionResponse : Record<ActivateSessionResponse> {
    static constexpr std::string_view TypeName = "ActivateSessionResponse";

    tns::ResponseHeader ResponseHeader;
    opc::ByteString ServerNonce;
    opc::List<status_code::StatusCode> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&ActivateSessionResponse::ResponseHeader), F(&ActivateSessionResponse::ServerNonce),
                          F(&ActivateSessionResponse::Results), F(&ActivateSessionResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct CloseSessionRequest : Record<CloseSessionRequest> {
    static constexpr std::string_view TypeName = "CloseSessionRequest";

    tns::RequestHeader RequestHeader;
    bool DeleteSubscriptions = false;

    static constexpr auto Fields() {
        return std::tuple{F(&CloseSessionRequest::RequestHeader), F(&CloseSessionRequest::DeleteSubscriptions)};
    }
    std::string String() const override;
};

struct CloseSessionResponse : Record<CloseSessionResponse> {
    static constexpr std::string_view TypeName = "CloseSessionResponse";

    tns::ResponseHeader ResponseHeader;

    static constexpr auto Fields() { return std::tuple{F(&CloseSessionResponse::ResponseHeader)}; }
    std::string String() const override { return "CloSesRes " + ResponseHeader.String(); }
};

// The debug text of an extension object with its body part left empty: "EO" without a
// body, otherwise EO{<type id> <encoding> }. Used where the body carries credentials.
std::string ExtensionObjectTextWithoutBody(const ua::ExtensionObject& eo);

// Each record's codec is compiled once, in its own source file.
extern template class Record<SignatureData>;
extern template class Record<SignedSoftwareCertificate>;
extern template class Record<CreateSessionRequest>;
extern template class Record<CreateSessionResponse>;
extern template class Record<ActivateSessionRequest>;
extern template class Record<ActivateSessionResponse>;
extern template class Record<CloseSessionRequest>;
extern template class Record<CloseSessionResponse>;

}  // namespace velmora::tns
