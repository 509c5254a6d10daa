/*
 * Declares the records as plain structs whose Fields() lists member pointers for the codec in the
 * Record base, so no record here writes its own encode or decode. Messages hold a header first and
 * then their payload, with nested records held by value: GetEndpointsResponse carries endpoints,
 * which carry a server description and token policies, and OpenSecureChannelResponse carries the
 * channel token. The order in Fields() is the order on the wire, so it must not follow a cosmetic
 * reshuffle of members. String() is separate from the codec, and a new field has to be added to
 * both.
 */
#pragma once
// Discovery (GetEndpoints, FindServers) and secure channel (OpenSecureChannel,
// CloseSecureChannel) messages, and the records they carry.
//
// The debug texts go into the message log, so the channel nonces print as their length
// only, and a server certificate prints as its length.
#include <string>

#include "messages/enums/application_type.h"
#include "messages/enums/message_security_mode.h"
#include "messages/enums/security_token_request_type.h"
#include "messages/enums/user_token_type.h"
#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/ua/localized_text.h"

namespace velmora::tns {

// The security token of a secure channel: always 20 bytes on the wire.
struct ChannelSecurityToken : Record<ChannelSecurityToken> {
    static constexpr std::string_view TypeName = "ChannelSecurityToken";
    // Four bytes each for ChannelId, TokenId and RevisedLifetime and eight for CreatedAt: 4 + 4 +
    // 8 + 4 = 20. Adding or widening a field means changing this number too, because
    // SizeDefaultBinary returns it without looking at Fields().
    static constexpr size_t FixedSize = 20;

    uint32_t ChannelId = 0;
    // Renewing a channel keeps its ChannelId and brings a new TokenId, so it takes both to tell
    // which keys secure a message.
    uint32_t TokenId = 0;
    opc::DateTime CreatedAt;
    // The lifetime the server granted, which may differ from the RequestedLifetime the client
    // asked for.
    uint32_t RevisedLifetime = 0;  // milliseconds

    static constexpr auto Fields() {
        return std::tuple{F(&ChannelSecurityToken::ChannelId), F(&ChannelSecurityToken::TokenId),
                          F(&ChannelSecurityToken::CreatedAt), F(&ChannelSecurityToken::RevisedLifetime)};
    }
    // Every field has a fixed width, so the size never depends on the value.
    size_t SizeDefaultBinary() const override { return FixedSize; }
    std::string String() const override;
};

// One kind of user identity that an endpoint accepts.
struct UserTokenPolicy : Record<UserTokenPolicy> {
    static constexpr std::string_view TypeName = "UserTokenPolicy";

    // The client sends this id back in its identity token to say which policy it chose, so it has
    // to be unique within an endpoint's list.
    opc::String PolicyId;
    // The braces start it at 0, which is Anonymous; without them the value would be indeterminate.
    user_token_type::UserTokenType TokenType{};
    // This and IssuerEndpointUrl matter for IssuedToken policies; the other kinds normally leave
    // them null.
    opc::String IssuedTokenType;
    opc::String IssuerEndpointUrl;
    // When this is null or empty, the endpoint's own SecurityPolicyUri applies to the token.
    opc::String SecurityPolicyUri;

    static constexpr auto Fields() {
        return std::tuple{F(&UserTokenPolicy::PolicyId), F(&UserTokenPolicy::TokenType),
                          F(&UserTokenPolicy::IssuedTokenType), F(&UserTokenPolicy::IssuerEndpointUrl),
                          F(&UserTokenPolicy::SecurityPolicyUri)};
    }
    std::string String() const override;
};

// A server or client application.
struct ApplicationDescription : Record<ApplicationDescription> {
    static constexpr std::string_view TypeName = "ApplicationDescription";

    opc::String ApplicationUri;
    opc::String ProductUri;
    ua::LocalizedText ApplicationName;
    // Starts at 0, which is Server in OPC UA, so the description of a client has to set it.
    application_type::ApplicationType ApplicationType{};
    opc::String GatewayServerUri;
    opc::String DiscoveryProfileUri;
    opc::List<opc::String> DiscoveryUrls;

