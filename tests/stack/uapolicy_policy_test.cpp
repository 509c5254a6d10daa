// The six security policies: the algorithms' sizes, key-size bounds, key-derivation
// direction, the wiring of keys to operations, nonces and URI tests. Outside oracles:
// Python's hmac module for the derived keys, the openssl command line for AES, RSA and
// certificate digests.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "stack/uapolicy/policy.h"
#include "stack/uapolicy_tools.h"

namespace velmora::uapolicy {
namespace {

using testing::FromHex;
using testing::Key;
using testing::OtherKey;
using testing::RandomTestBytes;
using testing::ReadFile;
using testing::RunOk;
using testing::TempDir;
using testing::TestKey;
using testing::ToHex;
using testing::WriteFile;

// Turns text into a byte string that is present even when the text is empty. BS("") and
// std::nullopt are therefore two different inputs, and the URI tests below expect different
// answers for them.
opc::ByteString BS(std::string_view s) { return opc::Bytes(s.begin(), s.end()); }

// Expected sizes in bytes. block and plain describe one encryption step, ciphertext out and
// plaintext in. With RSA they follow the peer's key while localSig follows the own key, so an own
// key of 4096 bits and a peer key of 2048 bits give {256, 214, 512, 256}.
struct Sizes {
    size_t block, plain, localSig, remoteSig;
};

// Uses EXPECT and not ASSERT, so one run reports all four sizes even when the first is wrong. The
// caller's SCOPED_TRACE tells which case failed.
void ExpectSizes(const Algorithm& a, Sizes want) {
    EXPECT_EQ(a.BlockSize(), want.block);
    EXPECT_EQ(a.PlaintextBlockSize(), want.plain);
    EXPECT_EQ(a.LocalSignatureLength(), want.localSig);
    EXPECT_EQ(a.RemoteSignatureLength(), want.remoteSig);
}

// None is left out because the test that loops over this list expects ciphertext to differ from
// its plaintext and a changed signature to be refused.
const std::string_view SecuredURIs[] = {Basic128Rsa15URI, Basic256URI, Basic256Sha256URI, Aes128Sha256RsaOaepURI,
                                        Aes256Sha256RsaPssURI};

// The URI must match exactly. A lower-case name or a trailing blank gives the sizes of None, {1,
// 1, 0, 0}, and no error.
TEST(UapolicyPolicy, SymmetricSizesByUri) {
    struct Case {
        // Owns its text because one case is joined at run time; a string_view would be left
        // pointing at a destroyed temporary.
        std::string uri;
        Sizes sizes;
    };
    const Case cases[] = {
        {std::string(NoneURI), {1, 1, 0, 0}},
        {"", {1, 1, 0, 0}},
        {"http://opcfoundation.org/UA/SecurityPolicy#basic256sha256", {1, 1, 0, 0}},
        {std::string(Basic256URI) + " ", {1, 1, 0, 0}},
        {std::string(Basic128Rsa15URI), {16, 16, 20, 20}},
        {std::string(Basic256URI), {16, 16, 20, 20}},
        {std::string(Basic256Sha256URI), {16, 16, 32, 32}},
        {std::string(Aes128Sha256RsaOaepURI), {16, 16, 32, 32}},
        {std::string(Aes256Sha256RsaPssURI), {16, 16, 32, 32}},
    };
    // The same two nonces serve every case, so a difference in sizes can come from the URI alone.
    Bytes local = RandomTestBytes(32, 1), remote = RandomTestBytes(32, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE("uri \"" + c.uri + "\"");
        auto a = NewSymmetric(c.uri, local, remote);
        ASSERT_TRUE(a) << a.error().Message();
        // The first star unwraps the result and the second the pointer it holds, which is valid
        // only after the ASSERT above.
        ExpectSizes(**a, c.sizes);
    }
}

// For each line "hash S E serverNonce clientNonce data" prints the server's keys B
// (secret = client nonce, seed = server nonce) and the client's keys A (secret = server
// nonce, seed = client nonce), each as signing key, encrypting key and IV, then the HMAC
// of the data under B's and A's signing key.
constexpr const char* PythonKeys = R"(
import hashlib, hmac, sys
def p_hash(h, secret, seed, n):
    out, a = b'', hmac.new(secret, seed, h).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, h).digest()
        a = hmac.new(secret, a, h).digest()
    return out[:n]
for line in sys.stdin:
    name, s, e, server, client, data = line.split()
    h, s, e = getattr(hashlib, name), int(s), int(e)
    server, client, data = bytes.fromhex(server), bytes.fromhex(client), bytes.fromhex(data)
    out = []
    for secret, seed in ((client, server), (server, client)):
        k = p_hash(h, secret, seed, s + e + 16)
        out += [k[:s], k[s:s+e], k[s+e:]]
    out += [hmac.new(out[0], data, h).digest(), hmac.new(out[3], data, h).digest()]
    print(' '.join(x.hex() for x in out))
)";

