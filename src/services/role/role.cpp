/*
 * Walks the rules in order and collects the role of each one whose application filter, endpoint
 * filter and identity criteria fit the session. Both filters run before a rule's criteria are
 * looked at, so a rule that fails either grants nothing. Names are compared as exact strings, and
 * a certificate is reduced beforehand to the hex text of its thumbprint so that it can be compared
 * the same way. Nothing is kept between calls.
 */
#include "services/role/role.h"

#include <cstdio>

#include "stack/uapolicy/policy.h"

namespace velmora::role {
namespace {

using identity_criteria_type::IdentityCriteriaType;

// With exclude false the list names who is let in, with true who is kept out. An absent or empty
// list names nobody, so it admits no one under false and everyone under true.
bool Admits(bool exclude, bool named) { return named != exclude; }

bool NamesApplication(const IdentityMappingRule& rule, std::string_view uri) {
    if (!rule.Applications) return false;
    for (const auto& a : *rule.Applications)
        if (a && *a == uri) return true;
    return false;
}

bool NamesEndpoint(const IdentityMappingRule& rule, std::string_view url) {
    if (!rule.Endpoints) return false;
    for (const auto& e : *rule.Endpoints)
        if (e.EndpointUrl && *e.EndpointUrl == url) return true;
    return false;
}

// Lowercase digits without separators: the bytes 0x0A 0xFF give "0aff". A thumbprint criterion
// written in uppercase or with spaces therefore does not match.
std::string Hex(const opc::Bytes& b) {
    std::string out;
    out.reserve(b.size() * 2);
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Whether one criterion matches the token; thumbprint is computed once per call.
bool Matches(const tns::IdentityMappingRuleType& c, const opc::UA& token, const std::string* thumbprint) {
    const std::string criteria = c.Criteria.value_or("");
    if (dynamic_cast<const tns::AnonymousIdentityToken*>(&token)) return c.CriteriaType == IdentityCriteriaType::Anonymous;
    if (const auto* u = dynamic_cast<const tns::UserNameIdentityToken*>(&token)) {
        if (c.CriteriaType == IdentityCriteriaType::AuthenticatedUser) return true;
        return c.CriteriaType == IdentityCriteriaType::UserName && c.Criteria && u->UserName &&
               *c.Criteria == *u->UserName;
    }
    if (dynamic_cast<const tns::X509IdentityToken*>(&token)) {
        if (c.CriteriaType == IdentityCriteriaType::AuthenticatedUser) return true;
        return c.CriteriaType == IdentityCriteriaType::Thumbprint && thumbprint && criteria == *thumbprint;
    }
    return c.CriteriaType == IdentityCriteriaType::AuthenticatedUser;  // issued token
}

}  // namespace

std::expected<std::vector<ua::NodeId>, velmora::Error> Roles(const std::vector<IdentityMappingRule>& rules,
                                                              const opc::UA& token, std::string_view applicationUri,
                                                              std::string_view endpointUrl) {
    const bool known = dynamic_cast<const tns::AnonymousIdentityToken*>(&token) ||
                       dynamic_cast<const tns::UserNameIdentityToken*>(&token) ||
                       dynamic_cast<const tns::X509IdentityToken*>(&token) ||
                       dynamic_cast<const tns::IssuedIdentityToken*>(&token);
    std::optional<std::string> thumbprint;
    if (const auto* x = dynamic_cast<const tns::X509IdentityToken*>(&token)) {
        // A failed computation leaves the thumbprint unset; the certificate can then match only an
        // AuthenticatedUser criterion.
        auto t = uapolicy::Thumbprint(x->CertificateData.value_or(opc::Bytes{}));
        if (t) thumbprint = Hex(*t);
    }
    std::vector<ua::NodeId> granted;
    for (const auto& rule : rules) {
        if (!Admits(rule.ApplicationsExclude, NamesApplication(rule, applicationUri))) continue;
        if (!Admits(rule.EndpointsExclude, NamesEndpoint(rule, endpointUrl))) continue;
        if (!rule.Identities) continue;
        for (const auto& c : *rule.Identities) {
            // Reached only once a rule has passed both filters and lists a criterion; if no rule
            // does, an unknown record gets an empty list, not an error.
            if (!known) return std::unexpected(velmora::Error::Text("invalid identity"));
            if (Matches(c, token, thumbprint ? &*thumbprint : nullptr)) granted.push_back(rule.NodeId);
        }
    }
    return granted;
}

}  // namespace velmora::role