    static constexpr auto Fields() {
        return std::tuple{F(&ApplicationDescription::ApplicationUri),   F(&ApplicationDescription::ProductUri),
                          F(&ApplicationDescription::ApplicationName),  F(&ApplicationDescription::ApplicationType),
                          F(&ApplicationDescription::GatewayServerUri), F(&ApplicationDescription::DiscoveryProfileUri),
                          F(&ApplicationDescription::DiscoveryUrls)};
    }
    std::string String() const override;
};

// One endpoint of a server.
struct EndpointDescription : Record<EndpointDescription> {
    static constexpr std::string_view TypeName = "EndpointDescription";

    opc::String EndpointUrl;
    // Held by value, so several endpoints of one server each repeat the whole application
    // description.
    ApplicationDescription Server;
    opc::ByteString ServerCertificate;
    // Starts at 0, the Invalid mode in OPC UA, so an endpoint on offer must be given a mode
    // explicitly.
    message_security_mode::MessageSecurityMode SecurityMode{};
    opc::String SecurityPolicyUri;
    // Two entries may share a TokenType, for example with different security policies; PolicyId
    // tells them apart.
    opc::List<UserTokenPolicy> UserIdentityTokens;
    opc::String TransportProfileUri;
    // A relative rank among the endpoints of one server, higher being preferred; the numbers of
    // different servers do not compare.
    uint8_t SecurityLevel = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&EndpointDescription::EndpointUrl),         F(&EndpointDescription::Server),
                          F(&EndpointDescription::ServerCertificate),   F(&EndpointDescription::SecurityMode),
                          F(&EndpointDescription::SecurityPolicyUri),   F(&EndpointDescription::UserIdentityTokens),
                          F(&EndpointDescription::TransportProfileUri), F(&EndpointDescription::SecurityLevel)};
    }
    // The certificate is shown by its length: it is long and says nothing in a log line.
    std::string String() const override;
};

struct GetEndpointsRequest : Record<GetEndpointsRequest> {
    static constexpr std::string_view TypeName = "GetEndpointsRequest";

    // The type is qualified because the member takes the same name; unqualified, that name would
    // change its meaning inside the class.
    tns::RequestHeader RequestHeader;
    opc::String EndpointUrl;
    opc::List<opc::String> LocaleIds;
    // Transport profiles the client can use; an empty list asks for endpoints of any profile.
    opc::List<opc::String> ProfileUris;

    static constexpr auto Fields() {
        return std::tuple{F(&GetEndpointsRequest::RequestHeader), F(&GetEndpointsRequest::EndpointUrl),
                          F(&GetEndpointsRequest::LocaleIds), F(&GetEndpointsRequest::ProfileUris)};
    }
    std::string String() const override;
};

struct GetEndpointsResponse : Record<GetEndpointsResponse> {
    static constexpr std::string_view TypeName = "GetEndpointsResponse";

    tns::ResponseHeader ResponseHeader;
    opc::List<EndpointDescription> Endpoints;

    static constexpr auto Fields() {
        return std::tuple{F(&GetEndpointsResponse::ResponseHeader), F(&GetEndpointsResponse::Endpoints)};
    }
    std::string String() const override;
};

// Has the same shape as GetEndpointsRequest, but its last list selects servers instead of
// transport profiles.
struct FindServersRequest : Record<FindServersRequest> {
    static constexpr std::string_view TypeName = "FindServersRequest";

    tns::RequestHeader RequestHeader;
    opc::String EndpointUrl;
    opc::List<opc::String> LocaleIds;
    // An empty list asks for all servers known at the address; otherwise only the named ones are
    // wanted.
    opc::List<opc::String> ServerUris;

    static constexpr auto Fields() {
        return std::tuple{F(&FindServersRequest::RequestHeader), F(&FindServersRequest::EndpointUrl),
                          F(&FindServersRequest::LocaleIds), F(&FindServersRequest::ServerUris)};
    }
    std::string String() const override;
};

struct FindServersResponse : Record<FindServersResponse> {
    static constexpr std::string_view TypeName = "FindServersResponse";