// One Python run derives the keys for all five policies, and openssl then repeats the AES step
// with those keys. Neither oracle shares code with the class under test.
TEST(UapolicyPolicy, SymmetricKeysMatchPythonAndOpenssl) {
    struct Case {
        std::string_view uri;
        const char* hash;
        // Key lengths in bytes, which the script calls S and E. They need not be equal: Basic256
        // signs with 24 bytes and encrypts with 32, so with the 16-byte IV it draws 24 + 32 + 16 =
        // 72 bytes, which takes four rounds of 20-byte SHA-1 output.
        size_t signingKey, encryptingKey;
    };
    const Case cases[] = {
        {Basic128Rsa15URI, "sha1", 16, 16},        {Basic256URI, "sha1", 24, 32},
        {Basic256Sha256URI, "sha256", 32, 32},     {Aes128Sha256RsaOaepURI, "sha256", 32, 16},
        {Aes256Sha256RsaPssURI, "sha256", 32, 32},
    };
    // The signed data is 90 bytes long, no multiple of the 16-byte AES block, since an HMAC takes
    // input of any length.
    Bytes server = RandomTestBytes(32, 10), client = RandomTestBytes(32, 11), data = RandomTestBytes(90, 12);
    // One input line is written for each case. The script answers line by line in the same order,
    // so the second loop must walk the cases as this one does.
    std::ostringstream in;
    for (const auto& c : cases)
        in << c.hash << " " << c.signingKey << " " << c.encryptingKey << " " << ToHex(server) << " " << ToHex(client)
           << " " << ToHex(data) << "\n";
    std::istringstream out(RunOk({"python3", "-c", PythonKeys}, in.str()));
    TempDir dir;
    // 48 bytes are exactly three AES blocks. Openssl runs with -nopad and would refuse a partial
    // block.
    Bytes plain = RandomTestBytes(48, 13);
    WriteFile(dir / "plain.bin", plain);
    // Encrypts plain.bin with a key and IV given in hex. The key length picks the cipher: 16 bytes
    // give aes-128-cbc and 32 give aes-256-cbc. Each call overwrites ct.bin, so the bytes are read
    // back before returning.
    auto opensslEnc = [&](size_t keyLen, const std::string& key, const std::string& iv) {
        RunOk({"openssl", "enc", "-e", "-aes-" + std::to_string(keyLen * 8) + "-cbc", "-nopad", "-K", key, "-iv", iv,
               "-in", (dir / "plain.bin").string(), "-out", (dir / "ct.bin").string()});
        return ReadFile(dir / "ct.bin");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri));
        std::string bSig, bEnc, bIv, aSig, aEnc, aIv, macB, macA;
        // The eight fields are read in the order the script prints them, the server's keys first.
        // A short line stops the test here, because every later case would otherwise read the
        // fields of another policy.
        ASSERT_TRUE(out >> bSig >> bEnc >> bIv >> aSig >> aEnc >> aIv >> macB >> macA);
        // Built from the server's side: its own nonce comes first and the peer's second.
        // Exchanging them would exchange the key sets B and A.
        auto alg = NewSymmetric(c.uri, server, client);
        ASSERT_TRUE(alg);
        Algorithm& a = **alg;
        // The server signs with the client-nonce-secret keys B and checks the client's
        // chunks with keys A.
        auto sig = a.LocalSign(data);
        ASSERT_TRUE(sig);
        EXPECT_EQ(ToHex(*sig), macB);
        // RemoteVerify returns an error value that is false when there is no error, so
        // EXPECT_FALSE means the signature was accepted.
        EXPECT_FALSE(a.RemoteVerify(data, FromHex(macA)));
        // macB is a correct HMAC of the same data, but under the server's own signing key. Its
        // refusal shows that the two directions do not share a key.
        EXPECT_EQ(a.RemoteVerify(data, FromHex(macB)).Message(), "signature validation failed");
        // It encrypts with B's key and IV and decrypts with A's.
        auto ct = a.RemoteEncrypt(plain);
        ASSERT_TRUE(ct);
        EXPECT_EQ(ToHex(*ct), ToHex(opensslEnc(c.encryptingKey, bEnc, bIv)));
        // The input is openssl's ciphertext and not our own, so a mistake made alike in encrypting
        // and decrypting cannot cancel itself out.
        auto back = a.LocalDecrypt(opensslEnc(c.encryptingKey, aEnc, aIv));
        ASSERT_TRUE(back);
        EXPECT_EQ(ToHex(*back), ToHex(plain));
    }
}

