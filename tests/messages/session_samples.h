#pragma once
// Filled samples of the discovery, secure channel, session and identity records, shared
// by their codec tests and the credential test, and the generic checks run over them.
//
// Every field holds a value other than its zero value. Every field that carries a
// credential or key material and whose debug text must not show it holds Marker()
// (byte fields) or SecretToken() (the session authentication token); fields whose
// debug text does show their bytes hold other bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/tns/discovery.h"
#include "messages/tns/identity.h"
#include "messages/tns/session.h"
#include "types/opc/text.h"

namespace velmora::tns::samples {

// Sixteen distinctive bytes: the credentials of the samples hold them, nothing else does.
inline const opc::Bytes& Marker() {
    static const opc::Bytes m{0xA7, 0x3C, 0xE9, 0x51, 0x0D, 0xB6, 0x48, 0xF2,
                              0x9B, 0x64, 0x1E, 0xC5, 0x77, 0x2A, 0xD8, 0x93};
    return m;
}
inline opc::ByteString Secret() { return Marker(); }
// A certificate that holds the marker but differs from Secret(), so that a nonce and a
// certificate next to each other cannot trade places unnoticed.
inline opc::ByteString Certificate() {
    opc::Bytes c = Marker();
    c.insert(c.end(), {0xCE, 0xCE});
    return c;
}
// A session authentication token made of the marker.
inline ua::NodeId SecretToken() { return ua::NewNodeIdByteString(3, Marker()); }

// A UTC time in whole 100-ns ticks, so that it survives the wire unchanged.
inline opc::DateTime When() { return opc::DateTime::Date(2024, 5, 17, 8, 30, 15, 123456700); }
inline constexpr std::string_view WhenText = "2024-05-17T08:30:15Z";

inline constexpr std::string_view Basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view UaTcp = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

inline ua::DiagnosticInfo FilledDiagnosticInfo() {
    ua::DiagnosticInfo d;
    d.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit | ua::DiagnosticInfo::LocalizedTextBit |
                     ua::DiagnosticInfo::AdditionalInfoBit | ua::DiagnosticInfo::InnerStatusCodeBit;
    d.SymbolicId = 3;
    d.LocalizedText = 4;
    d.AdditionalInfo = opc::Bytes{0x61, 0x62};
    d.InnerStatusCode = 0x00AB0000;
    return d;
}

inline RequestHeader FilledRequestHeader() {
    RequestHeader h;
    h.AuthenticationToken = SecretToken();
    h.Timestamp = When();
    h.RequestHandle = 77;
    h.ReturnDiagnostics = 0x11;
    h.AuditEntryId = "audit-7";
    h.TimeoutHint = 5000;
    h.AdditionalHeader = ua::ExtensionObject{"i=5000", extension_object_encoding::ByteString, opc::Bytes{1, 2, 3}};
    return h;
}

inline ResponseHeader FilledResponseHeader() {
    ResponseHeader h;
    h.Timestamp = When();
    h.RequestHandle = 77;
    h.ServiceResult = 0x80340000;
    h.ServiceDiagnostics = FilledDiagnosticInfo();
    h.StringTable = std::vector<opc::String>{"alpha", "beta"};
    h.AdditionalHeader = ua::ExtensionObject{"ns=2;s=Extra", extension_object_encoding::ByteString, opc::Bytes{9, 8}};
    return h;
}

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
    auto anonymous = FilledUserTokenPolicy();
    anonymous.PolicyId = "anonymous";
    anonymous.TokenType = user_token_type::UserTokenType::Anonymous;
    e.UserIdentityTokens = std::vector<UserTokenPolicy>{anonymous, FilledUserTokenPolicy()};
    e.TransportProfileUri = std::string(UaTcp);
    e.SecurityLevel = 200;
    return e;
}

inline ChannelSecurityToken FilledChannelSecurityToken() {
    ChannelSecurityToken t;
    t.ChannelId = 11;
    t.TokenId = 12;
    t.CreatedAt = When();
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
    other.DiscoveryUrls = std::vector<opc::String>{};
    r.Servers = std::vector<ApplicationDescription>{FilledApplicationDescription(), other};
    return r;
}