    tns::ResponseHeader ResponseHeader;
    // Carries no security settings; a client gets those by calling GetEndpoints at one of a
    // server's DiscoveryUrls.
    opc::List<ApplicationDescription> Servers;

    static constexpr auto Fields() {
        return std::tuple{F(&FindServersResponse::ResponseHeader), F(&FindServersResponse::Servers)};
    }
    std::string String() const override;
};

// Serves both to open a channel and to renew the token of an existing one; RequestType tells the
// two apart.
struct OpenSecureChannelRequest : Record<OpenSecureChannelRequest> {
    static constexpr std::string_view TypeName = "OpenSecureChannelRequest";

    tns::RequestHeader RequestHeader;
    uint32_t ClientProtocolVersion = 0;
    // Starts at 0, which is Issue in OPC UA, so a renewal has to set the type explicitly.
    security_token_request_type::SecurityTokenRequestType RequestType{};
    message_security_mode::MessageSecurityMode SecurityMode{};
    // Combined with the server's nonce to derive the channel's symmetric keys, so a secured
    // channel needs a fresh random one for a renewal as well as for the first token.
    opc::ByteString ClientNonce;
    uint32_t RequestedLifetime = 0;  // milliseconds

    static constexpr auto Fields() {
        return std::tuple{
            F(&OpenSecureChannelRequest::RequestHeader), F(&OpenSecureChannelRequest::ClientProtocolVersion),
            F(&OpenSecureChannelRequest::RequestType),   F(&OpenSecureChannelRequest::SecurityMode),
            F(&OpenSecureChannelRequest::ClientNonce),   F(&OpenSecureChannelRequest::RequestedLifetime)};
    }
    // The nonce is key material of the channel: only its length is shown.
    std::string String() const override;
};

struct OpenSecureChannelResponse : Record<OpenSecureChannelResponse> {
    static constexpr std::string_view TypeName = "OpenSecureChannelResponse";

    tns::ResponseHeader ResponseHeader;
    uint32_t ServerProtocolVersion = 0;
    // Nested whole, adding its fixed 20 bytes to the body of this message.
    ChannelSecurityToken SecurityToken;
    opc::ByteString ServerNonce;

    static constexpr auto Fields() {
        return std::tuple{F(&OpenSecureChannelResponse::ResponseHeader),
                          F(&OpenSecureChannelResponse::ServerProtocolVersion),
                          F(&OpenSecureChannelResponse::SecurityToken), F(&OpenSecureChannelResponse::ServerNonce)};
    }
    // The nonce is key material of the channel: only its length is shown.
    std::string String() const override;
};

// The header is the entire body: the channel to close is named in the secure channel header around
// the message, not by a field here.
struct CloseSecureChannelRequest : Record<CloseSecureChannelRequest> {
    static constexpr std::string_view TypeName = "CloseSecureChannelRequest";

    tns::RequestHeader RequestHeader;

    static constexpr auto Fields() { return std::tuple{F(&CloseSecureChannelRequest::RequestHeader)}; }
    // The tag has "Chn" where the open messages have "Cha", so a log filter written for one misses
    // the other.
    std::string String() const override { return "CloSecChnReq " + RequestHeader.String(); }
};

struct CloseSecureChannelResponse : Record<CloseSecureChannelResponse> {
    static constexpr std::string_view TypeName = "CloseSecureChannelResponse";

    tns::ResponseHeader ResponseHeader;

    static constexpr auto Fields() { return std::tuple{F(&CloseSecureChannelResponse::ResponseHeader)}; }
    std::string String() const override { return "CloSecChnRes " + ResponseHeader.String(); }
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<ChannelSecurityToken>;
extern template class Record<UserTokenPolicy>;
extern template class Record<ApplicationDescription>;
extern template class Record<EndpointDescription>;
extern template class Record<GetEndpointsRequest>;
extern template class Record<GetEndpointsResponse>;
extern template class Record<FindServersRequest>;
extern template class Record<FindServersResponse>;
extern template class Record<OpenSecureChannelRequest>;
extern template class Record<OpenSecureChannelResponse>;
extern template class Record<CloseSecureChannelRequest>;
extern template class Record<CloseSecureChannelResponse>;

}  // namespace velmora::tns