// Checks the two ends against each other and not against an outside tool. Each end passes its own
// nonce first, and what one signs or encrypts the other must accept or decrypt.
TEST(UapolicyPolicy, SwappedNoncesGiveThePeersAlgorithm) {
    struct Nonces {
        const char* name;
        size_t server, client;
    };
    // With an empty server nonce the keys A are derived from an empty secret and the keys B from
    // an empty seed, and both ends must still agree.
    const Nonces lengths[] = {{"32 and 32", 32, 32}, {"16 and 16", 16, 16}, {"empty and 32", 0, 32}};
    // Counts up over the whole test, so no two draws of random bytes use the same seed.
    uint32_t seed = 20;
    for (auto uri : SecuredURIs) {
        for (const auto& n : lengths) {
            SCOPED_TRACE(std::string(uri) + ", nonces " + n.name);
            Bytes sn = RandomTestBytes(n.server, seed++), cn = RandomTestBytes(n.client, seed++);
            auto server = NewSymmetric(uri, sn, cn);
            auto client = NewSymmetric(uri, cn, sn);
            ASSERT_TRUE(server && client);
            // The signed data may have any length, here 77 bytes, but the block to encrypt must
            // fill whole AES blocks: 64 bytes are four of them.
            Bytes data = RandomTestBytes(77, seed++), block = RandomTestBytes(64, seed++);
            // Runs the same checks from server to client and then from client to server. The pairs
            // hold plain pointers; server and client above keep ownership and outlive the loop.
            for (auto [from, to] : {std::pair{server->get(), client->get()}, std::pair{client->get(), server->get()}}) {
                auto sig = from->LocalSign(data);
                ASSERT_TRUE(sig);
                EXPECT_FALSE(to->RemoteVerify(data, *sig));
                Bytes bad = *sig;
                // Flips the lowest bit of the last byte, which a comparison that stops before the
                // end of the signature would miss.
                bad.back() ^= 1;
                EXPECT_EQ(to->RemoteVerify(data, bad).Message(), "signature validation failed");
                // Its own signature is not what it expects from the peer.
                EXPECT_TRUE(from->RemoteVerify(data, *sig));
                auto ct = from->RemoteEncrypt(block);
                ASSERT_TRUE(ct);
                // Without this, an algorithm that passes data through unchanged would satisfy the
                // round trip below.
                EXPECT_NE(*ct, block);
                auto back = to->LocalDecrypt(*ct);
                ASSERT_TRUE(back);
                EXPECT_EQ(*back, block);
            }
        }
    }
}

