/*
 * Checks identity tokens, the identity mapping rule and the role permission record for binary
 * layout, size, error text and debug text. Filled samples from the shared header feed the
 * round-trip, field-order and size tests, while byte lists written by hand pin exact layouts. Most
 * tests fill a local table of named cases and walk it in one loop, so a failure prints the case
 * name. The last test carries an encoded role permission through an extension object and back.
 */
#include "messages/tns/identity.h"

#include <gtest/gtest.h>

#include "session_samples.h"
#include "types/ua/extension_object.h"

namespace velmora::tns {
namespace {

using namespace checks;
using namespace samples;
using identity_criteria_type::IdentityCriteriaType;

TEST(IdentityRecords, FilledSamplesRoundTrip) {
    for (const auto& s : IdentitySamples()) CheckRoundTrip(s);
}

// Each record is its fields' encodings in the standard's order, written out here
// independently of the records' own field lists.
TEST(IdentityRecords, FieldsInStandardOrder) {
    auto a = FilledAnonymousIdentityToken();
    auto u = FilledUserNameIdentityToken();
    auto x = FilledX509IdentityToken();
    auto i = FilledIssuedIdentityToken();
    auto m = FilledIdentityMappingRuleType();
    auto r = FilledRolePermissionType();
    // The left side comes from the record's own encoder, the right side from fields listed by
    // hand. Two fields swapped in a record would still survive a round trip, but the vectors here
    // would differ.
    struct Case {
        const char* name;
        std::vector<uint8_t> got, want;
    } cases[] = {
        {"AnonymousIdentityToken", Encode(a), Concat(a.PolicyId)},
        {"UserNameIdentityToken", Encode(u), Concat(u.PolicyId, u.UserName, u.Password, u.EncryptionAlgorithm)},
        {"X509IdentityToken", Encode(x), Concat(x.PolicyId, x.CertificateData)},
        {"IssuedIdentityToken", Encode(i), Concat(i.PolicyId, i.TokenData, i.EncryptionAlgorithm)},
        {"IdentityMappingRuleType", Encode(m), Concat(m.CriteriaType, m.Criteria)},
        {"RolePermissionType", Encode(r), Concat(r.RoleId, r.Permissions)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Takes its parts by value and moves them in, so a caller can pass literals, bytes or
// std::nullopt. A nullopt field stays absent and is written with length -1.
UserNameIdentityToken UserName(opc::String policy, opc::String user, opc::ByteString password, opc::String algorithm) {
    UserNameIdentityToken t;
    t.PolicyId = std::move(policy);
    t.UserName = std::move(user);
    t.Password = std::move(password);
    t.EncryptionAlgorithm = std::move(algorithm);
    return t;
}

// Pins bytes that a round trip cannot judge, since an encoder and a decoder sharing a mistake
// would still agree. Integers are little endian: i=15644 is 0x3D1C and appears as 1C 3D after the
// form byte 01 and the namespace byte 00.
TEST(IdentityRecords, WireForms) {
    AnonymousIdentityToken anonymous;
    RolePermissionType role;
    role.RoleId = "i=15644";
    role.Permissions = 1;
    IdentityMappingRuleType rule;
    rule.CriteriaType = IdentityCriteriaType::Anonymous;
    rule.Criteria = "";
    X509IdentityToken x509;
    x509.PolicyId = "x";
    x509.CertificateData = opc::Bytes{0x30};
    IssuedIdentityToken issued;
    // Empty is not absent. TokenData is written as length 0, while PolicyId, which is not set on
    // this record, is written as FF FF FF FF.
    issued.TokenData = opc::Bytes{};
    issued.EncryptionAlgorithm = "a";

    struct Case {
        const char* name;
        const opc::DefaultBinary& value;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"anonymous without policy", anonymous, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"role permission", role, {0x01, 0x00, 0x1C, 0x3D, 0x01, 0x00, 0x00, 0x00}},
        {"mapping rule", rule, {0x05, 0, 0, 0, 0, 0, 0, 0}},
        {"x509", x509, {0x01, 0, 0, 0, 'x', 0x01, 0, 0, 0, 0x30}},
        {"issued", issued, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0, 0, 0, 'a'}},
    };
    auto user = UserName("p", "u", opc::Bytes{0x01, 0x02}, std::nullopt);
    EXPECT_EQ(Encode(user), (std::vector<uint8_t>{0x01, 0, 0, 0, 'p',  0x01, 0,    0,    0,    'u',
                                                  0x02, 0, 0, 0, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));
    for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.wire) << c.name;
}

// A string or byte string costs a four-byte length prefix even when absent, hence 16 for the four
// fields of a user name token, 12 for three and 8 for two. The mapping rule also starts at 8, but
// from a four-byte enumeration plus one prefix. A node id varies in width, so the role asks it for
// its size.
TEST(IdentityRecords, SizesFollowTheFieldWidths) {
    auto a = FilledAnonymousIdentityToken();
    auto u = FilledUserNameIdentityToken();
    auto x = FilledX509IdentityToken();
    auto i = FilledIssuedIdentityToken();
    auto m = FilledIdentityMappingRuleType();
    auto r = FilledRolePermissionType();
    struct Case {
        const char* name;
        size_t got, want;
    } cases[] = {
        {"AnonymousIdentityToken", a.SizeDefaultBinary(), 4 + Len(a.PolicyId)},
        {"UserNameIdentityToken", u.SizeDefaultBinary(),
         16 + Len(u.PolicyId) + Len(u.UserName) + Len(u.Password) + Len(u.EncryptionAlgorithm)},
        {"X509IdentityToken", x.SizeDefaultBinary(), 8 + Len(x.PolicyId) + Len(x.CertificateData)},
        {"IssuedIdentityToken", i.SizeDefaultBinary(),
         12 + Len(i.PolicyId) + Len(i.TokenData) + Len(i.EncryptionAlgorithm)},
        {"IdentityMappingRuleType", m.SizeDefaultBinary(), 8 + Len(m.Criteria)},
        {"RolePermissionType", r.SizeDefaultBinary(), r.RoleId.SizeDefaultBinary() + 4},
        {"zero UserNameIdentityToken", UserNameIdentityToken().SizeDefaultBinary(), 16},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(IdentityRecords, ErrorsNameTheType) {
    // This body is 25 bytes: 5 for the policy, 5 for the user, 8 for the password and 7 for the
    // algorithm. The first case keeps 16, so the password's length of 4 can be read but two of its
    // bytes are missing.
    auto user = Encode(UserName("p", "u", opc::Bytes{1, 2, 3, 4}, "alg"));
    auto role = Encode(FilledRolePermissionType());
    auto issued = FilledIssuedIdentityToken();
    auto issuedBytes = Encode(issued);
    struct Case {
        const char* name;
        // The lambdas capture by reference and run in the loop below, so the buffers and the
        // issued token must still exist then.
        std::function<opc::Result()> run;
        std::string text;
    } cases[] = {
        {"user name body ending inside the password",
         [&] {
             UserNameIdentityToken d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(user.data(), 5 + 5 + 4 + 2), 0);
         },
         "user name identity token: byte string unmarshal default binary: short buffer"},
        {"anonymous body of two bytes",
         [&] {
             AnonymousIdentityToken d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(user.data(), 2), 0);
         },
         "anonymous identity token: string: int32 unmarshal default binary: short buffer"},
        {"x509 body without its certificate",
         [&] {
             X509IdentityToken d;
             // User name bytes can stand in for an X509 body because both begin with a string.
             // Five bytes hold the whole policy id, so the failure falls on the certificate's
             // length.
             return d.UnmarshalDefaultBinary(opc::ReadBuf(user.data(), 5), 0);
         },
         "x509 identity token: int32 unmarshal default binary: short buffer"},
        {"issued token written into too small a buffer",
         [&] {
             // One byte short of the full encoding, so the earlier fields fit and the last one,
             // EncryptionAlgorithm, fails.
             std::vector<uint8_t> small(issuedBytes.size() - 1);
             return issued.MarshalDefaultBinary(small, 0);
         },
         "issued identity token: string: byte string marshal default binary: short buffer"},
        {"mapping rule cut in its criteria type",
         [&] {
             IdentityMappingRuleType d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(role.data(), 3), 0);
         },
         "identity mapping rule type: identity criteria type: uint32 unmarshal default binary: short buffer"},
        {"role permission cut in its permissions",
         [&] {
             RolePermissionType d;
             return d.UnmarshalDefaultBinary(opc::ReadBuf(role.data(), role.size() - 1), 0);
         },
         "role permission type: uint32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Message(), c.text) << c.name;
        // The short buffer cause must still be found beneath the added prefixes, so a caller can
        // test for it without parsing text.
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.name;
    }
}

// The password and the issued token data do not appear in the texts. Absent fields print nothing
// but their separators stay, which is why a zero user name token shows two spaces between the
// braces.
TEST(IdentityRecords, DebugTexts) {
    struct Case {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"anonymous without policy", AnonymousIdentityToken().String(), "AIT{}"},
        {"anonymous", FilledAnonymousIdentityToken().String(), "AIT{anonymous}"},
        {"user name", FilledUserNameIdentityToken().String(),
         "UNIT{username_basic256 operator http://www.w3.org/2001/04/xmlenc#rsa-oaep}"},
        {"zero user name", UserNameIdentityToken().String(), "UNIT{  }"},
        {"x509", FilledX509IdentityToken().String(), "XIT{certificate MIIBCg==}"},
        {"zero x509", X509IdentityToken().String(), "XIT{ }"},
        {"issued", FilledIssuedIdentityToken().String(), "IIT{issued http://www.w3.org/2001/04/xmlenc#rsa-oaep}"},
        {"zero issued", IssuedIdentityToken().String(), "IIT{ }"},
        {"role permission", FilledRolePermissionType().String(), "RPT{i=15644 31}"},
        {"role permission in a namespace",
         [] {
             RolePermissionType r;
             r.RoleId = "ns=2;s=Operators";
             // With all 32 bits set, an unsigned print gives 4294967295 where a signed one would
             // give -1.
             r.Permissions = 0xFFFFFFFF;
             return r.String();
         }(),
         "RPT{ns=2;s=Operators 4294967295}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

TEST(RolePermissionType, TravelsAsAnExtensionObjectBody) {
    auto role = FilledRolePermissionType();
    const opc::DefaultBinary& body = role;
    auto eo = ua::NewExtensionObjectDefaultBinary("i=128", extension_object_encoding::ByteString, body);
    ASSERT_TRUE(eo.Body.has_value());
    EXPECT_EQ(*eo.Body, Encode(role));
    RolePermissionType back;
    auto r = back.UnmarshalDefaultBinary(*eo.Body, 0);
    ASSERT_TRUE(r) << r.error().Message();
    // Decoding started at offset 0, so a result equal to the body's size means no byte was left
    // over.
    EXPECT_EQ(*r, eo.Body->size());
    EXPECT_EQ(back.RoleId.Text, "i=15644");
    EXPECT_EQ(back.Permissions, 0x1Fu);
}

}  // namespace
}  // namespace velmora::tns