inline OpenSecureChannelRequest FilledOpenSecureChannelRequest() {
    OpenSecureChannelRequest r;
    r.RequestHeader = FilledRequestHeader();
    r.ClientProtocolVersion = 7;
    r.RequestType = security_token_request_type::SecurityTokenRequestType::Renew;
    r.SecurityMode = message_security_mode::MessageSecurityMode::Sign;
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

inline SignatureData Signature(opc::String algorithm, opc::ByteString signature) {
    SignatureData d;
    d.Algorithm = std::move(algorithm);
    d.Signature = std::move(signature);
    return d;
}

inline SignatureData FilledSignatureData() {
    return Signature("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", opc::Bytes{0x51, 0x52, 0x53});
}

inline SignedSoftwareCertificate FilledSignedSoftwareCertificate() {
    SignedSoftwareCertificate c;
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
    r.ServerEndpoints = std::vector<EndpointDescription>{FilledEndpointDescription()};
    r.ServerSoftwareCertificates = std::vector<SignedSoftwareCertificate>{FilledSignedSoftwareCertificate()};
    r.ServerSignature = FilledSignatureData();
    r.MaxRequestMessageSize = 1048576;
    return r;
}

inline UserNameIdentityToken FilledUserNameIdentityToken() {
    UserNameIdentityToken t;
    t.PolicyId = "username_basic256";
    t.UserName = "operator";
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
    r.UserIdentityToken = ua::NewExtensionObjectDefaultBinary("i=324", extension_object_encoding::ByteString,
                                                              FilledUserNameIdentityToken());
    r.UserTokenSignature = Signature("urn:sig", opc::Bytes{0x71});
    return r;
}

inline ActivateSessionResponse FilledActivateSessionResponse() {
    ActivateSessionResponse r;
    r.ResponseHeader = FilledResponseHeader();
    r.ServerNonce = opc::Bytes{0x4E, 0x4F};
    r.Results = std::vector<status_code::StatusCode>{0, 0x80340000};
    r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{FilledDiagnosticInfo(), ua::DiagnosticInfo{}};
    return r;
}

inline CloseSessionRequest FilledCloseSessionRequest() {
    CloseSessionRequest r;
    r.RequestHeader = FilledRequestHeader();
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

// One record type: a filled value and a fresh zero value to decode into.
struct Sample {
    std::string Name;
    std::function<std::unique_ptr<opc::UA>()> Filled;
    std::function<std::unique_ptr<opc::UA>()> Zero;
};

template <class R>
Sample Of(R (*fill)()) {
    return Sample{std::string(R::TypeName), [fill] { return std::make_unique<R>(fill()); },
                  [] { return std::make_unique<R>(); }};
}

inline std::vector<Sample> DiscoverySamples() {
    return {
        Of(FilledChannelSecurityToken),      Of(FilledUserTokenPolicy),           Of(FilledApplicationDescription),
        Of(FilledEndpointDescription),       Of(FilledGetEndpointsRequest),       Of(FilledGetEndpointsResponse),
        Of(FilledFindServersRequest),        Of(FilledFindServersResponse),       Of(FilledOpenSecureChannelRequest),
        Of(FilledOpenSecureChannelResponse), Of(FilledCloseSecureChannelRequest), Of(FilledCloseSecureChannelResponse)};
}

inline std::vector<Sample> SessionSamples() {
    return {Of(FilledSignatureData),         Of(FilledSignedSoftwareCertificate), Of(FilledCreateSessionRequest),
            Of(FilledCreateSessionResponse), Of(FilledActivateSessionRequest),    Of(FilledActivateSessionResponse),
            Of(FilledCloseSessionRequest),   Of(FilledCloseSessionResponse)};
}

inline std::vector<Sample> IdentitySamples() {
    return {Of(FilledAnonymousIdentityToken), Of(FilledUserNameIdentityToken),   Of(FilledX509IdentityToken),
            Of(FilledIssuedIdentityToken),    Of(FilledIdentityMappingRuleType), Of(FilledRolePermissionType)};
}

inline std::vector<uint8_t> EncodeWhole(const opc::DefaultBinary& v) {
    std::vector<uint8_t> b(v.SizeDefaultBinary());
    auto r = v.MarshalDefaultBinary(b, 0);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
        EXPECT_EQ(*r, b.size()) << "size and written bytes differ";
    }
    return b;
}

// The fields' own encodings one after another, in the order given: what a record's
// encoding must be when the given order is the standard's.
template <class... T>
std::vector<uint8_t> Concat(const T&... fields) {
    std::vector<uint8_t> out;
    auto add = [&out](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        std::vector<uint8_t> b(opc::Codec<V>::Size(v));
        auto r = opc::Codec<V>::Encode(b, 0, v);
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        out.insert(out.end(), b.begin(), b.end());
    };
    (add(fields), ...);
    return out;
}

// Size equals the bytes written; decoding gives a record that re-encodes to the same
// bytes and prints the same text; the record works at any offset; every cut of the
// bytes and every buffer one byte short fails with the type's words around a
// short-buffer error, without reading or writing out of bounds.
inline void CheckRoundTrip(const Sample& s) {
    SCOPED_TRACE(s.Name);
    auto filled = s.Filled();
    const std::string words = tns::ErrorWords(s.Name) + ": ";
    auto bytes = EncodeWhole(*filled);

    auto decoded = s.Zero();
    auto r = decoded->UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, bytes.size());
    EXPECT_EQ(EncodeWhole(*decoded), bytes);
    EXPECT_EQ(decoded->String(), filled->String());

    // At an offset inside a larger buffer.
    std::vector<uint8_t> framed(bytes.size() + 5, 0xEE);
    auto w = filled->MarshalDefaultBinary(framed, 3);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*w, bytes.size() + 3);
    EXPECT_EQ(std::vector<uint8_t>(framed.begin() + 3, framed.begin() + 3 + bytes.size()), bytes);
    EXPECT_EQ(framed[bytes.size() + 3], 0xEE);
    auto atOffset = s.Zero();
    r = atOffset->UnmarshalDefaultBinary(framed, 3);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, bytes.size() + 3);
    EXPECT_EQ(EncodeWhole(*atOffset), bytes);

    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);  // its own allocation, so ASan sees overreads
        auto d = s.Zero();
        auto e = d->UnmarshalDefaultBinary(cut, 0);
        ASSERT_FALSE(e) << "decoded from " << keep << " of " << bytes.size() << " bytes";
        EXPECT_EQ(e.error().Message().rfind(words, 0), 0u) << keep << ": " << e.error().Message();
        EXPECT_TRUE(e.error().Is(ShortBuffer())) << keep << ": " << e.error().Message();
    }
    std::vector<uint8_t> small(bytes.size() - 1);
    auto e = filled->MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message().rfind(words, 0), 0u) << e.error().Message();
    EXPECT_TRUE(e.error().Is(ShortBuffer())) << e.error().Message();
}