TEST(UapolicyPolicy, AsymmetricKeyBoundsAndSizes) {
    // These are the nonzero key sizes used in the table below.
    testing::PrepareKeys({1024, 2047, 2048, 4096});
    struct Case {
        const char* name;
        std::string_view uri;
        // localBits picks the private key of this end and remoteBits the public key of the peer.
        int localBits, remoteBits;  // 0: no key
        Sizes sizes;
        // When an error is expected, sizes is not read and stays {}.
        const char* error;  // nullptr: accepted with `sizes`
    };
    // The plaintext size is the peer's key size less the padding: 256 - 11 = 245 for PKCS#1 v1.5,
    // 256 - 42 = 214 for OAEP with SHA-1 and 256 - 130 = 126 for Aes256_Sha256_RsaPss, which with
    // a 4096-bit peer key becomes 512 - 130 = 382. The signature lengths are the plain key sizes
    // of the two ends.
    const Case cases[] = {
        // 256 bytes is the upper bound of the first two policies and the lower of the rest.
        {"basic128rsa15 2048", Basic128Rsa15URI, 2048, 2048, {256, 245, 256, 256}, nullptr},
        {"basic256 2048", Basic256URI, 2048, 2048, {256, 214, 256, 256}, nullptr},
        {"basic256sha256 2048", Basic256Sha256URI, 2048, 2048, {256, 214, 256, 256}, nullptr},
        {"aes128 2048", Aes128Sha256RsaOaepURI, 2048, 2048, {256, 214, 256, 256}, nullptr},
        {"aes256 2048", Aes256Sha256RsaPssURI, 2048, 2048, {256, 126, 256, 256}, nullptr},
        {"basic128rsa15 1024", Basic128Rsa15URI, 1024, 1024, {128, 117, 128, 128}, nullptr},
        {"own 4096 peer 2048", Basic256Sha256URI, 4096, 2048, {256, 214, 512, 256}, nullptr},
        {"own 2048 peer 4096", Aes256Sha256RsaPssURI, 2048, 4096, {512, 382, 256, 512}, nullptr},
        // A 2047-bit modulus counts 256 bytes.
        {"2047 bits", Basic256Sha256URI, 2047, 2047, {256, 214, 256, 256}, nullptr},
        {"basic256 peer 4096", Basic256URI, 2048, 4096, {}, "Remote key size should be 128-256 bytes, got 512 bytes"},
        {"basic256sha256 own 1024", Basic256Sha256URI, 1024, 2048, {},
         "Hash key size should be 256-512 bytes, got 128 bytes"},
        {"both bad, own reported", Aes128Sha256RsaOaepURI, 1024, 1024, {},
         "Hash key size should be 256-512 bytes, got 128 bytes"},
        {"basic128rsa15 own 4096", Basic128Rsa15URI, 4096, 2048, {},
         "Hash key size should be 128-256 bytes, got 512 bytes"},
        {"no peer key", Basic256URI, 2048, 0, {}, "Remote key size should be 128-256 bytes, got 0 bytes"},
        // The None URI and unknown texts give None without looking at the keys.
        {"none uri", NoneURI, 1024, 4096, {1, 1, 0, 0}, nullptr},
        {"none uri, no keys", NoneURI, 0, 0, {1, 1, 0, 0}, nullptr},
        {"unknown uri", "http://opcfoundation.org/UA/SecurityPolicy#Basic512", 0, 0, {1, 1, 0, 0}, nullptr},
    };
    // Zero bits give a default-constructed key, which the policy reports as 0 bytes long.
    auto keyOf = [](int bits, bool priv) { return bits == 0 ? RsaKey() : priv ? Key(bits).Private : Key(bits).Public; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = NewAsymmetric(c.uri, keyOf(c.localBits, true), keyOf(c.remoteBits, false));
        if (c.error) {
            // Must come before error() is read, as the result holds an error only when it holds no
            // algorithm.
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().Message(), c.error);
        } else {
            ASSERT_TRUE(a) << a.error().Message();
            ExpectSizes(**a, c.sizes);
        }
    }
}

