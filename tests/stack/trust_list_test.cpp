// The client certificate check: certificates made here with OpenSSL, one trait wrong at a
// time, against a trust list in a temporary folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "stack/pki/peer_certificate.h"
#include "stack/pki/trust_list.h"
#include "stack/self_signed.h"
#include "stack/uapolicy/name.h"
#include "stack/uapolicy_tools.h"
#include "types/status_code/status_codes.h"

namespace velmora::pki {
namespace {

namespace fs = std::filesystem;
using uapolicy::testing::TempDir;
using Der = std::vector<uint8_t>;
using namespace std::chrono_literals;

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Returns one RSA key per size, made on first use and kept for the rest of the process, because
// generating keys is slow. A failed generation leaves the entry null, so the next call tries
// again. The map has no lock and is meant for a single test thread.
KeyPtr Key(int bits) {
    static std::map<int, KeyPtr> made;
    auto& k = made[bits];
    if (!k) k = KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)), EVP_PKEY_free);
    return k;
}

using Traits = uapolicy::testing::CertTraits;
using Issued = uapolicy::testing::IssuedCert;

// Signed by `issuer`, or by itself without one. Keys of one size are shared, so a CA and
// its issues get keys of their own sizes only where the test asks.
Issued Make(const Traits& s, const Issued* issuer = nullptr, KeyPtr key = nullptr) {
    // A key passed in wins over the Bits trait, which is then not used to choose a key.
    return uapolicy::testing::MakeCert(s, key ? key : Key(s.Bits), issuer);
}

// Creates the folders itself, so a certificate can be put in place before a Validator exists. The
// stream is a temporary that closes at the end of its statement, so the file is complete when the
// next check reads it.
void Put(const fs::path& dir, const std::string& name, const Der& der) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), long(der.size()));
}

// No error counts as Good. An error that carries no status code becomes BadUnexpectedError, which
// no test here expects, so it shows up as a failure instead of passing for another code.
status_code::StatusCode StatusOf(const velmora::Error& e) {
    return e ? status_code::FromError(e).value_or(status_code::BadUnexpectedError) : status_code::Good;
}

// The name, so that a failure reads as the two codes' names.
std::string Hex(status_code::StatusCode c) { return std::string(c.Name()); }

// This is the URI of a security policy, not a digest. It is the default for the tests; the rows
// with a short key or a SHA-1 signature also use older policies that allow them.
constexpr std::string_view Sha256 = uapolicy::Basic256Sha256URI;

