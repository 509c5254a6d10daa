/*
 * Checks AES-GCM sealing from three sides: exchange with a second implementation, round trips, and
 * refusal of altered, cut or wrongly keyed texts. A sealed text starts with its nonce and is 28
 * bytes longer than the plain text, for the nonce and the tag. The exchange test writes its
 * requests as hexadecimal lines to a file, runs a Python script on it and matches the answers by
 * position, so python3 must be on the path.
 */
#include "store/pdb/crypt/crypt.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/run_child.h"

namespace velmora::pdb::crypt {
namespace {

std::string Hex(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive; as a negative char, c >> 4 would index
    // before the table.
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string Unhex(std::string_view h) {
    std::string out;
    // Takes two digits per byte. Testing i + 1 < size, rather than i < size - 1, avoids unsigned
    // wraparound for an empty text and leaves out a lone last digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// The generator is taken by reference, so successive calls give different bytes; the cast keeps
// the low eight bits of each number.
std::string RandomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

const std::string kKey32 = "0123456789abcdefghijklmnopqrstuv";  // the program's keys are 32-character texts

// Python's AES-GCM opens what we seal and we open what it seals, for every key size and
// for plain texts from empty to a few kilobytes.
TEST(CryptPeer, PythonOpensOursAndWeOpenPythons) {
    std::mt19937_64 rng(32);
    std::vector<std::string> keys = {"sixteen byte key", "twenty-four byte key....", kKey32, RandomBytes(rng, 32)};
    // 4099 = 256 * 16 + 3, so the longest plain text ends in a partial AES block.
    std::vector<std::string> plains = {"", "{}", R"({"login":"admin","password":"x"})", RandomBytes(rng, 4099)};

    struct Pair {
        std::string Key, Plain, OurSeal;
    };
    std::vector<Pair> pairs;
    std::string requests;
    for (const auto& key : keys)
        for (const auto& plain : plains) {
            auto sealed = EncryptAES(key, plain);
            ASSERT_TRUE(sealed) << sealed.error().Message();
            pairs.push_back({key, plain, *sealed});
            requests += "open " + Hex(key) + " " + Hex(*sealed) + "\n";
            requests += "seal " + Hex(key) + " " + Hex(plain) + "\n";
        }
    velmora::testing::TempFile input(requests);
    auto out = velmora::testing::RunCapture("python3 " VELMORA_SOURCE_DIR "/tests/store/crypt_peer.py " + input.Path());
    ASSERT_TRUE(out) << out.error();
    std::vector<std::string> results;
    std::istringstream lines(*out);
    // Empty lines are kept: one is the right answer for an empty plain text, and dropping it would
    // shift the answers after it.
    for (std::string line; std::getline(lines, line);) results.push_back(line);
    // Has to stop the test on a wrong count, because the loop below indexes results without
    // further checks.
    ASSERT_EQ(results.size(), 2 * pairs.size()) << *out;

    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& p = pairs[i];
        std::string name = "key of " + std::to_string(p.Key.size()) + " bytes, plain of " + std::to_string(p.Plain.size());
        // A "-" marks a text that Python could not open, which keeps it distinct from the empty
        // line of an empty plain text.
        ASSERT_NE(results[2 * i], "-") << name << ": python could not open our seal";
        EXPECT_EQ(results[2 * i], Hex(p.Plain)) << name;
        std::string theirs = Unhex(results[2 * i + 1]);
        EXPECT_EQ(theirs.size(), p.Plain.size() + Overhead) << name;
        auto opened = DecryptAES(p.Key, theirs);
        ASSERT_TRUE(opened) << name << ": " << opened.error().Message();
        EXPECT_EQ(*opened, p.Plain) << name;
    }
}

TEST(Crypt, EachSealHasAFreshNonceAndTheSameLength) {
    std::string plain = R"({"a":1,"b":"two"})";
    auto a = EncryptAES(kKey32, plain);
    auto b = EncryptAES(kKey32, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_EQ(b->size(), plain.size() + 28);
    // A nonce must not repeat under one key: with GCM that would expose relations between the
    // plain texts and undermine the tag.
    EXPECT_NE(a->substr(0, NonceSize), b->substr(0, NonceSize));
    EXPECT_NE(*a, *b);
    for (const auto* s : {&*a, &*b}) {
        auto opened = DecryptAES(kKey32, *s);
        ASSERT_TRUE(opened) << opened.error().Message();
        EXPECT_EQ(*opened, plain);
    }
}

// Nonce, ciphertext and tag are all covered: any changed byte, anywhere, fails the
// authentication, and so does another key (also of another size).
TEST(Crypt, EveryChangedByteAndEveryOtherKeyFail) {
    std::string plain = R"({"displayName":"Pump 7","refName":"p7"})";
    for (std::string key : {std::string("sixteen byte key"), kKey32}) {
        auto sealed = EncryptAES(key, plain);
        ASSERT_TRUE(sealed);
        for (size_t i = 0; i < sealed->size(); ++i)
            for (unsigned delta : {0x01u, 0x80u, 0xffu}) {
                // A fresh copy each time, so that exactly one byte differs. The masks flip the
                // lowest bit, the highest bit or all eight. The 39-byte plain text gives 67 sealed
                // bytes, thus 201 attempts per key.
                std::string bad = *sealed;
                bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ delta);
                auto r = DecryptAES(key, bad);
                ASSERT_FALSE(r) << "byte " << i << " ^ " << delta << " opened";
                EXPECT_TRUE(r.error().Is(AuthenticationFailed())) << r.error().Message();
            }
        std::string other = key;
        other.back() ^= 1;
        // These keys have valid AES lengths, 16 or 32 bytes, so the refusal comes from the
        // authentication and not from the key size check.
        for (const std::string& k : {other, std::string("another key 16 b"), std::string(32, 'k')}) {
            auto r = DecryptAES(k, *sealed);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(AuthenticationFailed())) << r.error().Message();
        }
        // Cut short or lengthened texts fail too.
        for (std::string bad : {sealed->substr(0, sealed->size() - 1), *sealed + '\0'}) {
            // With 66 and 68 bytes both texts stay above Overhead, so they are not refused merely
            // for being too short.
            auto r = DecryptAES(key, bad);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(AuthenticationFailed()));
        }
    }
}

// Texts too short for a nonce and a tag fail like forged ones. Each is a heap block of
// exactly its size, so that a read past its end is caught by AddressSanitizer.
TEST(Crypt, EveryTextShorterThanNonceAndTagFails) {
    for (std::string key : {std::string(16, 'a'), std::string(24, 'b'), kKey32}) {
        // Includes n = 0, where make_unique gives a valid pointer to an array without elements.
        for (size_t n = 0; n < Overhead; ++n) {
            auto block = std::make_unique<char[]>(n);
            for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(i * 37);
            auto r = DecryptAES(key, std::string_view(block.get(), n));
            ASSERT_FALSE(r) << n << " bytes opened";
            EXPECT_TRUE(r.error().Is(AuthenticationFailed())) << n << " bytes: " << r.error().Message();
        }
        // Exactly a nonce and a tag is the seal of nothing.
        auto empty = EncryptAES(key, "");
        ASSERT_TRUE(empty);
        ASSERT_EQ(empty->size(), Overhead);
        auto block = std::make_unique<char[]>(Overhead);
        std::copy(empty->begin(), empty->end(), block.get());
        auto r = DecryptAES(key, std::string_view(block.get(), Overhead));
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, "");
    }
}

TEST(Crypt, KeysOfOtherLengthsAreRefused) {
    // A proper seal, so that the key's length is the sole reason for DecryptAES to fail.
    auto good = EncryptAES(kKey32, "x");
    ASSERT_TRUE(good);
    // Lengths just beside the permitted 16, 24 and 32, along with an empty key and some further
    // off.
    for (size_t n : {0, 1, 8, 15, 17, 23, 25, 31, 33, 64}) {
        std::string key(n, 'k');
        auto s = EncryptAES(key, "x");
        ASSERT_FALSE(s) << n;
        EXPECT_EQ(s.error().Message(), "aes: invalid key size " + std::to_string(n));
        auto o = DecryptAES(key, *good);
        ASSERT_FALSE(o) << n;
        EXPECT_EQ(o.error().Message(), "aes: invalid key size " + std::to_string(n));
    }
}

}  // namespace
}  // namespace velmora::pdb::crypt