// Each policy's asymmetric algorithm signs with the server's key in the policy's scheme and
// encrypts for the peer's key in the policy's padding, as openssl reads them.
TEST(UapolicyPolicy, AsymmetricWiringMatchesOpenssl) {
    // Two different key pairs of the same size. With a single pair, a mix-up of the own key and
    // the peer's would pass every check below.
    const TestKey& serverKey = Key(2048);
    const TestKey& clientKey = OtherKey(2048);
    // Signature and encryption have separate options because their hashes can differ:
    // Basic256Sha256 signs with SHA-256 but pads its ciphertext with OAEP over SHA-1. md is the
    // hash of the signature alone.
    struct Case {
        std::string_view uri;
        std::vector<std::string> encryption;  // pkeyutl options
        std::vector<std::string> signature;
        const char* md;
    };
    const std::vector<std::string> pkcs1 = {"-pkeyopt", "rsa_padding_mode:pkcs1"};
    const std::vector<std::string> oaep1 = {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
                                            "-pkeyopt", "rsa_mgf1_md:sha1"};
    const std::vector<std::string> oaep256 = {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                                              "-pkeyopt", "rsa_mgf1_md:sha256"};
    // A salt of 32 bytes is as long as the SHA-256 digest. Openssl is told the length, so a
    // signature with any other salt fails to verify.
    const std::vector<std::string> pss = {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_mgf1_md:sha256",
                                          "-pkeyopt", "rsa_pss_saltlen:32"};
    const Case cases[] = {
        {Basic128Rsa15URI, pkcs1, pkcs1, "sha1"},        {Basic256URI, oaep1, pkcs1, "sha1"},
        {Basic256Sha256URI, oaep1, pkcs1, "sha256"},     {Aes128Sha256RsaOaepURI, oaep1, pkcs1, "sha256"},
        {Aes256Sha256RsaPssURI, oaep256, pss, "sha256"},
    };
    TempDir dir;
    Bytes data = RandomTestBytes(300, 30);
    WriteFile(dir / "data.bin", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri));
        // The peer's private key is passed where its public key goes: only the public part
        // may be used.
        auto server = NewAsymmetric(c.uri, serverKey.Private, clientKey.Private);
        auto client = NewAsymmetric(c.uri, clientKey.Private, serverKey.Public);
        ASSERT_TRUE(server && client);

        auto sig = (*server)->LocalSign(data);
        ASSERT_TRUE(sig);
        WriteFile(dir / "sig.bin", *sig);
        // Here pkeyutl verifies a digest and not the message, so openssl hashes the data first.
        // LocalSign gets the data itself and does its own hashing.
        RunOk({"openssl", "dgst", std::string("-") + c.md, "-binary", "-out", (dir / "digest.bin").string(),
               (dir / "data.bin").string()});
        std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                           serverKey.PublicPEM.string(), "-in", (dir / "digest.bin").string(),
                                           "-sigfile", (dir / "sig.bin").string(), "-pkeyopt",
                                           std::string("digest:") + c.md};
        verify.insert(verify.end(), c.signature.begin(), c.signature.end());
        RunOk(verify);
        EXPECT_FALSE((*client)->RemoteVerify(data, *sig));
        Bytes bad = *sig;
        bad[5] ^= 0x10;
        // A true value is an error here: the signature with one flipped bit must be refused.
        EXPECT_TRUE((*client)->RemoteVerify(data, bad));

        // The largest plaintext that fits one block: 245, 214 or 126 bytes, depending on the
        // policy. The ciphertext must then be exactly one block of 256 bytes, which pkeyutl can
        // decrypt in a single run.
        Bytes block = RandomTestBytes((*server)->PlaintextBlockSize(), 31);
        auto ct = (*server)->RemoteEncrypt(block);
        ASSERT_TRUE(ct);
        ASSERT_EQ(ct->size(), (*server)->BlockSize());
        WriteFile(dir / "ct.bin", *ct);
        std::vector<std::string> decrypt = {"openssl", "pkeyutl", "-decrypt", "-inkey", clientKey.PrivatePEM.string(),
                                            "-in", (dir / "ct.bin").string(), "-out", (dir / "pt.bin").string()};
        decrypt.insert(decrypt.end(), c.encryption.begin(), c.encryption.end());
        RunOk(decrypt);
        EXPECT_EQ(ToHex(ReadFile(dir / "pt.bin")), ToHex(block));

        // The opposite direction: the client encrypts under the server's public key and the server
        // decrypts with its own private key. Both keys have 2048 bits, so the block sized for the
        // client's key also fits the server's.
        auto back = (*server)->LocalDecrypt(*(*client)->RemoteEncrypt(block));
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(*back, block);
    }
}