// Each row is a certificate, the place of its files and the one status it must give. Rows in pairs
// show what a setting changes: the same 1024-bit key is refused under Basic256Sha256 and accepted
// under Basic128Rsa15.
TEST(TrustList, EachFlawOfAClientCertificateIsRefusedWithItsStatus) {
    using namespace status_code;
    // The CA gets a 3072-bit key because keys are shared by size. With the leaf's size it would
    // have the leaf's own key, and a signature checked against the wrong certificate would still
    // verify.
    const Issued ca = Make({.Name = "ca", .CA = true}, nullptr, Key(3072));
    // Its validity ended a day ago while the certificate it issues is still valid, so the status
    // has to name the issuer's time and not the certificate's.
    const Issued expiredCa = Make({.Name = "old ca", .From = -48h, .To = -24h, .CA = true}, nullptr, Key(3072));
    // Made without the CA trait, so a certificate signed by it has a correct signature but an
    // issuer that may not issue.
    const Issued leafNoCa = Make({.Name = "not a ca"});
    struct Case {
        const char* Name;
        Issued Cert;
        std::string_view Policy;
        // Where the certificate itself and its issuer sit: "trusted", "issuers" or "".
        const char* Own;
        // The issuer to write to disk, not the one that signed. The "issuer unknown" row has a
        // certificate signed by the CA but null here, so the chain cannot be completed.
        const Issued* Issuer;
        const char* IssuerIn;
        // Waives the question of trust and nothing else: with it set, the "expired" row still
        // gives BadCertificateTimeInvalid and the "issuer unknown" row
        // BadCertificateChainIncomplete.
        bool AcceptAll;
        StatusCode Want;
    } cases[] = {
        {"valid self-signed, trusted", Make({}), Sha256, "trusted", nullptr, "", false, Good},
        {"expired", Make({.From = -48h, .To = -1h}), Sha256, "trusted", nullptr, "", false, BadCertificateTimeInvalid},
        {"not yet valid", Make({.From = 1h, .To = 48h}), Sha256, "trusted", nullptr, "", false,
         BadCertificateTimeInvalid},
        {"expired, accept-all", Make({.From = -48h, .To = -1h}), Sha256, "", nullptr, "", true,
         BadCertificateTimeInvalid},
        {"bad signature", Make({.BreakSignature = true}), Sha256, "trusted", nullptr, "", false, BadCertificateInvalid},
        {"1024-bit key under Basic256Sha256", Make({.Bits = 1024}), Sha256, "trusted", nullptr, "", false,
         BadCertificatePolicyCheckFailed},
        {"1024-bit key under Basic128Rsa15", Make({.Bits = 1024}), uapolicy::Basic128Rsa15URI, "trusted", nullptr, "",
         false, Good},
        {"SHA-1 signature under Basic256Sha256", Make({.Digest = EVP_sha1}), Sha256, "trusted", nullptr, "", false,
         BadCertificatePolicyCheckFailed},
        {"SHA-1 signature under Basic256", Make({.Digest = EVP_sha1}), uapolicy::Basic256URI, "trusted", nullptr, "",
         false, Good},
        {"no digitalSignature", Make({.KeyUsage = "critical,keyEncipherment,dataEncipherment"}), Sha256, "trusted",
         nullptr, "", false, BadCertificateUseNotAllowed},
        {"server use only", Make({.ExtendedKeyUsage = "serverAuth"}), Sha256, "trusted", nullptr, "", false,
         BadCertificateUseNotAllowed},
        {"untrusted", Make({}), Sha256, "", nullptr, "", false, BadCertificateUntrusted},
        {"untrusted, accept-all", Make({}), Sha256, "", nullptr, "", true, Good},
        {"issued by a trusted CA", Make({.Name = "issued"}, &ca), Sha256, "", &ca, "trusted", false, Good},
        {"issued by a CA of issuers/ alone", Make({.Name = "issued"}, &ca), Sha256, "", &ca, "issuers", false,
         BadCertificateUntrusted},
        {"issued by a CA of issuers/, itself trusted", Make({.Name = "issued"}, &ca), Sha256, "trusted", &ca,
         "issuers", false, Good},
        {"issued by a CA of issuers/, accept-all", Make({.Name = "issued"}, &ca), Sha256, "", &ca, "issuers", true,
         Good},
        {"issuer unknown", Make({.Name = "issued"}, &ca), Sha256, "trusted", nullptr, "", true,
         BadCertificateChainIncomplete},
        {"issuer expired", Make({.Name = "issued"}, &expiredCa), Sha256, "", &expiredCa, "trusted", false,
         BadCertificateIssuerTimeInvalid},
        {"issuer no CA", Make({.Name = "issued"}, &leafNoCa), Sha256, "", &leafNoCa, "trusted", false,
         BadCertificateIssuerUseNotAllowed},
    };
    for (const Case& c : cases) {
        // A new folder per row, so that a trusted file or a rejected copy from one row cannot
        // decide the next.
        TempDir dir;
        // Tests the first character: an empty string means that the certificate is not stored
        // anywhere.
        if (*c.Own) Put(dir.Path() / c.Own / "certs", "own.der", c.Cert.Bytes);
        if (c.Issuer) Put(dir.Path() / c.IssuerIn / "certs", "ca.der", c.Issuer->Bytes);
        // Built after the files are in place, though the check does not depend on that order: the
        // next test moves files under a living Validator.
        Validator v({.Root = dir.Path().string(), .AcceptAll = c.AcceptAll});
        const velmora::Error e = v.Validate(c.Cert.Bytes, c.Policy);
        EXPECT_EQ(Hex(StatusOf(e)), Hex(c.Want)) << c.Name << ": " << e.Message();
        // Only an untrusted certificate is kept for an operator to trust.
        const bool kept = fs::exists(dir.Path() / "rejected" / "certs" / (ThumbprintHex(c.Cert.Bytes) + ".der"));
        // Checked in both directions. An expired certificate leaves no copy, and neither does an
        // untrusted one that accept-all lets through.
        EXPECT_EQ(kept, c.Want == BadCertificateUntrusted) << c.Name;
    }
}

