/*
 * Provides one factory function per record, in which larger records are put together from the
 * smaller factories: headers go into messages, policies and applications into endpoints, endpoints
 * into responses. The factories return by value, so a caller can change its copy without touching
 * another test's sample. Three functions at the end gather the factories into tables of round-trip
 * cases. The short headers Req() and Res() come with their exact debug texts and serve tests that
 * spell out a whole text.
 */
#pragma once
// Filled samples of the discovery, secure channel, session and identity records, shared
// by their codec tests and the credential test, and the plain headers of their texts.
//
// Every field holds a value other than its zero value. Every field that carries a
// credential or key material and whose debug text must not show it holds Marker()
// (byte fields) or SecretToken() (the session authentication token); fields whose
// debug text does show their bytes hold other bytes.
#include <string>
#include <vector>

#include "checks.h"
#include "messages/tns/discovery.h"
#include "messages/tns/identity.h"
#include "messages/tns/session.h"
#include "types/opc/text.h"

namespace velmora::tns::samples {

// Sixteen distinctive bytes: the credentials of the samples hold them, nothing else does.
inline const opc::Bytes& Marker() {
    // A function-local static is built on first use, so it is ready even if another initializer
    // asks for it before the tests start.
    static const opc::Bytes m{0xA7, 0x3C, 0xE9, 0x51, 0x0D, 0xB6, 0x48, 0xF2,
                              0x9B, 0x64, 0x1E, 0xC5, 0x77, 0x2A, 0xD8, 0x93};
    return m;
}
// Returns a copy of the marker, so a caller may move from the result.
inline opc::ByteString Secret() { return Marker(); }
// A certificate that holds the marker but differs from Secret(), so that a nonce and a
// certificate next to each other cannot trade places unnoticed.
inline opc::ByteString Certificate() {
    opc::Bytes c = Marker();
    // Two more bytes make 18 in all. A search for the 16-byte marker still finds it at the start
    // of the certificate.
    c.insert(c.end(), {0xCE, 0xCE});
    return c;
}
// A session authentication token made of the marker.
inline ua::NodeId SecretToken() { return ua::NewNodeIdByteString(3, Marker()); }

// A UTC time in whole 100-ns ticks, so that it survives the wire unchanged.
inline opc::DateTime When() { return opc::DateTime::Date(2024, 5, 17, 8, 30, 15, 123456700); }
// The debug texts stop at whole seconds, so the fraction set in When() does not appear here.
inline constexpr std::string_view WhenText = "2024-05-17T08:30:15Z";

inline constexpr std::string_view Basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view UaTcp = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

inline ua::DiagnosticInfo FilledDiagnosticInfo() {
    ua::DiagnosticInfo d;
    // The mask says which members are on the wire, so its four bits must match the four members
    // set below. Setting a member without its bit would lose it in a round trip.
    d.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit | ua::DiagnosticInfo::LocalizedTextBit |
                     ua::DiagnosticInfo::AdditionalInfoBit | ua::DiagnosticInfo::InnerStatusCodeBit;
    d.SymbolicId = 3;
    d.LocalizedText = 4;
    d.AdditionalInfo = opc::Bytes{0x61, 0x62};
    d.InnerStatusCode = 0x00AB0000;
    return d;
}

// Headers with only a time and a handle, so that the texts that hold them stay readable.
inline RequestHeader Req() {
    RequestHeader h;
    h.Timestamp = When();
    h.RequestHandle = 7;
    return h;
}
// Must be kept in step with Req(). An unset string prints as nothing but keeps its separator,
// which is where the double space comes from.
inline const std::string ReqText = "{2024-05-17T08:30:15Z 7 Empty  0 EO}";

inline ResponseHeader Res() {
    ResponseHeader h;
    h.Timestamp = When();
    h.RequestHandle = 7;
    return h;
}
// The members Res() leaves unset add nothing to this text, unlike the request header's, where they
// show as placeholders.
inline const std::string ResText = "{2024-05-17T08:30:15Z 7}";

inline RequestHeader FilledRequestHeader() {
    RequestHeader h;
    // Puts the marker into the header, and so into each request built with this function, even one
    // such as a close request that has no credential of its own.
    h.AuthenticationToken = SecretToken();
    h.Timestamp = When();
    h.RequestHandle = 77;
    h.ReturnDiagnostics = 0x11;
    h.AuditEntryId = "audit-7";
    h.TimeoutHint = 5000;
    // The additional header has a real body of three bytes, so the header's last field has a
    // variable length and the message's next field must start after it.
    h.AdditionalHeader = ua::ExtensionObject{"i=5000", extension_object_encoding::ByteString, opc::Bytes{1, 2, 3}};
    return h;
}

inline ResponseHeader FilledResponseHeader() {
    ResponseHeader h;
    h.Timestamp = When();
    h.RequestHandle = 77;
    h.ServiceResult = 0x80340000;
    // Brings a masked structure into the middle of the header; a wrong length here would shift the
    // string table and the fields after it.
    h.ServiceDiagnostics = FilledDiagnosticInfo();
    h.StringTable = std::vector<opc::String>{"alpha", "beta"};
    h.AdditionalHeader = ua::ExtensionObject{"ns=2;s=Extra", extension_object_encoding::ByteString, opc::Bytes{9, 8}};
    return h;
}

// The base for both policies in FilledEndpointDescription(), which overrides two members of one
// copy.
inline UserTokenPolicy FilledUserTokenPolicy() {
    UserTokenPolicy p;
    p.PolicyId = "username_basic256";
    p.TokenType = user_token_type::UserTokenType::UserName;
    p.IssuedTokenType = "urn:token:type";
    p.IssuerEndpointUrl = "opc.tcp://issuer:4840";
    p.SecurityPolicyUri = std::string(Basic256Sha256);
    return p;
}

inline ApplicationDescription FilledApplicationDescription() {
    ApplicationDescription a;
    a.ApplicationUri = "urn:velmora:test";
    a.ProductUri = "urn:velmora:product";
    a.ApplicationName = ua::LocalizedText{"en", "Velmora Test"};
    a.ApplicationType = application_type::ApplicationType::ClientAndServer;
    a.GatewayServerUri = "urn:gateway";
    a.DiscoveryProfileUri = "http://opcfoundation.org/UA-Profile/Discovery";
    // The two addresses differ in length, so swapped or repeated elements would be noticed.
    a.DiscoveryUrls = std::vector<opc::String>{"opc.tcp://host:4840", "opc.tcp://host:4841/"};
    return a;
}

inline EndpointDescription FilledEndpointDescription() {
    EndpointDescription e;
    e.EndpointUrl = "opc.tcp://host:4840/ua";
    e.Server = FilledApplicationDescription();
    e.ServerCertificate = Certificate();
    e.SecurityMode = message_security_mode::MessageSecurityMode::SignAndEncrypt;
    e.SecurityPolicyUri = std::string(Basic256Sha256);
    // Starts from the filled policy so that the issuer and security policy strings stay set; the
    // two list elements then differ just in id and type.
    auto anonymous = FilledUserTokenPolicy();
    anonymous.PolicyId = "anonymous";
    anonymous.TokenType = user_token_type::UserTokenType::Anonymous;
    e.UserIdentityTokens = std::vector<UserTokenPolicy>{anonymous, FilledUserTokenPolicy()};
    e.TransportProfileUri = std::string(UaTcp);
    // 200 needs the top bit of a byte. Handled as a signed byte it would come back as -56.
    e.SecurityLevel = 200;
    return e;
}

inline ChannelSecurityToken FilledChannelSecurityToken() {
    ChannelSecurityToken t;
    t.ChannelId = 11;
    t.TokenId = 12;
    t.CreatedAt = When();
    // In milliseconds, so ten minutes; the hour asked for in the open request is 3600000.
    t.RevisedLifetime = 600000;
    return t;
}

inline GetEndpointsRequest FilledGetEndpointsRequest() {
    GetEndpointsRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.EndpointUrl = "opc.tcp://host:4840";
    r.LocaleIds = std::vector<opc::String>{"en-US", "de"};
    r.ProfileUris =
        std::vector<opc::String>{std::string(UaTcp), "http://opcfoundation.org/UA-Profile/Transport/https-uabinary/"};
    return r;
}

inline GetEndpointsResponse FilledGetEndpointsResponse() {
    GetEndpointsResponse r;
    r.ResponseHeader = FilledResponseHeader();
    // The second endpoint has no certificate where the first has 18 bytes. The fields after it
    // line up only if an absent byte string is read as a length without content.
    auto plain = FilledEndpointDescription();
    plain.SecurityMode = message_security_mode::MessageSecurityMode::None;
    plain.ServerCertificate = std::nullopt;
    r.Endpoints = std::vector<EndpointDescription>{FilledEndpointDescription(), plain};
    return r;
}

inline FindServersRequest FilledFindServersRequest() {
    FindServersRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.EndpointUrl = "opc.tcp://host:4840";
    r.LocaleIds = std::vector<opc::String>{"en-US"};
    r.ServerUris = std::vector<opc::String>{"urn:a/b", "urn:c"};
    return r;
}

inline FindServersResponse FilledFindServersResponse() {
    FindServersResponse r;
    r.ResponseHeader = FilledResponseHeader();
    auto other = FilledApplicationDescription();
    other.ApplicationUri = "urn:other";
    // Present but without elements, which is written as count 0, whereas an absent list is written
    // as -1. The first server has two addresses, so both shapes occur in one response.
    other.DiscoveryUrls = std::vector<opc::String>{};
    r.Servers = std::vector<ApplicationDescription>{FilledApplicationDescription(), other};
    return r;
}

inline OpenSecureChannelRequest FilledOpenSecureChannelRequest() {
    OpenSecureChannelRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.ClientProtocolVersion = 7;
    // Renew is 1 in the standard, while Issue is 0 and would look the same as a field that was not
    // set.
    r.RequestType = security_token_request_type::SecurityTokenRequestType::Renew;
    r.SecurityMode = message_security_mode::MessageSecurityMode::Sign;
    // The nonce is key material, so it carries the marker, as does the server's nonce in the
    // response.
    r.ClientNonce = Secret();
    r.RequestedLifetime = 3600000;
    return r;
}

inline OpenSecureChannelResponse FilledOpenSecureChannelResponse() {
    OpenSecureChannelResponse r;
    r.ResponseHeader = FilledResponseHeader();
    r.ServerProtocolVersion = 3;
    r.SecurityToken = FilledChannelSecurityToken();
    r.ServerNonce = Secret();
    return r;
}

inline CloseSecureChannelRequest FilledCloseSecureChannelRequest() {
    CloseSecureChannelRequest r;
    r.RequestHeader = FilledRequestHeader();
    return r;
}

inline CloseSecureChannelResponse FilledCloseSecureChannelResponse() {
    CloseSecureChannelResponse r;
    r.ResponseHeader = FilledResponseHeader();
    return r;
}

// Takes both parts by value and moves them in. Either may be std::nullopt or present and empty,
// which lets the text tests build each combination in one expression.
inline SignatureData Signature(opc::String algorithm, opc::ByteString signature) {
    SignatureData d;
    d.Algorithm = std::move(algorithm);
    d.Signature = std::move(signature);
    return d;
}

inline SignatureData FilledSignatureData() {
    // The debug text shows these bytes in base64, as UVJT, so they must not be the marker.
    return Signature("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", opc::Bytes{0x51, 0x52, 0x53});
}

inline SignedSoftwareCertificate FilledSignedSoftwareCertificate() {
    SignedSoftwareCertificate c;
    // These bytes are shown too, as wcI= and 0Q== in base64.
    c.CertificateData = opc::Bytes{0xC1, 0xC2};
    c.Signature = opc::Bytes{0xD1};
    return c;
}

inline CreateSessionRequest FilledCreateSessionRequest() {
    CreateSessionRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.ClientDescription = FilledApplicationDescription();
    r.ServerUri = "urn:velmora:server";
    r.EndpointUrl = "opc.tcp://host:4840";
    r.SessionName = "session-1";
    r.ClientNonce = Secret();
    r.ClientCertificate = Certificate();
    // Twenty minutes in milliseconds. The field is a floating-point number, and a value this large
    // prints with an exponent.
    r.RequestedSessionTimeout = 1200000;
    r.MaxResponseMessageSize = 65536;
    return r;
}

inline CreateSessionResponse FilledCreateSessionResponse() {
    CreateSessionResponse r;
    r.ResponseHeader = FilledResponseHeader();
    r.SessionId = "ns=1;i=42";
    r.AuthenticationToken = SecretToken();
    r.RevisedSessionTimeout = 60000;
    r.ServerNonce = Secret();
    r.ServerCertificate = Certificate();
    // An endpoint holds an application with a list of addresses and a list of token policies, so
    // this response covers lists nested inside list elements.
    r.ServerEndpoints = std::vector<EndpointDescription>{FilledEndpointDescription()};
    r.ServerSoftwareCertificates = std::vector<SignedSoftwareCertificate>{FilledSignedSoftwareCertificate()};
    r.ServerSignature = FilledSignatureData();
    r.MaxRequestMessageSize = 1048576;
    return r;
}

inline UserNameIdentityToken FilledUserNameIdentityToken() {
    UserNameIdentityToken t;
    // The same id as in FilledUserTokenPolicy(), which is how a token refers to the policy it
    // follows.
    t.PolicyId = "username_basic256";
    t.UserName = "operator";
    // Since the activate request wraps this token, the marker also ends up inside the body of an
    // extension object there.
    t.Password = Secret();
    t.EncryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    return t;
}

inline IssuedIdentityToken FilledIssuedIdentityToken() {
    IssuedIdentityToken t;
    t.PolicyId = "issued";
    t.TokenData = Secret();
    t.EncryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    return t;
}

inline ActivateSessionRequest FilledActivateSessionRequest() {
    ActivateSessionRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.ClientSignature = FilledSignatureData();
    r.ClientSoftwareCertificates =
        std::vector<SignedSoftwareCertificate>{FilledSignedSoftwareCertificate(), FilledSignedSoftwareCertificate()};
    r.LocaleIds = std::vector<opc::String>{"en", "de-DE"};
    // The body is the encoded user name token, password included. A text that printed the body
    // would therefore show the marker, even though the request itself has no password member.
    r.UserIdentityToken = ua::NewExtensionObjectDefaultBinary("i=324", extension_object_encoding::ByteString,
                                                              FilledUserNameIdentityToken());
    r.UserTokenSignature = Signature("urn:sig", opc::Bytes{0x71});
    return r;
}

inline ActivateSessionResponse FilledActivateSessionResponse() {
    ActivateSessionResponse r;
    r.ResponseHeader = FilledResponseHeader();
    // This nonce is printed in base64 by the response's text, as Tk8=, so it holds ordinary bytes,
    // unlike the one in the create response.
    r.ServerNonce = opc::Bytes{0x4E, 0x4F};
    r.Results = std::vector<status_code::StatusCode>{0, 0x80340000};
    // A filled entry followed by an empty one, whose encoding is a single zero mask byte.
    r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{FilledDiagnosticInfo(), ua::DiagnosticInfo{}};
    return r;
}

inline CloseSessionRequest FilledCloseSessionRequest() {
    CloseSessionRequest r;
    r.RequestHeader = FilledRequestHeader();
    // True, because false could not be told apart from a flag that was left out.
    r.DeleteSubscriptions = true;
    return r;
}

inline CloseSessionResponse FilledCloseSessionResponse() {
    CloseSessionResponse r;
    r.ResponseHeader = FilledResponseHeader();
    return r;
}

inline AnonymousIdentityToken FilledAnonymousIdentityToken() {
    AnonymousIdentityToken t;
    t.PolicyId = "anonymous";
    return t;
}

inline X509IdentityToken FilledX509IdentityToken() {
    X509IdentityToken t;
    t.PolicyId = "certificate";
    t.CertificateData = opc::Bytes{0x30, 0x82, 0x01, 0x0A};
    return t;
}

inline IdentityMappingRuleType FilledIdentityMappingRuleType() {
    IdentityMappingRuleType r;
    r.CriteriaType = identity_criteria_type::IdentityCriteriaType::UserName;
    r.Criteria = "operator";
    return r;
}

inline RolePermissionType FilledRolePermissionType() {
    RolePermissionType r;
    r.RoleId = "i=15644";
    r.Permissions = 0x1F;
    return r;
}

// Every record of the three families, for the round-trip check and the credential test.
using checks::Of;

// The tables are kept by hand: a new record is not checked until its factory is added. Headers,
// being part of the messages, are covered through them and have no entry of their own.
inline std::vector<checks::RoundTripCase> DiscoverySamples() {
    return {
        Of(FilledChannelSecurityToken),      Of(FilledUserTokenPolicy),           Of(FilledApplicationDescription),
        Of(FilledEndpointDescription),       Of(FilledGetEndpointsRequest),       Of(FilledGetEndpointsResponse),
        Of(FilledFindServersRequest),        Of(FilledFindServersResponse),       Of(FilledOpenSecureChannelRequest),
        Of(FilledOpenSecureChannelResponse), Of(FilledCloseSecureChannelRequest), Of(FilledCloseSecureChannelResponse)};
}

// Of() is given the factory itself and not a finished record, so an entry names the function
// without calling it here.
inline std::vector<checks::RoundTripCase> SessionSamples() {
    return {Of(FilledSignatureData),         Of(FilledSignedSoftwareCertificate), Of(FilledCreateSessionRequest),
            Of(FilledCreateSessionResponse), Of(FilledActivateSessionRequest),    Of(FilledActivateSessionResponse),
            Of(FilledCloseSessionRequest),   Of(FilledCloseSessionResponse)};
}

// These tokens normally travel inside an extension object; here they are listed as records in
// their own right.
inline std::vector<checks::RoundTripCase> IdentitySamples() {
    return {Of(FilledAnonymousIdentityToken), Of(FilledUserNameIdentityToken),   Of(FilledX509IdentityToken),
            Of(FilledIssuedIdentityToken),    Of(FilledIdentityMappingRuleType), Of(FilledRolePermissionType)};
}

}  // namespace velmora::tns::samples
