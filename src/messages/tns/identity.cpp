/*
 * Builds log texts for identity tokens and the role permission, and compiles the codecs of the
 * identity records.
 */
#include "messages/tns/identity.h"

#include "types/opc/text.h"

namespace velmora::tns {

std::string UserNameIdentityToken::String() const {
    // EncryptionAlgorithm is printed so the log shows whether the client named one for the
    // password, without the password itself.
    return "UNIT{" + opc::Text(PolicyId) + " " + opc::Text(UserName) + " " + opc::Text(EncryptionAlgorithm) + "}";
}

std::string X509IdentityToken::String() const {
    return "XIT{" + opc::Text(PolicyId) + " " + opc::Text(CertificateData) + "}";
}

std::string IssuedIdentityToken::String() const {
    return "IIT{" + opc::Text(PolicyId) + " " + opc::Text(EncryptionAlgorithm) + "}";
}

std::string RolePermissionType::String() const {
    // The mask prints in decimal: bits 0 and 5 set give 1 + 32 = 33.
    return "RPT{" + RoleId.Text + " " + std::to_string(Permissions) + "}";
}

template class Record<AnonymousIdentityToken>;
template class Record<UserNameIdentityToken>;
template class Record<X509IdentityToken>;
template class Record<IssuedIdentityToken>;
template class Record<IdentityMappingRuleType>;
template class Record<EndpointType>;
template class Record<RolePermissionType>;

}  // namespace velmora::tns
