// Block-wise RSA encryption and RSA signatures, checked piece by piece against
// `openssl pkeyutl` with keys from `openssl genpkey`.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "stack/uapolicy/rsa.h"
#include "stack/uapolicy_tools.h"

namespace velmora::uapolicy {
namespace {

using testing::Key;
using testing::RandomTestBytes;
using testing::ReadFile;
using testing::Run;
using testing::RunOk;
using testing::TempDir;
using testing::TestKey;
using testing::ToHex;
using testing::WriteFile;

// The paddings for encryption. Signatures have their own case type further down, because PSS only
// signs and OAEP only encrypts.
enum class Scheme { PKCS1v15, OaepSha1, OaepSha256 };

// overhead is the number of bytes the padding takes from each block, so a key of k bytes encrypts
// k - overhead bytes at a time.
struct SchemeInfo {
    const char* name;
    size_t overhead;
    std::vector<std::string> opts;  // pkeyutl options for the same padding
};

// Keeps our scheme and openssl's options for it in one place. A new scheme needs an entry here and
// in NewCrypto.
SchemeInfo Describe(Scheme s) {
    switch (s) {
    case Scheme::PKCS1v15: return {"pkcs1", 11, {"-pkeyopt", "rsa_padding_mode:pkcs1"}};
    case Scheme::OaepSha1:
        return {"oaep-sha1",
                42,
                {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"}};
    case Scheme::OaepSha256:
        return {"oaep-sha256",
                130,
                {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                 "rsa_mgf1_md:sha256"}};
    }
    // Reached only for a value outside the enum; the switch has no default, so a compiler can
    // still warn about a scheme left out.
    return {};
}

// Hides the different ways of building the classes: PKCS1v15 comes from a factory that can fail
// and the OAEP classes from plain constructors. A failed factory is recorded as a test failure and
// gives nullptr.
std::unique_ptr<Crypto> NewCrypto(Scheme s, const RsaKey& key) {
    switch (s) {
    case Scheme::PKCS1v15: {
        // The factory wants a hash because the same class also signs. PKCS#1 v1.5 encryption uses
        // no hash, so the choice does not affect the ciphertext format.
        auto c = PKCS1v15::New(CryptoHash::SHA1, key);
        EXPECT_TRUE(c);
        return c ? std::move(*c) : nullptr;
    }
    case Scheme::OaepSha1: return std::make_unique<RsaOaepSha1>(key);
    case Scheme::OaepSha256: return std::make_unique<RsaOaepSha256>(key);
    }
    return nullptr;
}

// Returns up to n bytes from off, cut at the end of b; off itself must not lie past the end. With
// 300 bytes, off 252 and n 126 the end is min(378, 300) = 300, which gives the last 48 bytes.
Bytes Slice(const Bytes& b, size_t off, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(off), b.begin() + static_cast<ptrdiff_t>(std::min(off + n, b.size())));
}

// One pkeyutl run on `in`; returns its output file's bytes.
Bytes Pkeyutl(const TempDir& dir, std::vector<std::string> args, const Bytes& in) {
    // in.bin and out.bin are reused by every call in the same directory, so the output is returned
    // as bytes and not as a path.
    WriteFile(dir / "in.bin", in);
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-in", (dir / "in.bin").string(), "-out",
                                     (dir / "out.bin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOk(argv);
    return ReadFile(dir / "out.bin");
}

// Takes the first list by value and returns the extended copy, so the caller's list can be used
// again for the next command.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UapolicyRsa, EncryptionMatchesPkeyutlPieceByPiece) {
    testing::PrepareKeys({1024, 2048, 4096});
    TempDir dir;
    struct Case {
        Scheme scheme;
        int bits;
        // The lengths cover the edges of the splitting: 245 fills one piece exactly, 501 + 1
        // spills a single byte into a second block, and 86 * 3 ends on a piece boundary and must
        // not add an empty block.
        size_t length;
    };
    // Pieces: PKCS#1 v1.5 k-11 (117 for 1024 bits), OAEP-SHA-1 k-42 (214 for 2048 bits),
    // OAEP-SHA-256 k-130 (300 bytes under 2048 bits are 126 + 126 + 48).
    const Case cases[] = {
        {Scheme::PKCS1v15, 1024, 117 * 2 + 50}, {Scheme::PKCS1v15, 2048, 245}, {Scheme::PKCS1v15, 4096, 501 + 1},
        {Scheme::OaepSha1, 1024, 86 * 3},       {Scheme::OaepSha1, 2048, 214 + 100}, {Scheme::OaepSha1, 4096, 470 + 30},
        {Scheme::OaepSha256, 2048, 300},        {Scheme::OaepSha256, 4096, 382 * 2},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SchemeInfo d = Describe(c.scheme);
        SCOPED_TRACE(std::string(d.name) + " " + std::to_string(c.bits) + " bits, " + std::to_string(c.length) +
                     " bytes");
        const TestKey& key = Key(c.bits);
        // k is the size of a ciphertext block in bytes and piece the plaintext it carries: 1024
        // bits under PKCS#1 v1.5 give 128 and 128 - 11 = 117.
        size_t k = static_cast<size_t>(c.bits / 8), piece = k - d.overhead;
        // Rounds up, so a partly filled last piece counts as well: 284 bytes in pieces of 117 give
        // (284 + 116) / 117 = 3.
        size_t pieces = (c.length + piece - 1) / piece;
        Bytes plain = RandomTestBytes(c.length, seed++);

        // Ours encrypts under the public part; openssl decrypts each k-byte block to the
        // matching piece of the input.
        auto enc = NewCrypto(c.scheme, key.Public);
        auto ct = enc->Encrypt(plain);
        ASSERT_TRUE(ct) << ct.error().Message();
        ASSERT_EQ(ct->size(), pieces * k);
        for (size_t i = 0; i < pieces; ++i) {
            // pkeyutl handles one RSA block per run, so each block is decrypted alone. This also
            // shows where our splitting falls, which a comparison of the whole text would not.
            Bytes got = Pkeyutl(dir, With({"-decrypt", "-inkey", key.PrivatePEM.string()}, d.opts), Slice(*ct, i * k, k));
            EXPECT_EQ(ToHex(got), ToHex(Slice(plain, i * piece, piece))) << "piece " << i;
        }

        // openssl encrypts the pieces; ours decrypts their join.
        Bytes theirs;
        for (size_t i = 0; i < pieces; ++i) {
            Bytes block = Pkeyutl(dir, With({"-encrypt", "-pubin", "-inkey", key.PublicPEM.string()}, d.opts),
                                  Slice(plain, i * piece, piece));
            // Every block must be exactly k bytes long, short last piece included, because Decrypt
            // has to find the block borders in the joined bytes.
            ASSERT_EQ(block.size(), k);
            theirs.insert(theirs.end(), block.begin(), block.end());
        }
        auto dec = NewCrypto(c.scheme, key.Private);
        auto back = dec->Decrypt(theirs);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(ToHex(*back), ToHex(plain));

        // Empty in, empty out; a cut-off last block fails.
        auto empty = enc->Encrypt({});
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
        // One byte less leaves a length that is no multiple of k. Decrypt must report this and not
        // return the pieces that came before.
        Bytes cut(theirs.begin(), theirs.end() - 1);
        EXPECT_FALSE(dec->Decrypt(cut).has_value());
    }
}

TEST(UapolicyRsa, ChangedOaepCiphertextFails) {
    const TestKey& key = Key(2048);
    // 400 bytes need more than one block under both hashes: 214 + 186 with SHA-1, and 126 * 3 + 22
    // with SHA-256. A second block is therefore there to be changed.
    Bytes plain = RandomTestBytes(400, 9);
    // Just the OAEP schemes are tried, since their padding contains a hash that a changed block
    // breaks. PKCS#1 v1.5 padding has no such check, so a failure could not be relied on.
    for (Scheme s : {Scheme::OaepSha1, Scheme::OaepSha256}) {
        SCOPED_TRACE(Describe(s).name);
        auto ct = NewCrypto(s, key.Public)->Encrypt(plain);
        ASSERT_TRUE(ct);
        auto dec = NewCrypto(s, key.Private);
        // The unchanged ciphertext must decrypt first; otherwise the failures below would prove
        // nothing.
        ASSERT_TRUE(dec->Decrypt(*ct));
        // A changed byte in the second block.
        Bytes bad = *ct;
        bad[256 + 17] ^= 0x40;
        EXPECT_FALSE(dec->Decrypt(bad).has_value());
        // The other OAEP hash does not decrypt it either.
        Scheme other = s == Scheme::OaepSha1 ? Scheme::OaepSha256 : Scheme::OaepSha1;
        EXPECT_FALSE(NewCrypto(other, key.Private)->Decrypt(*ct).has_value());
    }
}

// pss selects RSAPSS; without it the signature uses PKCS#1 v1.5 padding.
struct SigCase {
    const char* name;
    bool pss;
    CryptoHash hash;
    int bits;
};

// Returns both classes through their common Signature interface, so the test body below is the
// same for either padding.
std::unique_ptr<Signature> NewSig(const SigCase& c, const RsaKey& key) {
    if (c.pss) {
        auto s = RSAPSS::New(c.hash, key);
        EXPECT_TRUE(s);
        return s ? std::move(*s) : nullptr;
    }
    auto s = PKCS1v15::New(c.hash, key);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
}

TEST(UapolicyRsa, SignaturesMatchPkeyutlBothWays) {
    testing::PrepareKeys({1024, 2048, 4096});
    TempDir dir;
    const SigCase cases[] = {
        {"pkcs1 sha1 1024", false, CryptoHash::SHA1, 1024},
        {"pkcs1 sha1 2048", false, CryptoHash::SHA1, 2048},
        {"pkcs1 sha256 2048", false, CryptoHash::SHA256, 2048},
        {"pkcs1 sha256 4096", false, CryptoHash::SHA256, 4096},
        {"pss sha256 2048", true, CryptoHash::SHA256, 2048},
        {"pss sha256 4096", true, CryptoHash::SHA256, 4096},
    };
    uint32_t seed = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestKey& key = Key(c.bits);
        std::string md = c.hash == CryptoHash::SHA1 ? "sha1" : "sha256";
        // 700 bytes are more than the largest key holds, which is no limit for signing, as only
        // the digest goes through RSA.
        Bytes data = RandomTestBytes(700, seed++);
        WriteFile(dir / "data.bin", data);
        RunOk({"openssl", "dgst", "-" + md, "-binary", "-out", (dir / "digest.bin").string(),
               (dir / "data.bin").string()});
        Bytes digest = ReadFile(dir / "digest.bin");
        // Tells pkeyutl which hash made the digest. PKCS#1 v1.5 signatures encode the hash's
        // identity along with the digest, so the wrong name would fail to verify.
        std::vector<std::string> padding = {"-pkeyopt", "digest:" + md};
        // The salt length is left out here because the two directions need different values: 32
        // for our signatures, several for openssl's.
        if (c.pss) padding = With(padding, {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_mgf1_md:" + md});

        auto signer = NewSig(c, key.Private);
        // Holds the public key alone, so each successful check also shows that verifying needs no
        // private part.
        auto verifier = NewSig(c, key.Public);
        auto sig = signer->Sign(data);
        ASSERT_TRUE(sig) << sig.error().Message();
        // A signature is as long as the modulus whatever the data or hash: 1024 bits give 128
        // bytes.
        EXPECT_EQ(sig->size(), static_cast<size_t>(c.bits / 8));
        // openssl checks ours; under PSS it insists on a 32-byte salt.
        WriteFile(dir / "sig.bin", *sig);
        auto verifyArgs = With({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key.PublicPEM.string(), "-in",
                                (dir / "digest.bin").string(), "-sigfile", (dir / "sig.bin").string()},
                               padding);
        if (c.pss) verifyArgs = With(verifyArgs, {"-pkeyopt", "rsa_pss_saltlen:32"});
        RunOk(verifyArgs);
        EXPECT_FALSE(verifier->Verify(data, *sig));

        // Ours checks openssl's; PSS signatures of any salt length are accepted.
        std::vector<std::string> salts = c.pss ? std::vector<std::string>{"32", "20", "0", "max"}
                                               : std::vector<std::string>{""};
        // Under PKCS#1 v1.5 the list holds one empty entry, so the body runs once without a salt
        // option. Under PSS, "max" fills the block: a 2048-bit key with SHA-256 leaves 256 - 32 -
        // 2 = 222 bytes.
        for (const auto& salt : salts) {
            SCOPED_TRACE("salt " + salt);
            auto signArgs = With({"-sign", "-inkey", key.PrivatePEM.string()}, padding);
            if (c.pss) signArgs = With(signArgs, {"-pkeyopt", "rsa_pss_saltlen:" + salt});
            // openssl signs the digest while Verify gets the data, so the check passes only if our
            // hashing agrees with openssl's.
            Bytes theirs = Pkeyutl(dir, signArgs, digest);
            EXPECT_FALSE(verifier->Verify(data, theirs));
        }

        // A changed signature byte or data byte fails.
        Bytes badSig = *sig;
        badSig[badSig.size() / 3] ^= 0x01;
        // Verify returns an error value, so true means refused.
        EXPECT_TRUE(verifier->Verify(data, badSig));
        Bytes badData = data;
        badData[0] ^= 0x80;
        EXPECT_TRUE(verifier->Verify(badData, *sig));
        // The object is back in its initial state after the failures.
        EXPECT_FALSE(verifier->Verify(data, *sig));

        if (c.pss) {
            // The salt is random: two signatures differ, and both verify.
            auto second = signer->Sign(data);
            ASSERT_TRUE(second);
            // This holds for PSS alone; PKCS#1 v1.5 signing is deterministic and would give the
            // same bytes twice.
            EXPECT_NE(*second, *sig);
            EXPECT_FALSE(verifier->Verify(data, *second));
        }
    }
}

TEST(UapolicyRsa, KeySizesAndPublicPart) {
    for (int bits : {1024, 2048}) {
        const TestKey& key = Key(bits);
        EXPECT_EQ(key.Private.Size(), static_cast<size_t>(bits / 8));
        // Taken from the private key and not read from the public file, so the checks below show
        // that the private part is really dropped.
        auto pub = key.Private.PublicPart();
        ASSERT_TRUE(pub);
        EXPECT_EQ(pub->Bits(), bits);
        // The public part cannot decrypt or sign.
        auto ct = RsaOaepSha1(key.Public).Encrypt(Bytes(10, 1));
        ASSERT_TRUE(ct);
        // The ciphertext was made for this very key pair, so the missing private part is what
        // makes decryption fail.
        EXPECT_FALSE(RsaOaepSha1(*pub).Decrypt(*ct).has_value());
        auto s = PKCS1v15::New(CryptoHash::SHA256, *pub);
        // A signer can be built from a public key, since the same object also verifies. Only the
        // call to Sign fails.
        ASSERT_TRUE(s);
        EXPECT_FALSE((*s)->Sign(Bytes(3, 3)).has_value());
    }
    // A key that is not RSA is refused.
    TempDir dir;
    // An Ed25519 key is well formed and loads without trouble, so the refusal comes from the key's
    // type and not from a parsing error.
    RunOk({"openssl", "genpkey", "-algorithm", "ED25519", "-out", (dir / "ed.pem").string()});
    FILE* f = std::fopen((dir / "ed.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* ed = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the check, because a failing ASSERT leaves the test at once and would leak the
    // open file.
    std::fclose(f);
    ASSERT_NE(ed, nullptr);
    auto k = RsaKey::FromEVP(ed);
    // The test still owns the key it loaded and frees it before the ASSERT for the same reason.
    EVP_PKEY_free(ed);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), "not an RSA key");
}

}  // namespace
}  // namespace velmora::uapolicy
