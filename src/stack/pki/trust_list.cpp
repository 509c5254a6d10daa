/*
 * Decides whether a peer's certificate is accepted, using folders of trusted and issuer
 * certificates under one root. Validate drives it: Load refreshes both folders through Rescan, the
 * chain is built upwards, then policy, trust, dates, usage and CA checks run in that order, and
 * the first failure sets the status through Refuse. An untrusted leaf is also written to the
 * rejected folder by KeepRejected. Parsed folders are cached under foldersMu_, while the chain is
 * checked on a snapshot outside that lock.
 */
#include "stack/pki/trust_list.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "stack/pki/peer_certificate.h"
#include "stack/uapolicy/policy.h"
#include "types/status_code/status_codes.h"

namespace velmora::pki {
namespace fs = std::filesystem;

namespace {

using X509Ref = std::shared_ptr<X509>;

// Longer chains than this are not built: no real deployment nests CAs this deep, and the
// bound keeps a folder of cross-signed CAs from costing more than a few verifications.
constexpr size_t MaxChainLength = 8;

// Clears OpenSSL's per-thread error queue on the way out, so that a failed check leaves nothing
// behind for the next OpenSSL user on this thread to misread.
velmora::Error Refuse(status_code::StatusCode code, const std::string& why) {
    ERR_clear_error();
    return velmora::Error::Wrap("certificate: " + why + ": ", code.ToError());
}

X509Ref Share(X509* x) { return X509Ref(x, X509_free); }

// Exactly one DER certificate: trailing bytes would let two parsers disagree on what the
// peer sent.
X509Ref ParseDer(std::span<const uint8_t> der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != der.data() + der.size()) {
        X509_free(x);
        x = nullptr;
    }
    ERR_clear_error();
    return x ? Share(x) : nullptr;
}

// Every certificate of a trust-list file: PEM blocks, or else one DER certificate.
std::vector<X509Ref> ParseFile(const std::vector<uint8_t>& bytes) {
    std::vector<X509Ref> out;
    static constexpr std::string_view pemStart = "-----BEGIN";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find(pemStart) != std::string_view::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                      BIO_free);
        // The reader gives null at the end or at a block it cannot parse; certificates read before
        // that are kept. The BIO reads bytes in place, so bytes must outlive it.
        while (bio) {
            X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!x) break;
            out.push_back(Share(x));
        }
    } else if (auto x = ParseDer(bytes)) {
        out.push_back(std::move(x));
    }
    ERR_clear_error();
    return out;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Same(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

bool SelfIssued(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

// Checks the signature alone, not names, dates or CA rights. X509_verify can also return a
// negative value on error, hence the comparison with 1. The key is borrowed from issuer and must
// not be freed.
bool SignedBy(X509* x, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool ok = key && X509_verify(x, key) == 1;
    ERR_clear_error();
    return ok;
}

// The digests a policy accepts in certificate signatures. The SHA-1 policies predate
// SHA-2 certificates being common, so they accept both.
bool DigestAllowed(uapolicy::Policy p, int mdNid) {
    const bool sha2 = mdNid == NID_sha256 || mdNid == NID_sha384 || mdNid == NID_sha512;
    switch (p) {
    case uapolicy::Policy::Basic128Rsa15:
    case uapolicy::Policy::Basic256: return sha2 || mdNid == NID_sha1;
    case uapolicy::Policy::None: return true;
    default: return sha2;
    }
}

}  // namespace

// Each byte gives two lower-case digits, high half first: 0x3f becomes 3 and f. A digest that
// cannot be computed gives an empty string, which KeepRejected takes as nothing to store.
std::string ThumbprintHex(std::span<const uint8_t> der) {
    auto t = uapolicy::Thumbprint(uapolicy::ByteView(der.data(), der.size()));
    if (!t) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : *t) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One call's view of both folders. It shares ownership of the certificates, so raw pointers to
// them stay valid even when another thread's Rescan drops their file meanwhile.
struct Validator::Loaded {
    std::vector<X509Ref> Trusted;
    std::vector<X509Ref> Issuers;
};

Validator::Validator(Settings s) : settings_(std::move(s)) {}
Validator::~Validator() = default;

velmora::Error Validator::Prepare() const {
    if (settings_.Root.empty()) return {};
    for (const char* sub : {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl", "rejected/certs"}) {
        std::error_code ec;
        fs::create_directories(fs::path(settings_.Root) / sub, ec);
        if (ec) return velmora::Error::Text("trust list: mkdir " + (fs::path(settings_.Root) / sub).string() + ": " +
                                            ec.message());
    }
    return {};
}

// Builds the new table beside the old one, so files deleted since the last scan simply drop out. A
// folder that cannot be opened leaves the table empty, and none of its certificates count. The
// caller must hold foldersMu_.
void Validator::Rescan(Folder& f, const fs::path& dir) {
    std::map<std::string, Folder::File> next;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;  // half-written copies and editor files
        Folder::File file;
        file.MTime = it->last_write_time(fe);
        file.Size = it->file_size(fe);
        if (fe) continue;
        auto old = f.Files.find(name);
        // Time and size together stand for the content: while both match, the earlier parse is
        // moved over and the file is not read again. The emptied old entry goes when the table is
        // replaced after the loop.
        if (old != f.Files.end() && old->second.MTime == file.MTime && old->second.Size == file.Size) {
            next.emplace(name, std::move(old->second));
            continue;
        }
        file.Certs = ParseFile(ReadAll(it->path()));
        next.emplace(name, std::move(file));
    }
    f.Files = std::move(next);
}

// Runs for each validation, so a certificate put into or taken out of a folder counts from the
// next call on. An empty root gives two empty lists.
Validator::Loaded Validator::Load() {
    Loaded out;
    if (settings_.Root.empty()) return out;
    std::lock_guard lock(foldersMu_);
    const fs::path root(settings_.Root);
    Rescan(trusted_, root / "trusted" / "certs");
    Rescan(issuers_, root / "issuers" / "certs");
    for (const auto& [name, file] : trusted_.Files)
        out.Trusted.insert(out.Trusted.end(), file.Certs.begin(), file.Certs.end());
    for (const auto& [name, file] : issuers_.Files)
        out.Issuers.insert(out.Issuers.end(), file.Certs.begin(), file.Certs.end());
    return out;
}

void Validator::KeepRejected(std::span<const uint8_t> der, const std::string& thumbprintHex) {
    if (settings_.Root.empty() || thumbprintHex.empty() || settings_.MaxRejected == 0) return;
    std::lock_guard lock(rejectedMu_);
    const fs::path dir = fs::path(settings_.Root) / "rejected" / "certs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path target = dir / (thumbprintHex + ".der");
    if (fs::exists(target, ec)) return;  // one copy per certificate, however often it comes
    std::vector<std::pair<fs::file_time_type, fs::path>> kept;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) kept.emplace_back(it->last_write_time(fe), it->path());
    }
    std::sort(kept.begin(), kept.end());
    // Removes the oldest first to make room for one more. With MaxRejected 3 and five files,
    // rounds 0, 1 and 2 each remove one, as 5, 4 and 3 are not below 3; at i = 3 two are left, and
    // the new copy makes three.
    for (size_t i = 0; kept.size() - i >= settings_.MaxRejected && i < kept.size(); ++i) fs::remove(kept[i].second, ec);
    // Written aside and renamed, so that an operator never moves half a file.
    const fs::path temp = dir / ("." + thumbprintHex + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        if (!out) {
            fs::remove(temp, ec);
            return;
        }
    }
    fs::rename(temp, target, ec);
    if (ec) fs::remove(temp, ec);
}