// Follows one certificate through the folders with the same Validator throughout: refused and
// copied, moved to trusted and accepted, removed and refused again.
TEST(TrustList, ARejectedCertificateIsTrustedOnceMovedToTrusted) {
    TempDir dir;
    Validator v({.Root = dir.Path().string()});
    const Issued cert = Make({});
    EXPECT_EQ(StatusOf(v.Validate(cert.Bytes, Sha256)), status_code::BadCertificateUntrusted);
    // The test has created none of these folders, so they must come from the Validator.
    for (const char* sub : {"trusted/certs", "issuers/certs", "rejected/certs", "trusted/crl", "issuers/crl"})
        EXPECT_TRUE(fs::is_directory(dir.Path() / sub)) << sub;
    const fs::path rejected = dir.Path() / "rejected" / "certs" / (ThumbprintHex(cert.Bytes) + ".der");
    ASSERT_TRUE(fs::exists(rejected));
    std::ifstream in(rejected, std::ios::binary);
    // The copy must hold the very bytes that were sent, since the operator's move turns this file
    // into the trusted one.
    EXPECT_EQ(Der(std::istreambuf_iterator<char>(in), {}), cert.Bytes);
    // The operator's move is seen on the next check, without a restart.
    fs::rename(rejected, dir.Path() / "trusted" / "certs" / rejected.filename());
    EXPECT_EQ(StatusOf(v.Validate(cert.Bytes, Sha256)), status_code::Good);
    // And taking it away again withdraws the trust.
    fs::remove(dir.Path() / "trusted" / "certs" / rejected.filename());
    EXPECT_EQ(StatusOf(v.Validate(cert.Bytes, Sha256)), status_code::BadCertificateUntrusted);
}

// The folder is filled by whoever connects, so its size must depend neither on how often a
// certificate is sent nor on how many different ones are.
TEST(TrustList, RejectedCopiesAreOnePerCertificateAndBounded) {
    TempDir dir;
    Validator v({.Root = dir.Path().string(), .MaxRejected = 3});
    const Issued again = Make({.Name = "again"});
    // The file is named by the certificate's thumbprint, so four refusals of the same bytes end in
    // one file.
    for (int i = 0; i < 4; ++i) (void)v.Validate(again.Bytes, Sha256);
    const fs::path rejected = dir.Path() / "rejected" / "certs";
    // Reads the folder anew on each call, so it can be used before and after the flood.
    auto count = [&] { return std::distance(fs::directory_iterator(rejected), fs::directory_iterator()); };
    EXPECT_EQ(count(), 1);
    Issued last;
    for (int i = 0; i < 6; ++i) {
        // The certificates share one key but differ in name, which gives each its own bytes and
        // its own thumbprint.
        last = Make({.Name = "flood " + std::to_string(i)});
        EXPECT_EQ(StatusOf(v.Validate(last.Bytes, Sha256)), status_code::BadCertificateUntrusted);
    }
    // Seven different certificates were refused, "again" and six of the flood, and the limit of 3
    // holds. The newest must be among those left; which of the older ones stay is not checked.
    EXPECT_EQ(count(), 3);
    EXPECT_TRUE(fs::exists(rejected / (ThumbprintHex(last.Bytes) + ".der")));
}

TEST(TrustList, SentBytesAreACertificateAndItsCAsOrInvalid) {
    const Issued cert = Make({});
    Der trailing = cert.Bytes;
    trailing.push_back(0);
    // One byte short, so the length stated at the start of the encoding runs past the end of the
    // data.
    Der cut(cert.Bytes.begin(), cert.Bytes.end() - 1);
    // Accept-all is used on purpose: trust is out of the question there, so the refusal can come
    // only from the bytes. The untouched certificate passes below as the counterpart.
    for (const Der& d : {Der{}, Der{0x30, 0x03, 1, 2, 3}, trailing, cut})
        EXPECT_EQ(StatusOf(NewAcceptAll()->Validate(d, Sha256)), status_code::BadCertificateInvalid) << d.size();
    EXPECT_EQ(StatusOf(NewAcceptAll()->Validate(cert.Bytes, Sha256)), status_code::Good);

    // A CA sent behind the certificate completes the chain, but trusts nothing by itself;
    // the rejected copy is the certificate alone.
    const Issued ca = Make({.Name = "sent ca", .CA = true}, nullptr, Key(3072));
    const Issued issued = Make({.Name = "sent issued"}, &ca);
    Der chain = issued.Bytes;
    // A chain is sent as the plain encodings one after the other, the certificate first and its CA
    // behind it.
    chain.insert(chain.end(), ca.Bytes.begin(), ca.Bytes.end());
    // The same certificate gives two results under accept-all: alone it lacks its issuer, and with
    // the CA's bytes behind it the chain is complete.
    EXPECT_EQ(StatusOf(NewAcceptAll()->Validate(issued.Bytes, Sha256)), status_code::BadCertificateChainIncomplete);
    EXPECT_EQ(StatusOf(NewAcceptAll()->Validate(chain, Sha256)), status_code::Good);
    TempDir dir;
    Validator v({.Root = dir.Path().string()});
    // Without accept-all the chain is complete but neither certificate is in the trusted folder,
    // so the status is untrusted and not incomplete.
    EXPECT_EQ(StatusOf(v.Validate(chain, Sha256)), status_code::BadCertificateUntrusted);
    // The name is built from the issued certificate's bytes alone; a thumbprint over the whole
    // chain would give another file name.
    EXPECT_TRUE(fs::exists(dir.Path() / "rejected" / "certs" / (ThumbprintHex(issued.Bytes) + ".der")));
    Put(dir.Path() / "trusted" / "certs", "ca.der", ca.Bytes);
    // Trusting the CA is enough; the issued certificate itself was never put into the trusted
    // folder.
    EXPECT_EQ(StatusOf(v.Validate(chain, Sha256)), status_code::Good);
}

