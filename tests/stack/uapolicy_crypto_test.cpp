// P_hash, HMAC and AES-CBC, checked against Python's hmac module and the openssl command
// line, plus the None objects.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "stack/uapolicy/crypto.h"
#include "stack/uapolicy_tools.h"

namespace velmora::uapolicy {
namespace {

using testing::FromHex;
using testing::RandomTestBytes;
using testing::RunOk;
using testing::TempDir;
using testing::ToHex;

// Reads "hash secret seed length" lines (hexadecimal, "-" for empty) and prints the
// P_hash of each, then "|", then the HMAC of the seed under the secret.
constexpr const char* PythonPHash = R"(
import hashlib, hmac, sys
for line in sys.stdin:
    name, secret, seed, n = line.split()
    secret = b'' if secret == '-' else bytes.fromhex(secret)
    seed = b'' if seed == '-' else bytes.fromhex(seed)
    h = getattr(hashlib, name)
    out, a = b'', hmac.new(secret, seed, h).digest()
    while len(out) < int(n):
        out += hmac.new(secret, a + seed, h).digest()
        a = hmac.new(secret, a, h).digest()
    print(out[:int(n)].hex() + '|' + hmac.new(secret, seed, h).hexdigest())
)";

std::string HexOrDash(const Bytes& b) { return b.empty() ? "-" : ToHex(b); }

TEST(UapolicyPHash, MatchesPythonHmac) {
    struct Case {
        const char* name;
        CryptoHash hash;
        size_t secret, seed, length;
    };
    // 80 bytes of SHA-256 are three outputs with the third cut; 72 bytes of SHA-1 four
    // with the fourth cut to 12. Empty secrets and seeds still give output.
    const Case cases[] = {
        {"sha256 keys 32+32+16", CryptoHash::SHA256, 32, 32, 80},
        {"sha1 keys 24+32+16", CryptoHash::SHA1, 32, 32, 72},
        {"sha1 keys 16+16+16", CryptoHash::SHA1, 16, 16, 48},
        {"sha256 empty secret", CryptoHash::SHA256, 0, 32, 50},
        {"sha1 empty seed", CryptoHash::SHA1, 32, 0, 21},
        {"sha256 long secret", CryptoHash::SHA256, 100, 7, 1},
        {"sha1 both empty", CryptoHash::SHA1, 0, 0, 40},
    };
    std::ostringstream in;
    std::vector<std::pair<Bytes, Bytes>> inputs;
    uint32_t seed = 1;
    for (const auto& c : cases) {
        Bytes secret = RandomTestBytes(c.secret, seed++);
        inputs.emplace_back(std::move(secret), RandomTestBytes(c.seed, seed++));
        in << (c.hash == CryptoHash::SHA1 ? "sha1 " : "sha256 ") << HexOrDash(inputs.back().first) << " "
           << HexOrDash(inputs.back().second) << " " << c.length << "\n";
    }
    std::istringstream out(RunOk({"python3", "-c", PythonPHash}, in.str()));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        auto bar = line.find('|');
        ASSERT_NE(bar, std::string::npos) << line;
        Bytes want = FromHex(line.substr(0, bar));
        Bytes wantMac = FromHex(line.substr(bar + 1));

        Bytes got(c.length);
        ASSERT_FALSE(PHash(got, inputs[i].first, inputs[i].second, c.hash));
        EXPECT_EQ(ToHex(got), ToHex(want));

        // The HMAC signature object gives Python's HMAC, verifies it, and refuses it
        // changed or cut short.
        auto mac = NewHMAC(c.hash, inputs[i].first);
        ASSERT_TRUE(mac);
        auto sig = (*mac)->Sign(inputs[i].second);
        ASSERT_TRUE(sig);
        EXPECT_EQ(ToHex(*sig), ToHex(wantMac));
        EXPECT_FALSE((*mac)->Verify(inputs[i].second, wantMac));
        Bytes changed = wantMac;
        changed[changed.size() / 2] ^= 0x01;
        Bytes shorter(wantMac.begin(), wantMac.end() - 1);
        for (const Bytes* bad : {&changed, &shorter}) {
            Error e = (*mac)->Verify(inputs[i].second, *bad);
            EXPECT_EQ(e.Message(), "signature validation failed");
        }
        // After the failures the object is back in its keyed state.
        auto again = (*mac)->Sign(inputs[i].second);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, wantMac);
    }
}