TEST(UapolicyPolicy, NonceLengths) {
    struct Case {
        std::string_view uri;
        // Expected length in bytes of the secure channel nonce. Only the full Basic128Rsa15 URI
        // gives 16; the short name "Basic128Rsa15" is an unknown text and gets 32 like the empty
        // one.
        size_t channel;
    };
    const Case cases[] = {
        {NoneURI, 32},          {Basic128Rsa15URI, 16},       {Basic256URI, 32},
        {Basic256Sha256URI, 32}, {Aes128Sha256RsaOaepURI, 32}, {Aes256Sha256RsaPssURI, 32},
        {"", 32},               {"Basic128Rsa15", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("uri \"" + std::string(c.uri) + "\"");
        // Two draws under the same URI must differ. Even at 16 bytes a chance match is too
        // unlikely to upset the test.
        auto ch1 = GenerateSecureChannelNonce(c.uri), ch2 = GenerateSecureChannelNonce(c.uri);
        ASSERT_TRUE(ch1 && ch2);
        EXPECT_EQ(ch1->size(), c.channel);
        EXPECT_NE(*ch1, *ch2);
        // Session nonces stay 32 bytes under every policy.
        auto s1 = GenerateNonce(c.uri), s2 = GenerateNonce(c.uri);
        ASSERT_TRUE(s1 && s2);
        EXPECT_EQ(s1->size(), 32u);
        EXPECT_NE(*s1, *s2);
    }
}

TEST(UapolicyPolicy, UriTests) {
    struct Case {
        const char* name;
        opc::ByteString uri;
        // The two answers are independent: an absent URI counts as None but is not known, the None
        // URI is both, and an empty URI is neither.
        bool none, known;
        std::string shortName;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true, false, "<nil>"},
        {"empty", BS(""), false, false, ""},
        {"none", BS(NoneURI), true, true, "None"},
        {"none with a trailing blank", BS(std::string(NoneURI) + " "), false, false, std::string(NoneURI) + " "},
        {"none in other case", BS("http://opcfoundation.org/UA/SecurityPolicy#none"), false, false,
         "http://opcfoundation.org/UA/SecurityPolicy#none"},
        {"basic128rsa15", BS(Basic128Rsa15URI), false, true, "Basic128Rsa15"},
        {"aes128", BS(Aes128Sha256RsaOaepURI), false, true, "Aes128_Sha256_RsaOaep"},
        {"aes256", BS(Aes256Sha256RsaPssURI), false, true, "Aes256_Sha256_RsaPss"},
        {"unprintable", BS("a\x01\xff"), false, false, "a??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsNone(c.uri), c.none);
        // IsKnown takes plain text and cannot express an absent value, so that case is passed as
        // an empty string. IsNone and Name get the optional value itself.
        std::string text = c.uri ? std::string(c.uri->begin(), c.uri->end()) : std::string();
        EXPECT_EQ(IsKnown(text), c.known);
        EXPECT_EQ(Name(c.uri), c.shortName);
    }
}

// The thumbprint is the SHA-1 digest of the whole DER encoding, the same value openssl prints as
// the certificate's fingerprint.
TEST(UapolicyPolicy, ThumbprintMatchesOpensslFingerprint) {
    const TestKey& key = Key(1024);
    TempDir dir;
    // Makes a self-signed certificate in DER form, as the digest is taken over the file's bytes
    // and a PEM file would give another value.
    RunOk({"openssl", "req", "-x509", "-new", "-key", key.PrivatePEM.string(), "-subj", "/CN=velmora test", "-days",
           "1", "-outform", "DER", "-out", (dir / "cert.der").string()});
    std::string fp = RunOk({"openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout",
                            "-fingerprint", "-sha1"});
    // "SHA1 Fingerprint=AB:CD:..."
    std::string hex;
    // Starts after the '=' because the label "SHA1 Fingerprint" itself contains hex digits, such
    // as the A and the 1. Colons and the line end are dropped and letters made lower case to match
    // ToHex.
    for (char ch : fp.substr(fp.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    auto tp = Thumbprint(ReadFile(dir / "cert.der"));
    ASSERT_TRUE(tp);
    EXPECT_EQ(tp->size(), 20u);
    EXPECT_EQ(ToHex(*tp), hex);
}

}  // namespace
}  // namespace velmora::uapolicy
