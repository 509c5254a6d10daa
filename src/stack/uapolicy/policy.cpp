/*
 * Turns a security policy URI into the working objects of a channel. The table SecuredPolicies
 * holds one row per secured policy, and the lookups by URI, by Policy value and by signature URI
 * read it. NewSymmetric derives AES and HMAC keys from two nonces, and NewAsymmetric builds RSA
 * objects from two keys; both gather their pieces in an Algorithm::Parts and move it into a shared
 * Algorithm. In both, a URI without a row takes the path of the None policy, so a caller that must
 * tell unknown from None asks IsKnown.
 */
#include "stack/uapolicy/policy.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <string>

#include "stack/uapolicy/ossl.h"

namespace velmora::uapolicy {

namespace {

enum class AsymEncryption : uint8_t { PKCS1v15, OaepSha1, OaepSha256 };
enum class AsymSignature : uint8_t { PKCS1v15Sha1, PKCS1v15Sha256, PssSha256 };

// One row per secured policy: everything its two algorithms are built from.
struct Secured {
    Policy policy;
    std::string_view uri;
    // Supplies the HMAC key length, the accepted RSA key sizes and the channel nonce length.
    const PolicyLimits* limits;
    CryptoHash hash;                 // key derivation and HMAC
    size_t encryptingKeyLength;      // bytes of the AES key
    AsymEncryption encryption;
    // Subtracted from the peer's RSA key size to give the plaintext block: a 256-byte key leaves
    // 245 bytes with 11, 214 with 42 and 126 with 130.
    size_t overhead;                 // per-block overhead of the RSA encryption
    AsymSignature signature;
};

constexpr size_t AESBlockSize = 16;

// Row order matters where rows share a signature scheme: PolicyOfSignatureURI returns the first
// match.
constexpr std::array<Secured, 5> SecuredPolicies{{
    {Policy::Basic128Rsa15, Basic128Rsa15URI, &Basic128Rsa15PolicyLimits, CryptoHash::SHA1, 16,
     AsymEncryption::PKCS1v15, 11, AsymSignature::PKCS1v15Sha1},
    {Policy::Basic256, Basic256URI, &Basic256PolicyLimits, CryptoHash::SHA1, 32, AsymEncryption::OaepSha1, 42,
     AsymSignature::PKCS1v15Sha1},
    {Policy::Basic256Sha256, Basic256Sha256URI, &Basic256Sha256PolicyLimits, CryptoHash::SHA256, 32,
     AsymEncryption::OaepSha1, 42, AsymSignature::PKCS1v15Sha256},
    {Policy::Aes128Sha256RsaOaep, Aes128Sha256RsaOaepURI, &Aes128Sha256RsaOaepPolicyLimits, CryptoHash::SHA256, 16,
     AsymEncryption::OaepSha1, 42, AsymSignature::PKCS1v15Sha256},
    // OAEP with SHA-256 would allow 66 bytes of overhead; the policy's block size keeps 130.
    {Policy::Aes256Sha256RsaPss, Aes256Sha256RsaPssURI, &Aes256Sha256RsaPssPolicyLimits, CryptoHash::SHA256, 32,
     AsymEncryption::OaepSha256, 130, AsymSignature::PssSha256},
}};

// Null means either the None policy or a URI that is not in the table; the callers choose what
// that stands for.
const Secured* FindSecured(std::string_view uri) {
    for (const auto& s : SecuredPolicies)
        if (uri == s.uri) return &s;
    return nullptr;
}

const Secured* FindSecured(Policy p) {
    for (const auto& s : SecuredPolicies)
        if (p == s.policy) return &s;
    return nullptr;
}

std::string_view URIOf(AsymSignature kind) {
    switch (kind) {
    case AsymSignature::PKCS1v15Sha1: return RsaSha1SignatureURI;
    case AsymSignature::PKCS1v15Sha256: return RsaSha256SignatureURI;
    case AsymSignature::PssSha256: return RsaPssSha256SignatureURI;
    }
    return {};
}

std::string_view URIOf(AsymEncryption kind) {
    switch (kind) {
    case AsymEncryption::PKCS1v15: return RsaV15EncryptionURI;
    case AsymEncryption::OaepSha1: return RsaOaepEncryptionURI;
    case AsymEncryption::OaepSha256: return RsaOaepSha256EncryptionURI;
    }
    return {};
}

std::expected<Bytes, Error> RandomBytes(size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return std::unexpected(ossl::Fail("random: "));
    return out;
}

// One PKCS1v15 class serves two of the kinds, which differ only in the hash given to it; an error
// from New is passed on unchanged.
std::expected<std::shared_ptr<Signature>, Error> NewAsymSignature(AsymSignature kind, const RsaKey& key) {
    switch (kind) {
    case AsymSignature::PKCS1v15Sha1:
    case AsymSignature::PKCS1v15Sha256: {
        auto s = PKCS1v15::New(kind == AsymSignature::PKCS1v15Sha1 ? CryptoHash::SHA1 : CryptoHash::SHA256, key);
        if (!s) return std::unexpected(s.error());
        return std::shared_ptr<Signature>(std::move(*s));
    }
    case AsymSignature::PssSha256: {
        auto s = RSAPSS::New(CryptoHash::SHA256, key);
        if (!s) return std::unexpected(s.error());
        return std::shared_ptr<Signature>(std::move(*s));
    }
    }
    return std::unexpected(Error::Text("unknown signature scheme"));
}

std::expected<std::shared_ptr<const Crypto>, Error> NewAsymCrypto(AsymEncryption kind, const RsaKey& key) {
    switch (kind) {
    case AsymEncryption::PKCS1v15: {
        // The hash plays no part in encryption.
        auto c = PKCS1v15::New(CryptoHash::SHA1, key);
        if (!c) return std::unexpected(c.error());
        return std::shared_ptr<const Crypto>(std::move(*c));
    }
    case AsymEncryption::OaepSha1: return std::make_shared<const RsaOaepSha1>(key);
    case AsymEncryption::OaepSha256: return std::make_shared<const RsaOaepSha256>(key);
    }
    return std::unexpected(Error::Text("unknown encryption scheme"));
}

}  // namespace

// None has no row in the table, so it is tested on its own.
bool IsKnown(std::string_view uri) { return uri == NoneURI || FindSecured(uri) != nullptr; }

std::string_view SignatureURIOf(Policy p) {
    const Secured* s = FindSecured(p);
    return s ? URIOf(s->signature) : std::string_view{};
}

std::string_view EncryptionURIOf(Policy p) {
    const Secured* s = FindSecured(p);
    return s ? URIOf(s->encryption) : std::string_view{};
}

std::optional<Policy> PolicyOfSignatureURI(std::string_view uri) {
    // The PKCS1v15 SHA-1 scheme gives Basic128Rsa15 although Basic256 uses it too, and the
    // PKCS1v15 SHA-256 scheme gives Basic256Sha256, so the result identifies the scheme rather
    // than the exact policy in use.
    for (const auto& s : SecuredPolicies)
        if (URIOf(s.signature) == uri) return s.policy;
    return std::nullopt;
}

std::expected<std::shared_ptr<Signature>, Error> NewPolicySignature(Policy p, const RsaKey& key) {
    const Secured* s = FindSecured(p);
    if (!s) return std::unexpected(Error::Text("the None policy has no signature"));
    return NewAsymSignature(s->signature, key);
}

Policy PolicyOf(std::string_view uri) {
    const Secured* s = FindSecured(uri);
    return s ? s->policy : Policy::None;
}

const PolicyLimits& LimitsOf(std::string_view uri) {
    const Secured* s = FindSecured(uri);
    return s ? *s->limits : NonePolicyLimits;
}

std::shared_ptr<Algorithm> NewNone() {
    Algorithm::Parts p;
    // One shared NoneCrypto fills all four places; the lengths and block sizes keep the defaults
    // of Parts.
    p.LocalCrypto = None();
    p.RemoteCrypto = None();
    p.LocalSignature = None();
    p.RemoteSignature = None();
    return std::make_shared<Algorithm>(std::move(p));
}

std::expected<std::shared_ptr<Algorithm>, Error> NewSymmetric(std::string_view uri, ByteView localNonce,
                                                              ByteView remoteNonce) {
    const Secured* s = FindSecured(uri);
    if (!s) return NewNone();
    size_t sigKey = s->limits->DerivedSignatureKeyLength;
    // Keys A (secret = our nonce) protect what the peer sends us; keys B (secret = the
    // peer's nonce) protect what we send.
    auto a = NewDerivingKeys(s->hash, localNonce, remoteNonce, sigKey, s->encryptingKeyLength, AESBlockSize);
    if (!a) return std::unexpected(a.error());
    // The two derivations swap secret and seed, so a peer running the same steps finds our keys A
    // as its keys B.
    auto b = NewDerivingKeys(s->hash, remoteNonce, localNonce, sigKey, s->encryptingKeyLength, AESBlockSize);
    if (!b) return std::unexpected(b.error());
    auto localSig = NewHMAC(s->hash, b->SigningKey);
    if (!localSig) return std::unexpected(localSig.error());
    auto remoteSig = NewHMAC(s->hash, a->SigningKey);
    if (!remoteSig) return std::unexpected(remoteSig.error());

    // EncryptingKey already has this many bits, so AESCBC neither cuts nor fills it.
    int keyBits = static_cast<int>(s->encryptingKeyLength * 8);
    Algorithm::Parts p;
    p.BlockSize = AESBlockSize;
    p.PlaintextBlockSize = AESBlockSize;
    p.LocalSignatureLength = HashSize(s->hash);
    p.RemoteSignatureLength = HashSize(s->hash);
    // Crypto and signature take opposite key sets: LocalCrypto holds keys A, for decrypting what
    // arrives, while LocalSignature holds keys B, for signing what leaves. The remote pair is the
    // reverse, with B for encrypting and A for verifying. Swapping the sets in one place would
    // break agreement with the peer.
    p.LocalCrypto = std::make_shared<const AESCBC>(std::move(a->EncryptingKey), std::move(a->InitializationVector), keyBits);
    p.RemoteCrypto = std::make_shared<const AESCBC>(std::move(b->EncryptingKey), std::move(b->InitializationVector), keyBits);
    p.LocalSignature = std::move(*localSig);
    p.RemoteSignature = std::move(*remoteSig);
    return std::make_shared<Algorithm>(std::move(p));
}

std::expected<std::shared_ptr<Algorithm>, Error> NewAsymmetric(std::string_view uri, const RsaKey& localKey,
                                                               const RsaKey& remoteKey) {
    const Secured* s = FindSecured(uri);
    if (!s) return NewNone();
    size_t lo = s->limits->MinAsymmetricKeyLength, hi = s->limits->MaxAsymmetricKeyLength;
    size_t localSize = localKey.Size(), remoteSize = remoteKey.Size();
    auto sizeError = [&](const char* whose, size_t got) {
        return std::unexpected(Error::Text(std::string(whose) + " key size should be " + std::to_string(lo) + "-" +
                                           std::to_string(hi) + " bytes, got " + std::to_string(got) + " bytes"));
    };
    // Both bounds are inclusive and the sizes are in bytes, so a 2048-bit key counts as 256. The
    // check runs before any RSA object is built.
    if (localSize < lo || localSize > hi) return sizeError("Hash", localSize);
    if (remoteSize < lo || remoteSize > hi) return sizeError("Remote", remoteSize);

    // The objects for the peer are built from the public part alone, as verifying and encrypting
    // need no private key.
    auto peer = remoteKey.PublicPart();
    if (!peer) return std::unexpected(peer.error());
    auto localCrypto = NewAsymCrypto(s->encryption, localKey);
    if (!localCrypto) return std::unexpected(localCrypto.error());
    auto remoteCrypto = NewAsymCrypto(s->encryption, *peer);
    if (!remoteCrypto) return std::unexpected(remoteCrypto.error());
    auto localSig = NewAsymSignature(s->signature, localKey);
    if (!localSig) return std::unexpected(localSig.error());
    auto remoteSig = NewAsymSignature(s->signature, *peer);
    if (!remoteSig) return std::unexpected(remoteSig.error());

    Algorithm::Parts p;
    // Block sizes follow the peer's key, because RSA output encrypted for the peer is as long as
    // its modulus; our own signatures have the length of our key. The subtraction is unsigned, so
    // the policy's minimum key size has to exceed the overhead.
    p.BlockSize = remoteSize;
    p.PlaintextBlockSize = remoteSize - s->overhead;
    p.LocalSignatureLength = localSize;
    p.RemoteSignatureLength = remoteSize;
    p.LocalCrypto = std::move(*localCrypto);
    p.RemoteCrypto = std::move(*remoteCrypto);
    p.LocalSignature = std::move(*localSig);
    p.RemoteSignature = std::move(*remoteSig);
    return std::make_shared<Algorithm>(std::move(p));
}

// The policy argument plays no part: session nonces have one length for every policy.
std::expected<Bytes, Error> GenerateNonce(std::string_view) { return RandomBytes(SessionNonceLength); }

std::expected<Bytes, Error> GenerateSecureChannelNonce(std::string_view uri) {
    // Without a row for the URI, the length is that of NonePolicyLimits.
    return RandomBytes(LimitsOf(uri).SecureChannelNonceLength);
}

bool IsNone(const opc::ByteString& uri) {
    // A null URI counts as None, but a present empty string does not.
    if (!uri) return true;
    return std::string_view(reinterpret_cast<const char*>(uri->data()), uri->size()) == NoneURI;
}

std::expected<Bytes, Error> Thumbprint(ByteView der) {
    Bytes out(20);
    unsigned int n = 0;
    // A SHA-1 digest is exactly 20 bytes; another length is treated as a failure.
    if (EVP_Digest(der.data(), der.size(), out.data(), &n, EVP_sha1(), nullptr) != 1 || n != out.size())
        return std::unexpected(ossl::Fail("thumbprint: "));
    return out;
}

}  // namespace velmora::uapolicy
