#pragma once
// The cryptographic pieces from which a security policy's Algorithm is assembled: the
// P_hash key derivation, AES-CBC over whole blocks, digest and HMAC signatures, and the
// pass-through objects of the None policy. The RSA pieces are in rsa.h. OpenSSL does the
// primitives; these types fix how they are combined, cut and verified.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace velmora::uapolicy {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The hash functions the policies use, for digests, HMAC, P_hash and the RSA schemes.
enum class CryptoHash : uint8_t { SHA1, SHA256 };

// Output length in bytes: 20 or 32.
size_t HashSize(CryptoHash h);

// A running hash state: write, finish, start over. Either a plain digest or an HMAC keyed
// once at construction; Reset returns an HMAC to its keyed initial state.
class Digest {
public:
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    static std::expected<std::unique_ptr<Digest>, Error> NewPlain(CryptoHash h);
    static std::expected<std::unique_ptr<Digest>, Error> NewHMAC(CryptoHash h, ByteView key);

    [[nodiscard]] Error Write(ByteView data);
    // Finishes the state and returns the output; the state must be Reset before the next
    // Write.
    [[nodiscard]] std::expected<Bytes, Error> Sum();
    [[nodiscard]] Error Reset();
    size_t Size() const;
    size_t BlockSize() const;

private:
    struct State;
    explicit Digest(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

// Encryption that keeps no state between calls; every call returns a new buffer and
// leaves its input untouched.
class Crypto {
public:
    virtual ~Crypto() = default;
    [[nodiscard]] virtual std::expected<Bytes, Error> Decrypt(ByteView src) const = 0;
    [[nodiscard]] virtual std::expected<Bytes, Error> Encrypt(ByteView src) const = 0;
};

// A signature scheme. Objects that hold a running digest serve one Sign or Verify at a
// time: the call writes, finishes and resets it.
class Signature {
public:
    virtual ~Signature() = default;
    [[nodiscard]] virtual std::expected<Bytes, Error> Sign(ByteView data) = 0;
    // Success means the signature is valid for the data.
    [[nodiscard]] virtual Error Verify(ByteView data, ByteView signature) = 0;
};

// The None policy's object: copies data, signs with an empty signature and accepts every
// signature. One shared instance serves every None algorithm.
class NoneCrypto final : public Crypto, public Signature {
public:
    std::expected<Bytes, Error> Decrypt(ByteView src) const override { return Bytes(src.begin(), src.end()); }
    std::expected<Bytes, Error> Encrypt(ByteView src) const override { return Bytes(src.begin(), src.end()); }
    std::expected<Bytes, Error> Sign(ByteView) override { return Bytes{}; }
    Error Verify(ByteView, ByteView) override { return Error(); }
};
const std::shared_ptr<NoneCrypto>& None();

// P_hash of TLS (the data expansion function over HMAC with `hash`): fills `result`
// completely. Empty secrets and seeds are valid.
[[nodiscard]] Error PHash(std::span<uint8_t> result, ByteView secret, ByteView seed, CryptoHash hash);

// The three keys of one direction of a channel, cut in this order from one P_hash output.
struct DerivingKeys {
    Bytes SigningKey;
    Bytes EncryptingKey;
    Bytes InitializationVector;
};

// Fails only when the platform's HMAC fails.
std::expected<DerivingKeys, Error> NewDerivingKeys(CryptoHash hash, ByteView secret, ByteView seed,
                                                   size_t signingKeyLength, size_t encryptingKeyLength,
                                                   size_t encryptingBlockSize);

// AES in CBC mode over whole 16-byte blocks, without padding. Every call starts the
// chain afresh from InitializationVector, so equal inputs encrypt to equal outputs.
//
// The key schedule of each direction is made once, at construction, in a context of its
// own (decryption runs on a connection's reader, encryption on whichever thread writes a
// reply); a call only restarts the chain from the IV. Each context serves one call at a
// time under its own lock, so the object may still be used from several threads at once.
// The key material is fixed at construction, as the kept contexts were made from it.
struct AESCBC final : Crypto {
    const Bytes EncryptingKey;
    const Bytes InitializationVector;  // 16 bytes
    const int KeyLength = 0;           // bits: 128 or 256

    AESCBC(Bytes key, Bytes iv, int keyLength);
    ~AESCBC() override;
    AESCBC(const AESCBC&) = delete;
    AESCBC& operator=(const AESCBC&) = delete;
    // The key is EncryptingKey cut or zero-filled to KeyLength / 8 bytes.
    std::expected<Bytes, Error> Encrypt(ByteView src) const override;
    // The key is EncryptingKey as it is.
    std::expected<Bytes, Error> Decrypt(ByteView src) const override;

private:
    // A keyed context; none when AES refuses the key or the IV, and then every call of
    // that direction fails with the cipher's error, as it would when keying afresh.
    struct Keyed;
    std::unique_ptr<Keyed> encrypt_;
    std::unique_ptr<Keyed> decrypt_;
};

// A digest signature: the signature is the digest object's output over the data, and
// Verify compares in constant time.
class Hash : public Signature {
public:
    explicit Hash(std::unique_ptr<Digest> d) : digest_(std::move(d)) {}
    static std::expected<std::unique_ptr<Hash>, Error> New(CryptoHash h);

    std::expected<Bytes, Error> Sign(ByteView data) override;
    Error Verify(ByteView data, ByteView signature) override;

    // The digest object's own operations.
    [[nodiscard]] Error Write(ByteView data) { return digest_->Write(data); }
    [[nodiscard]] std::expected<Bytes, Error> Sum() { return digest_->Sum(); }
    [[nodiscard]] Error Reset() { return digest_->Reset(); }
    size_t Size() const { return digest_->Size(); }
    size_t BlockSize() const { return digest_->BlockSize(); }

private:
    std::unique_ptr<Digest> digest_;
};

// A Hash whose digest object is an HMAC keyed at construction.
class HMAC final : public Hash {
public:
    using Hash::Hash;
};
std::expected<std::unique_ptr<HMAC>, Error> NewHMAC(CryptoHash h, ByteView signingKey);

// True when both spans have the same length and bytes; the time taken depends only on the
// lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace velmora::uapolicy