// A list field of a record: the filled sample with that list absent and with it empty
// must encode to the same bytes except for the count, FF FF FF FF against 00 00 00 00;
// each decodes back to its own state and re-encodes unchanged; any negative count also
// decodes as absent.
struct ListCase {
    std::string Name;
    std::function<void(const std::string&)> Check;
};

template <class R, class Get>
ListCase ListOf(std::string name, R (*fill)(), Get get) {
    auto check = [fill, get](const std::string& label) {
        SCOPED_TRACE(label);
        R absent = fill();
        get(absent).reset();
        R empty = fill();
        get(empty).emplace();
        auto a = EncodeWhole(absent);
        auto e = EncodeWhole(empty);
        ASSERT_EQ(a.size(), e.size());
        std::vector<size_t> diff;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != e[i]) diff.push_back(i);
        ASSERT_EQ(diff.size(), 4u) << "only the count may differ";
        const size_t at = diff[0];
        ASSERT_EQ(diff[3], at + 3);
        EXPECT_EQ(std::vector<uint8_t>(a.begin() + at, a.begin() + at + 4),
                  (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(std::vector<uint8_t>(e.begin() + at, e.begin() + at + 4), (std::vector<uint8_t>{0, 0, 0, 0}));

        R da, de;
        ASSERT_TRUE(da.UnmarshalDefaultBinary(a, 0));
        ASSERT_TRUE(de.UnmarshalDefaultBinary(e, 0));
        EXPECT_FALSE(get(da).has_value());
        ASSERT_TRUE(get(de).has_value());
        EXPECT_TRUE(get(de)->empty());
        EXPECT_EQ(EncodeWhole(da), a);
        EXPECT_EQ(EncodeWhole(de), e);

        auto minus7 = a;
        minus7[at] = 0xF9;
        R d7 = fill();
        ASSERT_TRUE(d7.UnmarshalDefaultBinary(minus7, 0));
        EXPECT_FALSE(get(d7).has_value());
    };
    return ListCase{std::move(name), check};
}

}  // namespace velmora::tns::samples
