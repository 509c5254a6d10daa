#pragma once
// The session services: CreateSession makes a session and proves the server's identity,
// ActivateSession checks the client's proof and the user's identity and grants roles,
// CloseSession ends a session.
#include <memory>
#include <vector>

#include "platform/burst_log.h"
#include "platform/line_logger.h"
#include "platform/login_throttle.h"
#include "services/role/role.h"
#include "services/service/handler.h"
#include "services/ui/authenticator.h"
#include "stack/uapolicy/policy.h"

namespace velmora::service {

// The policies' algorithm URIs and their mapping live with the policy table.
using uapolicy::EncryptionURIOf;
using uapolicy::RsaOaepEncryptionURI;
using uapolicy::RsaOaepSha256EncryptionURI;
using uapolicy::RsaPssSha256SignatureURI;
using uapolicy::RsaSha1SignatureURI;
using uapolicy::RsaSha256SignatureURI;
using uapolicy::RsaV15EncryptionURI;
using uapolicy::SignatureURIOf;

// Signs `data` with `key` by the policy's signature scheme; under None an empty result.
std::expected<opc::Bytes, velmora::Error> PolicySign(uapolicy::Policy p, const uapolicy::RsaKey& key,
                                                     uapolicy::ByteView data);
// Verifies by the policy's signature scheme with the public key of `certificateDER`.
velmora::Error PolicyVerify(uapolicy::Policy p, uapolicy::ByteView certificateDER, uapolicy::ByteView data,
                            uapolicy::ByteView signature);
// The same with the public key of a certificate parsed before.
velmora::Error PolicyVerify(uapolicy::Policy p, const uapolicy::RsaKey& publicKey, uapolicy::ByteView data,
                            uapolicy::ByteView signature);

// Revised session timeout in milliseconds: 0 (and NaN) gives 30000, then clamped to
// 100..3000000.
double ReviseSessionTimeout(double requested);

// The password inside a decrypted user-name secret: a little-endian 32-bit length that
// counts the password and the nonce, the password, then the nonce, which must equal
// `serverNonce`. Fails on a length past the end, one shorter than the nonce, or another
// nonce.
std::expected<std::string, velmora::Error> PasswordOfSecret(uapolicy::ByteView plain, uapolicy::ByteView serverNonce);

struct CreateSessionOptions {
    // Where a mismatched EndpointUrl host is reported; may be null.
    std::shared_ptr<const line_logger::Logger> Logger;
};
// Takes its options from the set's state (ServiceSetState::CreateSession).
std::shared_ptr<ui::Message> CreateSession(const Request& r);

struct ActivateSessionOptions {
    std::vector<role::IdentityMappingRule> IdentityMappingRules;
    // The user-name check; without one every user-name login is refused.
    std::shared_ptr<const ui::Authenticator> Authenticator;
    // Slows user-name guessing down: a failed login's reply is held back as long as it
    // says, and a login whose user name or address is still cooling is refused unchecked.
    // None: no throttle.
    std::shared_ptr<login_throttle::Throttle> Throttle;
    // Where refused user-name logins are reported (user name and address, never the
    // password); may be null. With Refusals, they go there instead, a burst of one name
    // from one address summed into one line a second.
    std::shared_ptr<const line_logger::Logger> Logger;
    std::shared_ptr<burst_log::BurstLog> Refusals;
};

// The text a session keeps of the identity that activated it, compared when the session
// moves to another channel: the token's kind and its user (name or certificate).
std::string UserIdentityOf(const opc::UA& token);

// `s` is the session the token names, on whichever channel; the options are the set's
// (ServiceSetState::ActivateSession).
std::shared_ptr<ui::Message> ActivateSession(const Request& r, const std::shared_ptr<ui::Session>& s);

// `session` is the token's, on the request's channel.
std::shared_ptr<ui::Message> CloseSession(const Request& r, const std::shared_ptr<ui::Session>& session);

}  // namespace velmora::service