TEST(UapolicyPHash, DerivingKeysCutOneOutputInOrder) {
    Bytes secret = RandomTestBytes(32, 7), seed = RandomTestBytes(32, 8);
    Bytes all(24 + 32 + 16);
    ASSERT_FALSE(PHash(all, secret, seed, CryptoHash::SHA1));
    auto k = NewDerivingKeys(CryptoHash::SHA1, secret, seed, 24, 32, 16);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->SigningKey, Bytes(all.begin(), all.begin() + 24));
    EXPECT_EQ(k->EncryptingKey, Bytes(all.begin() + 24, all.begin() + 56));
    EXPECT_EQ(k->InitializationVector, Bytes(all.begin() + 56, all.end()));
}

Bytes OpensslAes(const TempDir& dir, bool encrypt, int bits, const Bytes& key, const Bytes& iv, const Bytes& in) {
    testing::WriteFile(dir / "aes.in", in);
    RunOk({"openssl", "enc", encrypt ? "-e" : "-d", "-aes-" + std::to_string(bits) + "-cbc", "-nopad", "-K",
           ToHex(key), "-iv", ToHex(iv), "-in", (dir / "aes.in").string(), "-out", (dir / "aes.out").string()});
    return testing::ReadFile(dir / "aes.out");
}

TEST(UapolicyAesCbc, MatchesOpensslEncBothWays) {
    TempDir dir;
    struct Case {
        const char* name;
        int bits;
        size_t keyBytes, length;
    };
    const Case cases[] = {
        {"aes-128 one block", 128, 16, 16},
        {"aes-128 five blocks", 128, 16, 80},
        {"aes-256 four blocks", 256, 32, 64},
        // A short key is filled with zero bytes to the key length when encrypting.
        {"aes-128 short key", 128, 10, 32},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key = RandomTestBytes(c.keyBytes, seed++), iv = RandomTestBytes(16, seed++);
        Bytes plain = RandomTestBytes(c.length, seed++);
        Bytes fullKey = key;
        fullKey.resize(static_cast<size_t>(c.bits / 8), 0);
        AESCBC aes(key, iv, c.bits);

        auto ours = aes.Encrypt(plain);
        ASSERT_TRUE(ours) << ours.error().Message();
        EXPECT_EQ(ToHex(*ours), ToHex(OpensslAes(dir, true, c.bits, fullKey, iv, plain)));
        // Every call starts again from the IV.
        auto twice = aes.Encrypt(plain);
        ASSERT_TRUE(twice);
        EXPECT_EQ(*twice, *ours);

        if (c.keyBytes * 8 != static_cast<size_t>(c.bits)) {
            // Decryption takes the key as it is, which AES refuses.
            EXPECT_FALSE(aes.Decrypt(*ours).has_value());
            continue;
        }
        Bytes theirs = OpensslAes(dir, true, c.bits, key, iv, RandomTestBytes(c.length, seed));
        auto back = aes.Decrypt(theirs);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(ToHex(*back), ToHex(RandomTestBytes(c.length, seed)));
        ++seed;
    }
}

