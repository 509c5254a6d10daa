/*
 * Turns discovery and secure channel records into log texts and instantiates their codecs. Outer
 * messages call the String of their header and nested records, so an endpoint's text contains the
 * whole text of its server. An endpoint's security policy and transport profile URIs pass through
 * one helper, while the certificate and the nonces go through LengthText, which keeps their bytes
 * out of the log. The close-channel messages have their texts in the header.
 */
#include "messages/tns/discovery.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {
namespace {

// A null string becomes an empty view before BaseString sees it, so null and empty print alike.
// The test has to come before the dereference.
std::string Uri(const opc::String& s) { return BaseString(s ? std::string_view(*s) : std::string_view()); }

}  // namespace

std::string ChannelSecurityToken::String() const {
    return "CST{" + std::to_string(ChannelId) + " " + std::to_string(TokenId) + " " + CreatedAt.RFC3339() + " " +
           std::to_string(RevisedLifetime) + "}";
}

std::string UserTokenPolicy::String() const {
    return "UTP{" + opc::Text(PolicyId) + " " + user_token_type::String(TokenType) + " " + opc::Text(IssuedTokenType) +
           " " + opc::Text(IssuerEndpointUrl) + " " + Uri(SecurityPolicyUri) + "}";
}

std::string ApplicationDescription::String() const {
    // The application type prints as its number, so one that was never set shows as 0.
    return "AD{" + opc::Text(ApplicationUri) + " " + opc::Text(ProductUri) + " " + ApplicationName.String() + " " +
           std::to_string(static_cast<uint32_t>(ApplicationType)) + " " + opc::Text(GatewayServerUri) + " " +
           opc::Text(DiscoveryProfileUri) + " " + ListText(DiscoveryUrls) + "}";
}

std::string EndpointDescription::String() const {
    // std::to_string widens the one-byte SecurityLevel, so level 3 prints as "3"; appending the
    // byte itself would add the character with that code.
    return "ED{" + opc::Text(EndpointUrl) + " " + Server.String() + " " + LengthText(ServerCertificate) + " " +
           message_security_mode::String(SecurityMode) + " " + Uri(SecurityPolicyUri) + " " +
           ListText(UserIdentityTokens) + " " + Uri(TransportProfileUri) + " " + std::to_string(SecurityLevel) + "}";
}

std::string GetEndpointsRequest::String() const {
    // Both lists go through BaseStringsText here, whereas FindServersRequest prints its lists with
    // ListText.
    return "GetEndReq " + RequestHeader.String() + " " + opc::Text(EndpointUrl) + " " + BaseStringsText(LocaleIds) +
           " " + BaseStringsText(ProfileUris);
}

std::string GetEndpointsResponse::String() const {
    return "GetEndRes " + ResponseHeader.String() + " " + ListText(Endpoints);
}

std::string FindServersRequest::String() const {
    return "FinSerReq " + RequestHeader.String() + " " + opc::Text(EndpointUrl) + " " + ListText(LocaleIds) + " " +
           ListText(ServerUris);
}

std::string FindServersResponse::String() const {
    return "FinSerRes " + ResponseHeader.String() + " " + ListText(Servers);
}

std::string OpenSecureChannelRequest::String() const {
    // The security mode prints as a number here, although EndpointDescription prints it by name,
    // so a log search has to allow for both forms.
    return "OpeSecChaReq " + RequestHeader.String() + " " + std::to_string(ClientProtocolVersion) + " " +
           security_token_request_type::String(RequestType) + " " +
           std::to_string(static_cast<uint32_t>(SecurityMode)) + " " + LengthText(ClientNonce) + " " +
           std::to_string(RequestedLifetime);
}

std::string OpenSecureChannelResponse::String() const {
    return "OpeSecChaRes " + ResponseHeader.String() + " " + std::to_string(ServerProtocolVersion) + " " +
           SecurityToken.String() + " " + LengthText(ServerNonce);
}

// The close-channel records are listed too, although their String is inline, because the header
// declares their codecs extern as well.
template class Record<ChannelSecurityToken>;
template class Record<UserTokenPolicy>;
template class Record<ApplicationDescription>;
template class Record<EndpointDescription>;
template class Record<GetEndpointsRequest>;
template class Record<GetEndpointsResponse>;
template class Record<FindServersRequest>;
template class Record<FindServersResponse>;
template class Record<OpenSecureChannelRequest>;
template class Record<OpenSecureChannelResponse>;
template class Record<CloseSecureChannelRequest>;
template class Record<CloseSecureChannelResponse>;

}  // namespace velmora::tns
