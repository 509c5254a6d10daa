#pragma once
// User identity tokens, with which a client proves who it is when it activates a
// session, and the role records: the identity mapping rule and the role permission.
//
// The debug texts go into the message log: the password of a user name token and the
// data of an issued token are never printed.
#include <string>

#include "messages/enums/identity_criteria_type.h"
#include "messages/enums/message_security_mode.h"
#include "messages/tns/record.h"
#include "types/opc/text.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

struct AnonymousIdentityToken : Record<AnonymousIdentityToken> {
    static constexpr std::string_view TypeName = "AnonymousIdentityToken";

    opc::String PolicyId;

    static constexpr auto Fields() { return std::tuple{F(&AnonymousIdentityToken::PolicyId)}; }
    std::string String() const override { return "AIT{" + opc::Text(PolicyId) + "}"; }
};

struct UserNameIdentityToken : Record<UserNameIdentityToken> {
    static constexpr std::string_view TypeName = "UserNameIdentityToken";

    opc::String PolicyId;
    opc::String UserName;
    opc::ByteString Password;  // as the client sent it: encrypted when EncryptionAlgorithm names an algorithm
    opc::String EncryptionAlgorithm;

    static constexpr auto Fields() {
        return std::tuple{F(&UserNameIdentityToken::PolicyId), F(&UserNameIdentityToken::UserName),
                          F(&UserNameIdentityToken::Password), F(&UserNameIdentityToken::EncryptionAlgorithm)};
    }
    // Everything but the password.
    std::string String() const override;
};

struct X509IdentityToken : Record<X509IdentityToken> {
    static constexpr std::string_view TypeName = "X509IdentityToken";

    opc::String PolicyId;
    opc::ByteString CertificateData;  // the user's certificate

    static constexpr auto Fields() {
        return std::tuple{F(&X509IdentityToken::PolicyId), F(&X509IdentityToken::CertificateData)};
    }
    std::string String() const override;
};

struct IssuedIdentityToken : Record<IssuedIdentityToken> {
    static constexpr std::string_view TypeName = "IssuedIdentityToken";

    opc::String PolicyId;
    opc::ByteString TokenData;
    opc::String EncryptionAlgorithm;

    static constexpr auto Fields() {
        return std::tuple{F(&IssuedIdentityToken::PolicyId), F(&IssuedIdentityToken::TokenData),
                          F(&IssuedIdentityToken::EncryptionAlgorithm)};
    }
    // Everything but the token data.
    std::string String() const override;
};

// Which identities a role takes in. It has no debug text of its own.
struct IdentityMappingRuleType : Record<IdentityMappingRuleType> {
    static constexpr std::string_view TypeName = "IdentityMappingRuleType";

    identity_criteria_type::IdentityCriteriaType CriteriaType{};
    opc::String Criteria;

    static constexpr auto Fields() {
        return std::tuple{F(&IdentityMappingRuleType::CriteriaType), F(&IdentityMappingRuleType::Criteria)};
    }
};

// An endpoint a role is limited to (or excluded from). It has no debug text of its own.
struct EndpointType : Record<EndpointType> {
    static constexpr std::string_view TypeName = "EndpointType";

    opc::String EndpointUrl;
    message_security_mode::MessageSecurityMode SecurityMode{};
    opc::String SecurityPolicyUri;
    opc::String TransportProfileUri;

    static constexpr auto Fields() {
        return std::tuple{F(&EndpointType::EndpointUrl), F(&EndpointType::SecurityMode),
                          F(&EndpointType::SecurityPolicyUri), F(&EndpointType::TransportProfileUri)};
    }
};

// The rights a role has on a node; stored by the address space as an extension-object
// body.
struct RolePermissionType : Record<RolePermissionType> {
    static constexpr std::string_view TypeName = "RolePermissionType";

    ua::NodeId RoleId;
    uint32_t Permissions = 0;  // the standard's permission bit mask

    static constexpr auto Fields() {
        return std::tuple{F(&RolePermissionType::RoleId), F(&RolePermissionType::Permissions)};
    }
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<AnonymousIdentityToken>;
extern template class Record<UserNameIdentityToken>;
extern template class Record<X509IdentityToken>;
extern template class Record<IssuedIdentityToken>;
extern template class Record<IdentityMappingRuleType>;
extern template class Record<EndpointType>;
extern template class Record<RolePermissionType>;

}  // namespace velmora::tns
