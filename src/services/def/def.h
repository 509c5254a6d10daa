#pragma once
// The builder record of a complete OPC UA server with every setting filled in. A caller
// may change any field before handing the record to the assembly; the stages of an
// endpoint read only that endpoint's own service record, apart from the settings whose
// fall-through flag is set.
#include <string>
#include <vector>

#include "services/builder/builder.h"

namespace velmora::def {

// The product URI that the server's build information announces.
inline constexpr std::string_view ProductUri = "urn:oremund:velmora";

// A server: NewClient, then application type Server, the common record's certificate
// hosts, the address space, namespace, history and event-manager types and the
// namespace array.
builder::Builder NewServer(std::vector<builder::Endpoint> endpoints, std::vector<builder::Endpoint> reverseEndpoints);
// NewApplication with application type Client and the session and subscription types.
builder::Builder NewClient(std::vector<builder::Endpoint> endpoints, std::vector<builder::Endpoint> reverseEndpoints);
// The endpoints, one service record each and a common one, the application's identity,
// status, capabilities and role permissions.
builder::Builder NewApplication(std::vector<builder::Endpoint> endpoints,
                                std::vector<builder::Endpoint> reverseEndpoints);
// One service record with the default stage settings; its certificate validity starts
// 60 s before the call and lasts 365 days.
builder::Service NewService();
// The PolicyIds of the default user token policies, one per policy: anonymous; a user
// name encrypted under the channel's own policy (secured endpoints); a user name
// encrypted under Basic256Sha256 (the None endpoint).
inline constexpr std::string_view AnonymousPolicyId = "Anonymous";
inline constexpr std::string_view UserNamePolicyId = "UserName";
inline constexpr std::string_view UserNameNonePolicyId = "UserName_Basic256Sha256";
// The 11 default endpoint descriptions: None (SecurityLevel 0), the deprecated
// Basic128Rsa15 and Basic256 (Sign 1, SignAndEncrypt 2) and the current policies (Sign 3,
// SignAndEncrypt 4), each with an anonymous and a user-name policy.
std::vector<tns::EndpointDescription> NewEndpointDescription();
ui::ServerCapabilities NewServerCapabilities();
tns::ServerStatusDataType NewServerStatusDataType();
// The logger of the process: lines to standard error.
std::shared_ptr<const line_logger::Logger> StandardLogger();

}  // namespace velmora::def
