#pragma once
// Identity mapping: which roles an activated session gets, from rules that name the
// identities, applications and endpoints each role admits.
#include <expected>
#include <string_view>
#include <vector>

#include "messages/tns/identity.h"
#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/ua/node_id.h"

namespace velmora::role {

struct IdentityMappingRule {
    ua::NodeId NodeId;  // the role the rule grants
    opc::List<tns::IdentityMappingRuleType> Identities;
    bool ApplicationsExclude = false;
    opc::List<opc::String> Applications;
    bool EndpointsExclude = false;
    opc::List<tns::EndpointType> Endpoints;  // only EndpointUrl is compared
};

// The roles granted to `token` (one of the four identity token records) coming from the
// application `applicationUri` over `endpointUrl`, in the order of the rules; a rule
// grants its role once per matching criterion. Any other record fails with
// "invalid identity".
std::expected<std::vector<ua::NodeId>, velmora::Error> Roles(const std::vector<IdentityMappingRule>& rules,
                                                              const opc::UA& token, std::string_view applicationUri,
                                                              std::string_view endpointUrl);

}  // namespace velmora::role