velmora::Error Validator::Validate(std::span<const uint8_t> der, std::string_view securityPolicyURI) {
    return Validate(*PeerCertificate::Parse(der), securityPolicyURI);
}

velmora::Error Validator::Validate(const PeerCertificate& peer, std::string_view securityPolicyURI) {
    // A sender may follow its certificate with the CAs that issued it, DER after DER; any
    // bytes that are no certificate spoil the whole.
    const std::vector<X509Ref> sent = peer.Chain();
    if (sent.empty()) return Refuse(status_code::BadCertificateInvalid, "not a DER certificate chain");
    const X509Ref& leaf = sent.front();
    std::call_once(prepared_, [this] { (void)Prepare(); });
    Loaded pool = Load();
    // CAs sent along help to build the chain; they are trusted only from the folders.
    pool.Issuers.insert(pool.Issuers.end(), sent.begin() + 1, sent.end());

    // The chain, from the certificate up to a self-signed root, through both folders.
    std::vector<X509*> chain{leaf.get()};
    // Each round looks for the issuer of cur. The loop ends well only at a certificate that names
    // itself as issuer and verifies with its own key; a leaf under one CA under a root gives a
    // chain of three.
    for (X509* cur = leaf.get();;) {
        if (SelfIssued(cur) && SignedBy(cur, cur)) break;
        X509* issuer = nullptr;
        // Tells two failures apart: an issuer name was found but no key verifies cur, or no such
        // name was found. A self-issued certificate that fails its own signature has already named
        // its issuer, so it starts as true.
        bool named = SelfIssued(cur);
        for (const auto* list : {&pool.Trusted, &pool.Issuers}) {
            for (const auto& c : *list) {
                if (Same(c.get(), cur)) continue;
                if (X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(cur)) != 0) continue;
                named = true;
                // Several CAs may bear one name, for instance after a renewal with a new key, so a
                // failed signature moves on to the next candidate.
                if (SignedBy(cur, c.get())) {
                    issuer = c.get();
                    break;
                }
            }
            if (issuer) break;
        }
        if (!issuer) {
            if (named) return Refuse(status_code::BadCertificateInvalid, "the signature does not verify");
            return Refuse(status_code::BadCertificateChainIncomplete, "no issuer certificate found");
        }
        // Cross-signed CAs can lead in a circle, from A to B and back to A, and the first test
        // stops that. The second lets the chain hold eight certificates, leaf and root included; a
        // ninth is refused.
        if (std::ranges::any_of(chain, [&](X509* c) { return Same(c, issuer); }) || chain.size() >= MaxChainLength)
            return Refuse(status_code::BadCertificateChainIncomplete, "the chain does not end in a root");
        chain.push_back(issuer);
        cur = issuer;
    }

    // What the security policy demands of keys and signatures: every signature made
    // inside the chain counts, and a self-signed certificate's own signature too.
    const uapolicy::Policy policy = uapolicy::PolicyOf(securityPolicyURI);
    if (policy != uapolicy::Policy::None) {
        const uapolicy::PolicyLimits& limits = uapolicy::LimitsOf(securityPolicyURI);
        EVP_PKEY* key = X509_get0_pubkey(leaf.get());
        if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
            return Refuse(status_code::BadCertificatePolicyCheckFailed, "the key is not an RSA key");
        const int bits = EVP_PKEY_get_bits(key);
        // The limits are in bytes and the key size in bits: a minimum of 256 would demand 2048
        // bits.
        if (bits < int(limits.MinAsymmetricKeyLength * 8) || bits > int(limits.MaxAsymmetricKeyLength * 8))
            return Refuse(status_code::BadCertificatePolicyCheckFailed,
                          "a " + std::to_string(bits) + "-bit key does not fit the security policy");
        for (size_t i = 0; i < chain.size(); ++i) {
            int md = NID_undef;
            if (X509_get_signature_info(chain[i], &md, nullptr, nullptr, nullptr) != 1 || !DigestAllowed(policy, md))
                return Refuse(status_code::BadCertificatePolicyCheckFailed,
                              std::string("a signature with ") + (md == NID_undef ? "an unknown digest" : OBJ_nid2sn(md)) +
                                  " does not fit the security policy");
        }
    }

    // Comes after the signature and policy checks, so a certificate that failed those is not kept
    // as rejected, and before the dates, so an expired certificate that is not trusted is reported
    // as untrusted.
    if (!settings_.AcceptAll) {
        // One link found in the trusted folder is enough, be it the leaf or a CA above it. CAs the
        // peer sent went into Issuers, so sending them does not make them match here.
        const bool trusted = std::ranges::any_of(chain, [&](X509* c) {
            return std::ranges::any_of(pool.Trusted, [&](const X509Ref& t) { return Same(t.get(), c); });
        });
        if (!trusted) {
            // The first call only measures. The second writes and advances its pointer, so it gets
            // the copy w. The leaf alone is kept, without the CAs sent after it.
            std::vector<uint8_t> own(static_cast<size_t>(i2d_X509(leaf.get(), nullptr)));
            unsigned char* w = own.data();
            i2d_X509(leaf.get(), &w);
            const std::string thumb = ThumbprintHex(own);
            KeepRejected(own, thumb);
            return Refuse(status_code::BadCertificateUntrusted, "not in the trust list (kept as rejected/certs/" +
                                                                    thumb + ".der)");
        }
    }

    const time_t now = std::chrono::system_clock::to_time_t(settings_.Now());
    for (size_t i = 0; i < chain.size(); ++i) {
        time_t at = now;
        // X509_cmp_time: -1 when the field lies before `at` (or on it), 1 after, 0 unreadable.
        const bool started = X509_cmp_time(X509_get0_notBefore(chain[i]), &at) == -1;
        // An unreadable date gives 0, which makes started false or ended true, so the certificate
        // is refused either way. A notAfter equal to now already counts as expired.
        const bool ended = X509_cmp_time(X509_get0_notAfter(chain[i]), &at) != 1;
        if (!started || ended)
            return Refuse(i == 0 ? status_code::BadCertificateTimeInvalid : status_code::BadCertificateIssuerTimeInvalid,
                          std::string(i == 0 ? "the certificate " : "an issuer certificate ") +
                              (!started ? "is not valid yet" : "has expired"));
    }

    // An application signs with its key and receives the channel's secrets encrypted for it.
    const uint32_t usage = X509_get_key_usage(leaf.get());
    // OpenSSL returns UINT32_MAX when the extension is absent, and an absent extension restricts
    // nothing. The same holds for the extended key usage below.
    if (usage != UINT32_MAX) {
        if (!(usage & KU_DIGITAL_SIGNATURE))
            return Refuse(status_code::BadCertificateUseNotAllowed, "its key usage does not allow signatures");
        if (!(usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)))
            return Refuse(status_code::BadCertificateUseNotAllowed, "its key usage does not allow encryption");
    }
    const uint32_t extended = X509_get_extended_key_usage(leaf.get());
    if (extended != UINT32_MAX && !(extended & (XKU_SSL_CLIENT | XKU_ANYEKU)))
        return Refuse(status_code::BadCertificateUseNotAllowed, "its extended key usage does not name client use");
    // Starts above the leaf, so a self-signed application certificate, a chain of one, needs no CA
    // flag.
    for (size_t i = 1; i < chain.size(); ++i) {
        // Only basicConstraints CA:TRUE makes a CA: a key usage that allows certificate
        // signing, or an old certificate without extensions, does not.
        const uint32_t flags = X509_get_extension_flags(chain[i]);
        if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA) || X509_check_ca(chain[i]) < 1)
            return Refuse(status_code::BadCertificateIssuerUseNotAllowed,
                          "an issuer is no CA (basicConstraints CA:TRUE missing)");
        // pathLenConstraint counts the CAs that may stand between this one and the leaf.
        const long pathLen = X509_get_pathlen(chain[i]);
        // Link i has i - 1 CAs below it. In a chain of leaf, CA and root, the root is i = 2 with
        // one CA below, so a limit of 0 refuses it and 1 passes. A negative value means there is
        // no limit.
        if (pathLen >= 0 && static_cast<long>(i - 1) > pathLen)
            return Refuse(status_code::BadCertificateIssuerUseNotAllowed,
                          "an issuer's pathLenConstraint " + std::to_string(pathLen) + " allows no " +
                              std::to_string(i - 1) + " CAs below it");
    }
    ERR_clear_error();
    return {};
}

// Leaves out only the search in the trusted list: the chain must still end in a self-signed root,
// and policy, dates and usage are still checked.
std::shared_ptr<Validator> NewAcceptAll() {
    Settings s;
    s.AcceptAll = true;
    return std::make_shared<Validator>(std::move(s));
}

}  // namespace velmora::pki
