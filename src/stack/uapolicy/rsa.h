#pragma once
// RSA encryption cut into key-sized blocks (PKCS#1 v1.5 and OAEP) and RSA signatures
// (PKCS#1 v1.5 and PSS) for the asymmetric half of the security policies.
#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <memory>

#include "stack/uapolicy/crypto.h"

namespace velmora::uapolicy {

// An RSA key held by reference: copies share one OpenSSL key, which several threads may
// use at once. A private key also carries its public part.
class RsaKey {
public:
    RsaKey() = default;

    // Takes a reference of its own on `key`; the caller keeps (and frees) its own. Fails
    // when `key` is null or not an RSA key.
    static std::expected<RsaKey, Error> FromEVP(EVP_PKEY* key);
    // The public key of a parsed certificate, shared with it (the record outlives the
    // certificate). Fails when `cert` is null or its key is not an RSA key.
    static std::expected<RsaKey, Error> FromCertificate(X509* cert);
    // A key record that carries only this key's public part. A certificate's key has no
    // other part, so it is shared as it is instead of being copied through its encoding.
    std::expected<RsaKey, Error> PublicPart() const;

    bool Empty() const { return !key_; }
    int Bits() const;
    // Bytes of the modulus: (bits + 7) / 8.
    size_t Size() const;
    EVP_PKEY* Get() const { return key_.get(); }

private:
    RsaKey(std::shared_ptr<EVP_PKEY> k, bool publicOnly) : key_(std::move(k)), publicOnly_(publicOnly) {}
    std::shared_ptr<EVP_PKEY> key_;
    // Known to carry no private part: made from a certificate or by PublicPart.
    bool publicOnly_ = false;
};

// RSAES-OAEP over blocks: pieces of at most k - minPadding bytes, each encrypted with
// `h` for the label hash and MGF1, an empty label and fresh randomness; the k-byte results
// joined. The first failing piece fails the whole call.
std::expected<Bytes, Error> RSAOAEPEncrypt(ByteView src, const RsaKey& pub, CryptoHash h, size_t minPadding);
// Pieces of k bytes (the last may be shorter, and then fails); plaintexts joined.
std::expected<Bytes, Error> RSAOAEPDecrypt(ByteView src, const RsaKey& priv, CryptoHash h);

// RSAES-PKCS1-v1_5 over blocks of k - 11 bytes, and RSASSA-PKCS1-v1_5 over a digest of
// `CryptoHash`. Encrypt and Verify need only the public part; Decrypt and Sign the private
// key. Encrypt and Decrypt keep no state; Sign and Verify use the one running digest.
class PKCS1v15 final : public Crypto, public Signature {
public:
    static std::expected<std::unique_ptr<PKCS1v15>, Error> New(CryptoHash h, RsaKey key);

    std::expected<Bytes, Error> Encrypt(ByteView src) const override;
    std::expected<Bytes, Error> Decrypt(ByteView src) const override;
    std::expected<Bytes, Error> Sign(ByteView data) override;
    Error Verify(ByteView data, ByteView signature) override;

    CryptoHash HashKind() const { return cryptoHash_; }
    const RsaKey& Key() const { return key_; }

private:
    PKCS1v15(std::unique_ptr<Hash> h, CryptoHash ch, RsaKey key)
        : hash_(std::move(h)), cryptoHash_(ch), key_(std::move(key)) {}
    std::unique_ptr<Hash> hash_;
    CryptoHash cryptoHash_;
    RsaKey key_;
};

// RSAES-OAEP with SHA-1: blocks of k - 42 bytes.
class RsaOaepSha1 final : public Crypto {
public:
    explicit RsaOaepSha1(RsaKey key) : key_(std::move(key)) {}
    std::expected<Bytes, Error> Encrypt(ByteView src) const override;
    std::expected<Bytes, Error> Decrypt(ByteView src) const override;

private:
    RsaKey key_;
};

// RSAES-OAEP with SHA-256 and MGF1-SHA-256: blocks of k - 130 bytes (a wider margin than
// the scheme's 66, kept so that peers agree on the block size).
class RsaOaepSha256 final : public Crypto {
public:
    explicit RsaOaepSha256(RsaKey key) : key_(std::move(key)) {}
    std::expected<Bytes, Error> Encrypt(ByteView src) const override;
    std::expected<Bytes, Error> Decrypt(ByteView src) const override;

private:
    RsaKey key_;
};

// RSASSA-PSS with MGF1 of the same hash: signs with a random salt as long as the digest,
// and accepts any salt length on Verify.
class RSAPSS final : public Signature {
public:
    static std::expected<std::unique_ptr<RSAPSS>, Error> New(CryptoHash h, RsaKey key);

    std::expected<Bytes, Error> Sign(ByteView data) override;
    Error Verify(ByteView data, ByteView signature) override;

    size_t SaltLength() const { return saltLength_; }

private:
    RSAPSS(std::unique_ptr<Hash> h, CryptoHash ch, RsaKey key)
        : hash_(std::move(h)), cryptoHash_(ch), key_(std::move(key)), saltLength_(HashSize(ch)) {}
    std::unique_ptr<Hash> hash_;
    CryptoHash cryptoHash_;
    RsaKey key_;
    size_t saltLength_;
};

}  // namespace velmora::uapolicy
