#pragma once
// The six security policies: the Algorithm that secures the chunks of one secure channel,
// built from a policy URI and either the two RSA keys (OpenSecureChannel chunks) or the
// two nonces (every later chunk), and the nonces themselves.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "stack/uapolicy/crypto.h"
#include "stack/uapolicy/name.h"
#include "stack/uapolicy/rsa.h"
#include "types/opc/codec.h"

namespace velmora::uapolicy {

// Per-policy lengths, all in bytes.
struct PolicyLimits {
    size_t DerivedSignatureKeyLength = 0;
    size_t MinAsymmetricKeyLength = 0;
    size_t MaxAsymmetricKeyLength = 0;
    // The server nonce of OpenSecureChannel. Peers insist that it has the length of their
    // own nonce: 16 bytes under Basic128Rsa15, 32 under every other policy.
    size_t SecureChannelNonceLength = 0;
};

inline constexpr PolicyLimits NonePolicyLimits{0, 0, 0, 32};
inline constexpr PolicyLimits Basic128Rsa15PolicyLimits{16, 128, 256, 16};
inline constexpr PolicyLimits Basic256PolicyLimits{24, 128, 256, 32};
inline constexpr PolicyLimits Basic256Sha256PolicyLimits{32, 256, 512, 32};
inline constexpr PolicyLimits Aes128Sha256RsaOaepPolicyLimits{32, 256, 512, 32};
inline constexpr PolicyLimits Aes256Sha256RsaPssPolicyLimits{32, 256, 512, 32};

// Session nonces are 32 bytes under every policy.
inline constexpr size_t SessionNonceLength = 32;

// The operations of one policy for one channel. Built once and never changed; shared by
// reference. Incoming chunks go through LocalDecrypt and RemoteVerify, outgoing ones
// through LocalSign and RemoteEncrypt.
//
// A symmetric algorithm is made for one token and dropped with it: its AES contexts and
// HMAC states are keyed once here and serve every chunk under that token.
//
// Thread use: LocalDecrypt and RemoteEncrypt carry nothing from one call to the next; the
// symmetric ones each keep their own keyed context under its own lock (the reader decrypts
// while a subscription's thread encrypts). LocalSign and RemoteVerify each run one digest
// object of their own (write, finish, reset), so each serves one call at a time: a channel
// serialises its signing, and verifies on one thread only.
class Algorithm {
public:
    struct Parts {
        size_t BlockSize = 1;
        size_t PlaintextBlockSize = 1;  // never 0: the chunk writer divides by it
        size_t LocalSignatureLength = 0;
        size_t RemoteSignatureLength = 0;
        std::shared_ptr<const Crypto> LocalCrypto;
        std::shared_ptr<const Crypto> RemoteCrypto;
        std::shared_ptr<Signature> LocalSignature;
        std::shared_ptr<Signature> RemoteSignature;
    };
    explicit Algorithm(Parts p) : p_(std::move(p)) {}

    size_t BlockSize() const { return p_.BlockSize; }
    size_t PlaintextBlockSize() const { return p_.PlaintextBlockSize; }
    size_t LocalSignatureLength() const { return p_.LocalSignatureLength; }
    size_t RemoteSignatureLength() const { return p_.RemoteSignatureLength; }

    [[nodiscard]] std::expected<Bytes, Error> LocalDecrypt(ByteView src) const { return p_.LocalCrypto->Decrypt(src); }
    [[nodiscard]] std::expected<Bytes, Error> RemoteEncrypt(ByteView src) const { return p_.RemoteCrypto->Encrypt(src); }
    [[nodiscard]] std::expected<Bytes, Error> LocalSign(ByteView data) { return p_.LocalSignature->Sign(data); }
    [[nodiscard]] Error RemoteVerify(ByteView data, ByteView signature) {
        return p_.RemoteSignature->Verify(data, signature);
    }

private:
    Parts p_;
};

// The policy of a URI, compared whole and byte for byte.
enum class Policy : uint8_t { None, Basic128Rsa15, Basic256, Basic256Sha256, Aes128Sha256RsaOaep, Aes256Sha256RsaPss };

// The asymmetric algorithms as the session services name them: the algorithm URIs of
// SignatureData, and the EncryptionAlgorithm URIs of encrypted user-name secrets.
inline constexpr std::string_view RsaSha1SignatureURI = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr std::string_view RsaSha256SignatureURI = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view RsaPssSha256SignatureURI = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
inline constexpr std::string_view RsaV15EncryptionURI = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
inline constexpr std::string_view RsaOaepEncryptionURI = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
inline constexpr std::string_view RsaOaepSha256EncryptionURI = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// The SignatureData algorithm URI of a policy's asymmetric signature (empty under None).
std::string_view SignatureURIOf(Policy p);
// The EncryptionAlgorithm URI of a policy's asymmetric encryption (empty under None).
std::string_view EncryptionURIOf(Policy p);
// A policy whose asymmetric signature is the one a SignatureData algorithm URI names, for
// a signature made apart from the channel (an X509 user token); none for another URI.
std::optional<Policy> PolicyOfSignatureURI(std::string_view uri);
// The policy's asymmetric signature over `key`; an error under None.
std::expected<std::shared_ptr<Signature>, Error> NewPolicySignature(Policy p, const RsaKey& key);

// True when the URI is exactly one of the six policy URIs (None included). Other texts
// mean None wherever an algorithm or a nonce is chosen, but a channel is not opened
// for them.
bool IsKnown(std::string_view securityPolicyURI);
// The policy of one of the six URIs; every other text gives None.
Policy PolicyOf(std::string_view securityPolicyURI);
const PolicyLimits& LimitsOf(std::string_view securityPolicyURI);

// The None algorithm: sizes 1, 1, 0, 0; copies data, signs with nothing, accepts all.
std::shared_ptr<Algorithm> NewNone();

// The symmetric algorithm of the policy from the two OpenSecureChannel nonces: the server
// passes its own nonce as `localNonce` and the client's as `remoteNonce`. A URI that is
// not a secured policy gives the None algorithm. Nonces of any length derive keys. Fails
// only when the platform's HMAC or digest fails.
std::expected<std::shared_ptr<Algorithm>, Error> NewSymmetric(std::string_view securityPolicyURI, ByteView localNonce,
                                                              ByteView remoteNonce);

// The asymmetric algorithm of the policy from the server's private key and the peer's
// public key (of which only the public part is kept). The server's key size is checked
// first, then the peer's, against the policy's bounds. A URI that is not a secured policy
// gives the None algorithm without looking at the keys.
std::expected<std::shared_ptr<Algorithm>, Error> NewAsymmetric(std::string_view securityPolicyURI,
                                                               const RsaKey& localKey, const RsaKey& remoteKey);

// A fresh session nonce from the cryptographic random source: 32 bytes under every policy.
std::expected<Bytes, Error> GenerateNonce(std::string_view securityPolicyURI);
// A fresh OpenSecureChannel server nonce of the policy's SecureChannelNonceLength (16
// bytes under Basic128Rsa15, 32 otherwise and for texts that are no secured policy).
std::expected<Bytes, Error> GenerateSecureChannelNonce(std::string_view securityPolicyURI);

// True for an absent URI and for exactly the None policy URI; a present empty URI is not None.
bool IsNone(const opc::ByteString& securityPolicyURI);

// SHA-1 of a certificate's DER bytes (20 bytes).
std::expected<Bytes, Error> Thumbprint(ByteView certificateDER);

}  // namespace velmora::uapolicy