// What the channel, the trust list and the session signatures read of a certificate as
// it came: the leaf whatever follows it, the chain only when nothing else follows, the
// key only when it is RSA.
TEST(TrustList, APeerCertificateReadsAsItsBytesDo) {
    const Issued cert = Make({});
    const Issued ca = Make({.Name = "parsed ca", .CA = true}, nullptr, Key(3072));
    const Issued issued = Make({.Name = "parsed issued"}, &ca);
    Der chain = issued.Bytes;
    chain.insert(chain.end(), ca.Bytes.begin(), ca.Bytes.end());
    Der trailing = cert.Bytes;
    trailing.push_back(0);
    const Der cut(cert.Bytes.begin(), cert.Bytes.end() - 1);
    // An elliptic curve key, to show that the certificate still reads as leaf and chain while the
    // key reads as absent, with 0 bits.
    const KeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    const Issued ecCert = Make({.Name = "ec"}, nullptr, ec);
    struct Case {
        const char* Name;
        Der Bytes;
        // Not owned here: it points into the certificates made above, which live until the end of
        // the test.
        X509* Leaf;  // null: none
        // True only when the bytes are one certificate and nothing more; a single stray byte makes
        // it false.
        bool Single;
        // Counts the leaf too, so a certificate with its CA gives 2. With a stray byte it drops to
        // 0 although the leaf is still readable.
        size_t Chain;
        int KeyBits;  // 0: no RSA key
    } cases[] = {
        {"one certificate", cert.Bytes, cert.Cert.get(), true, 1, 2048},
        {"a certificate and its CA", chain, issued.Cert.get(), false, 2, 2048},
        {"a certificate and a stray byte", trailing, cert.Cert.get(), false, 0, 2048},
        {"a cut certificate", cut, nullptr, false, 0, 0},
        {"nothing", Der{}, nullptr, false, 0, 0},
        {"an EC certificate", ecCert.Bytes, ecCert.Cert.get(), true, 1, 0},
    };
    for (const Case& c : cases) {
        // Gives back an object even for empty or cut input; unreadable bytes show as a null leaf,
        // an empty chain and a key of 0 bits.
        auto p = PeerCertificate::Parse(c.Bytes);
        // The bytes are kept as they came, including a stray byte or a CA behind the leaf.
        EXPECT_EQ(p->Der(), c.Bytes) << c.Name;
        // An ASSERT, because the comparison below uses the leaf.
        ASSERT_EQ(p->Leaf() != nullptr, c.Leaf != nullptr) << c.Name;
        if (c.Leaf) {
            EXPECT_EQ(X509_cmp(p->Leaf(), c.Leaf), 0) << c.Name;
        }
        EXPECT_EQ(p->Single(), c.Single) << c.Name;
        EXPECT_EQ(p->Chain().size(), c.Chain) << c.Name;
        EXPECT_EQ(p->PublicKey().Bits(), c.KeyBits) << c.Name;
    }
    // A certificate's key has no private part to strip: its public part is the key itself.
    auto p = PeerCertificate::Parse(cert.Bytes);
    auto pub = p->PublicKey().PublicPart();
    ASSERT_TRUE(pub);
    // The same key object, not an equal copy.
    EXPECT_EQ(pub->Get(), p->PublicKey().Get());
    // Compares public parts only, so the key from the certificate equals the full key pair it was
    // made with.
    EXPECT_EQ(EVP_PKEY_eq(pub->Get(), cert.Key.get()), 1);
    // A parsed form stands only for the bytes it came from.
    EXPECT_EQ(PeerCertificate::Reuse(p, cert.Bytes), p);
    // For other bytes the earlier form must not be returned: the new object has to carry the other
    // certificate's bytes and leaf.
    auto other = PeerCertificate::Reuse(p, issued.Bytes);
    EXPECT_NE(other, p);
    EXPECT_EQ(other->Der(), issued.Bytes);
    EXPECT_EQ(X509_cmp(other->Leaf(), issued.Cert.get()), 0);
    // Without an earlier form it simply parses, so a caller needs no check for a first use.
    EXPECT_EQ(PeerCertificate::Reuse(nullptr, cert.Bytes)->Der(), cert.Bytes);
}

}  // namespace
}  // namespace velmora::pki