// One object serves a token's every chunk with the AES contexts it keyed once: each call,
// in either direction and in any order, must start again from the IV and give what a
// fresh keying gives, also with several threads on one object at once (the reader
// decrypting while a subscription's thread encrypts).
TEST(UapolicyAesCbc, KeptContextsStartEveryCallFromTheIvInAnyOrderAndOnAnyThread) {
    TempDir dir;
    uint32_t seed = 300;
    for (int bits : {128, 256}) {
        SCOPED_TRACE(bits);
        const Bytes key = RandomTestBytes(static_cast<size_t>(bits / 8), seed++), iv = RandomTestBytes(16, seed++);
        struct Pair {
            Bytes plain, cipher;
        };
        std::vector<Pair> texts;
        for (size_t length : {16, 48, 160, 1024}) {
            Bytes plain = RandomTestBytes(length, seed++);
            Bytes cipher = OpensslAes(dir, true, bits, key, iv, plain);
            texts.push_back({std::move(plain), std::move(cipher)});
        }
        AESCBC aes(key, iv, bits);
        // Decryptions and encryptions interleaved, each text twice.
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < texts.size(); ++i) {
                SCOPED_TRACE("round " + std::to_string(round) + " text " + std::to_string(i));
                auto back = aes.Decrypt(texts[i].cipher);
                ASSERT_TRUE(back) << back.error().Message();
                EXPECT_EQ(ToHex(*back), ToHex(texts[i].plain));
                auto enc = aes.Encrypt(texts[(i + 1) % texts.size()].plain);
                ASSERT_TRUE(enc) << enc.error().Message();
                EXPECT_EQ(ToHex(*enc), ToHex(texts[(i + 1) % texts.size()].cipher));
            }
        // Four threads at once, two decrypting and two encrypting, on the one object.
        auto worker = [&](bool encrypt) {
            int wrong = 0;
            for (int n = 0; n < 1500; ++n) {
                const Pair& t = texts[static_cast<size_t>(n) % texts.size()];
                auto r = encrypt ? aes.Encrypt(t.plain) : aes.Decrypt(t.cipher);
                if (!r || *r != (encrypt ? t.cipher : t.plain)) ++wrong;
            }
            return wrong;
        };
        std::vector<std::future<int>> runs;
        for (bool encrypt : {true, false, true, false}) runs.push_back(std::async(std::launch::async, worker, encrypt));
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), 0) << "thread " << i;
    }
}

TEST(UapolicyAesCbc, LengthErrors) {
    AESCBC aes(RandomTestBytes(16, 1), RandomTestBytes(16, 2), 128);
    struct Case {
        const char* name;
        bool encrypt;
        size_t length;
        const char* error;  // nullptr: succeeds
    };
    const Case cases[] = {
        {"encrypt empty", true, 0, nullptr},
        {"encrypt 15", true, 15, "plaintext is not a multiple of the block size"},
        {"encrypt 33", true, 33, "plaintext is not a multiple of the block size"},
        {"decrypt empty", false, 0, "ciphertext too short"},
        {"decrypt 15", false, 15, "ciphertext too short"},
        {"decrypt 17", false, 17, "ciphertext is not r multiple of the block size"},
        {"decrypt 32", false, 32, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(c.length, 0x5a);
        auto r = c.encrypt ? aes.Encrypt(in) : aes.Decrypt(in);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(r->size(), c.length);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), c.error);
        }
    }
    // A key length AES does not know is refused by the cipher.
    AESCBC odd(RandomTestBytes(16, 1), RandomTestBytes(16, 2), 100);
    EXPECT_FALSE(odd.Encrypt(Bytes(16)).has_value());
}

TEST(UapolicyNone, CopiesSignsNothingAcceptsAll) {
    NoneCrypto& none = *None();
    Bytes in = {1, 2, 3};
    auto out = none.Encrypt(in);
    ASSERT_TRUE(out);
    (*out)[0] = 9;
    EXPECT_EQ(in, (Bytes{1, 2, 3}));
    auto dec = none.Decrypt(in);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, in);
    auto sig = none.Sign(in);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->empty());
    EXPECT_FALSE(none.Verify(in, Bytes{7, 7}));
    EXPECT_FALSE(none.Verify({}, {}));
}

}  // namespace
}  // namespace velmora::uapolicy
