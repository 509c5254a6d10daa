/*
 * Builds and loads the certificate and private key of an application through OpenSSL, and checks
 * URI references on the way. CreateCertificate turns a comma-separated host list into a
 * self-signed RSA certificate: it makes the key, sorts the hosts into alternative names, adds the
 * extensions, signs last and returns two PEM texts. LoadKeyPair goes the other way, from PEM texts
 * to DER certificates and a key that must match the first of them. The helpers return an Error
 * that is false on success, and OpenSSL's failures pass through Fail, which reads the calling
 * thread's error queue.
 */
#include "stack/ui/certificate.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace velmora::ui {
namespace {

// F is the OpenSSL free function itself, fixed at compile time, so the pointers below carry no
// function pointer of their own. The call operator is a template so that one deleter fits whatever
// type F accepts.
template <auto F>
struct Deleter {
    template <class T>
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// `words` and the oldest queued OpenSSL reason; empties the thread's queue.
velmora::Error Fail(std::string_view words) {
    // Takes the oldest entry off the queue, the one nearest the root cause. Zero means nothing was
    // queued, and then the message is `words` alone.
    unsigned long code = ERR_get_error();
    std::string text(words);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Drops the entries queued after the reported one, so that the next failure on this thread
    // does not report a leftover of this one.
    ERR_clear_error();
    return velmora::Error::Text(std::move(text));
}

// Type is the label of the BEGIN line, such as "CERTIFICATE"; Data is the decoded base64 body.
// Encryption headers are not kept and the body is not decrypted.
struct PemBlock {
    std::string Type;
    std::vector<uint8_t> Data;
};

// Every PEM block of the text in order; text between blocks is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text) {
    std::vector<PemBlock> out;
    // The BIO reads the caller's text in place without copying it, so the text must outlive the
    // BIO, as it does within this call.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Each success allocates name, header and data anew, and they belong to this loop, which
        // copies what it needs and frees all three. A damaged block ends the loop just as the end
        // of the text does, so the result holds the blocks before it.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        out.push_back({name, std::vector<uint8_t>(data, data + len)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();  // the end of the text shows as "no start line"
    return out;
}

// PKCS#1 RSA, then PKCS#8, then SEC 1 EC.
PkeyPtr ParsePrivateKey(const std::vector<uint8_t>& der) {
    // The form is found by trying the content, not by the PEM label. Each decoder advances p past
    // what it read, so p is reset before every attempt, and p must end exactly at the end of the
    // buffer: a key followed by extra bytes is refused.
    const long n = static_cast<long>(der.size());
    const unsigned char* p = der.data();
    if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n); k && p == der.data() + n) return PkeyPtr(k);
    else if (k) EVP_PKEY_free(k);
    p = der.data();
    if (P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n)); info && p == der.data() + n) {
        if (EVP_PKEY* k = EVP_PKCS82PKEY(info.get())) {
            // PKCS#8 can wrap many key types; only RSA, EC and Ed25519 are accepted, and another
            // type falls through to the SEC 1 attempt.
            const int id = EVP_PKEY_get_base_id(k);
            if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return PkeyPtr(k);
            EVP_PKEY_free(k);
        }
    }
    p = der.data();
    if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n); k && p == der.data() + n) return PkeyPtr(k);
    else if (k) EVP_PKEY_free(k);
    // The failed attempts have each queued errors; without this a later Fail would report one of
    // them as its own cause.
    ERR_clear_error();
    return nullptr;
}

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7f may
// have.
bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks that every '%' in `s` is followed by two hex digits; `whole` serves only the message. For
// "a%2", i is 1 and i + 2 equals the size 3, so the error quotes "%2", the substr being cut at the
// end of the text.
velmora::Error BadEscapes(std::string_view s, std::string_view whole) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2]))
            return velmora::Error::Text("parse \"" + std::string(whole) + "\": invalid URL escape \"" +
                                        std::string(s.substr(i, 3)) + "\"");
        // Together with the loop's own step this moves past the escape's three characters.
        i += 2;
    }
    return {};
}

// Sets `err` only on failure and then returns an empty string, so the caller must pass an empty
// `err` and test it afterwards.
std::string Pem(const char* type, const std::vector<uint8_t>& der, velmora::Error& err) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), type, "", der.data(), static_cast<long>(der.size())) <= 0) {
        err = Fail("pem encode");
        return {};
    }
    char* data = nullptr;
    // The data pointer belongs to the BIO and dies with it, hence the copy into a string before
    // returning.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. `ctx` supplies the certificate from which key identifiers are derived. X509_add_ext
// stores a copy, so ExtPtr still frees its own.
velmora::Error AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Fail(std::string("x509: extension ") + OBJ_nid2sn(nid));
    return {};
}

// An IA5String holds 7-bit characters only; a UTF-8 name such as "bücher" fails at its first byte
// above 0x7f.
bool Ia5(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Appends a name of `type` (DNS, URI) holding `text`.
velmora::Error AddName(GENERAL_NAMES* names, int type, std::string_view text) {
    if (!Ia5(text)) return velmora::Error::Text("x509: \"" + std::string(text) + "\" cannot be encoded as an IA5String");
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // Until the set0 call below, g and s are separate and both must be freed on failure; the free
    // functions accept null, so it does not matter which allocation failed.
    if (!g || !s || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
        GENERAL_NAME_free(g);
        ASN1_IA5STRING_free(s);
        return Fail("x509: subject alternative name");
    }
    // Ownership moves in two steps: g takes s, then the list takes g, and freeing the list frees
    // them all.
    GENERAL_NAME_set0_value(g, type, s);
    sk_GENERAL_NAME_push(names, g);
    return {};
}

// `bytes` is the raw address in network byte order, 4 long for IPv4 and 16 for IPv6, which is how
// the certificate stores it; the text form is not kept.
velmora::Error AddIP(GENERAL_NAMES* names, const unsigned char* bytes, int len) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!g || !s || ASN1_OCTET_STRING_set(s, bytes, len) != 1) {
        GENERAL_NAME_free(g);
        ASN1_OCTET_STRING_free(s);
        return Fail("x509: subject alternative name");
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names, g);
    return {};
}

// "scheme:" at the start: a letter, then letters, digits, '+', '-' or '.'.
bool HasScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (size_t i = 1; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

// Accepts absolute and relative references and returns an empty Error for a good one. The text is
// cut down step by step, fragment, scheme, query, authority, then path, and the order matters
// because a delimiter counts only within the part that is left.
velmora::Error ParseURIReference(std::string_view text) {
    const std::string words = "parse \"" + std::string(text) + "\": ";
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return velmora::Error::Text(words + "invalid control character in URL");
    std::string_view rest = text;
    // The fragment goes first: a '?', ':' or '/' after '#' belongs to the fragment and must not be
    // taken for a delimiter.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (auto e = BadEscapes(rest.substr(hash + 1), text)) return e;
        rest = rest.substr(0, hash);
    }
    // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    bool scheme = false;
    // A character that cannot be in a scheme ends the search without one. "1a:b" stops at the
    // digit in first place, so the whole text stays in `rest` and the colon check below refuses
    // it; "a1:b" leaves "b" with a scheme.
    for (size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        if (std::isalpha(c)) continue;
        if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return velmora::Error::Text(words + "missing protocol scheme");
            scheme = true;
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (scheme && (rest.empty() || rest.front() != '/')) return {};  // opaque, as in urn:a:b
    if (!scheme && !rest.empty() && rest.front() != '/') {
        // Without a scheme, a colon in the first segment would be ambiguous. "a/b:c" passes,
        // because its first segment is just "a".
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return velmora::Error::Text(words + "first path segment in URL cannot contain colon");
    }
    if (rest.starts_with("//")) {
        // For "//u@host:4840/x" the authority is "u@host:4840" and rest becomes "/x". Dropping the
        // part up to the last '@' leaves "host:4840", which splits into "host" and ":4840".
        std::string_view authority = rest.substr(2);
        const size_t slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view port;
        if (!authority.empty() && authority.front() == '[') {
            // An IPv6 literal contains colons itself, so the port is sought only after the closing
            // bracket.
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return velmora::Error::Text(words + "missing ']' in host");
            port = authority.substr(close + 1);
            if (!port.empty() && port.front() != ':')
                return velmora::Error::Text(words + "invalid port \"" + std::string(port) + "\" after host");
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            port = authority.substr(colon);
            authority = authority.substr(0, colon);
            for (unsigned char c : authority)
                if (!std::isalnum(c) && std::string_view("-._~!$&'()*+,;=%").find(char(c)) == std::string_view::npos)
                    return velmora::Error::Text(words + "invalid character \"" + std::string(1, char(c)) +
                                                "\" in host name");
        }
        // Starts at 1 to pass over the colon. An empty port, as in "host:", is accepted, and the
        // number's range is not checked.
        for (size_t i = 1; i < port.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(port[i])))
                return velmora::Error::Text(words + "invalid port \"" + std::string(port) + "\" after host");
        if (auto e = BadEscapes(authority, text)) return e;
    }
    return BadEscapes(rest, text);
}

std::expected<ui::Certificate, velmora::Error> LoadKeyPair(std::string_view certPEM, std::string_view keyPEM) {
    ui::Certificate out;
    // All certificates are kept in text order, so the one the key belongs to must come first; any
    // issuers follow it. Only that first one is parsed here.
    for (auto& b : PemBlocks(certPEM))
        if (b.Type == "CERTIFICATE") out.Chain.push_back(std::move(b.Data));
    if (out.Chain.empty())
        return std::unexpected(velmora::Error::Text("key pair: no CERTIFICATE block in the certificate text"));
    std::vector<uint8_t> keyDer;
    bool found = false;
    for (auto& b : PemBlocks(keyPEM)) {
        // Matches the bare label and prefixed ones such as "RSA PRIVATE KEY". The first match is
        // used, and blocks before it, such as "EC PARAMETERS", are passed over.
        if (b.Type == "PRIVATE KEY" || b.Type.ends_with(" PRIVATE KEY")) {
            keyDer = std::move(b.Data);
            found = true;
            break;
        }
    }
    if (!found) return std::unexpected(velmora::Error::Text("key pair: no PRIVATE KEY block in the key text"));
    const auto& first = out.Chain.front();
    const unsigned char* p = first.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(first.size())));
    if (!x) return std::unexpected(Fail("key pair: malformed certificate"));
    PkeyPtr key = ParsePrivateKey(keyDer);
    if (!key)
        return std::unexpected(
            velmora::Error::Text("key pair: the private key is in none of the PKCS#1, PKCS#8 and SEC 1 forms"));
    // Borrowed from x and not to be freed. EVP_PKEY_eq gives 1 only for equal keys; 0 and the
    // negative results, for instance for different key types, all count as a mismatch.
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    if (!pub || EVP_PKEY_eq(pub, key.get()) != 1) {
        ERR_clear_error();
        return std::unexpected(velmora::Error::Text("key pair: the private key does not match the certificate"));
    }
    // Ownership passes from the unique to the shared pointer, so the key lives until its last
    // holder lets go.
    out.PrivateKey = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    return out;
}

std::expected<CertificatePEM, velmora::Error> CreateCertificate(std::string_view hosts,
                                                                std::chrono::system_clock::time_point notBefore,
                                                                std::chrono::system_clock::time_point notAfter,
                                                                bool isCA, int rsaBits) {
    // 1. The key: two primes, public exponent 65537.
    PkeyPtr key;
    {
        std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* k = nullptr;
        // An rsaBits value that OpenSSL does not accept fails here and comes back as an error; no
        // range is checked beforehand.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsaBits) <= 0 ||
            EVP_PKEY_generate(ctx.get(), &k) <= 0)
            return std::unexpected(Fail("rsa key generation"));
        key.reset(k);
    }
    // 2. The serial: uniform below 2^128.
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return std::unexpected(Fail("random serial number"));
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    if (!serial) return std::unexpected(Fail("random serial number"));

    // 3. The names: a part with a scheme is the application's URI, an address is an
    // address, anything else a host name. Clients check the URI against the application
    // description and the host against the URL they dialled, so each goes in its own kind
    // of name. An empty or wildcard host (every interface) stands for this machine's name.
    NamesPtr dns(sk_GENERAL_NAME_new_null()), ips(sk_GENERAL_NAME_new_null()), uris(sk_GENERAL_NAME_new_null());
    if (!dns || !ips || !uris) return std::unexpected(Fail("x509: subject alternative name"));
    std::vector<std::string> hostNames;
    auto addHost = [&](const std::string& name) -> velmora::Error {
        if (std::ranges::find(hostNames, name) != hostNames.end()) return {};
        hostNames.push_back(name);
        return AddName(dns.get(), GEN_DNS, name);
    };
    // Runs at least once, so an empty `hosts` is one empty part and yields this machine's name. On
    // the last part comma is npos and start wraps to 0, which is never used because the loop
    // breaks first.
    for (size_t start = 0;;) {
        const size_t comma = hosts.find(',', start);
        std::string part(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma + 1;
        std::string literal = part;
        // "[::1]" becomes "::1" for the address test only; `part` keeps its brackets for the other
        // branches.
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        in_addr v4{};
        in6_addr v6{};
        velmora::Error e;
        const bool isV4 = inet_pton(AF_INET, literal.c_str(), &v4) == 1;
        const bool isV6 = !isV4 && inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
        const bool wildcard = part.empty() || part == "*" || (isV4 && v4.s_addr == htonl(INADDR_ANY)) ||
                              (isV6 && IN6_IS_ADDR_UNSPECIFIED(&v6));
        if (wildcard) {
            // The zeroed buffer and the length one short of it keep a terminating zero even if the
            // name is truncated. If the machine has no usable name, the part adds nothing and is
            // not an error.
            char name[256] = {};
            if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') e = addHost(name);
        } else if (isV4) {
            e = AddIP(ips.get(), reinterpret_cast<const unsigned char*>(&v4), 4);
        } else if (isV6) {
            // An IPv4 address written in IPv6 form is stored in its four-byte form.
            e = IN6_IS_ADDR_V4MAPPED(&v6) ? AddIP(ips.get(), v6.s6_addr + 12, 4) : AddIP(ips.get(), v6.s6_addr, 16);
        } else if (HasScheme(part)) {
            if (auto bad = ParseURIReference(part)) return std::unexpected(bad);
            e = AddName(uris.get(), GEN_URI, part);
        } else {
            if (auto bad = ParseURIReference(part)) return std::unexpected(bad);
            e = addHost(part);
        }
        if (e) return std::unexpected(e);
        if (comma == std::string_view::npos) break;
    }
    NamesPtr san(sk_GENERAL_NAME_new_null());
    if (!san) return std::unexpected(Fail("x509: subject alternative name"));
    for (GENERAL_NAMES* list : {uris.get(), dns.get(), ips.get()})
        while (sk_GENERAL_NAME_num(list) > 0) sk_GENERAL_NAME_push(san.get(), sk_GENERAL_NAME_shift(list));
    // Takes the first host name in input order. A list of only addresses and URIs has none and
    // gets "localhost" here, without adding it to the alternative names.
    const std::string commonName = "Velmora@" + (hostNames.empty() ? std::string("localhost") : hostNames.front());

    // 4. The certificate.
    X509Ptr x(X509_new());
    // The same name is set as subject and issuer, as self-signing requires; both setters copy it.
    // The public key must be in x before the extensions are made, since the subject key identifier
    // is a hash of it.
    NamePtr name(X509_NAME_new());
    if (!x || !name || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Oremund"),
                                   -1, -1, 0) != 1 ||
        X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(x.get()), std::chrono::system_clock::to_time_t(notBefore)) ||
        !ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(notAfter)) ||
        X509_set_pubkey(x.get(), key.get()) != 1)
        return std::unexpected(Fail("x509: create certificate"));
    X509V3_CTX ctx;
    // x stands as both issuer and subject, so the authority key identifier is taken from this same
    // certificate.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    // An application instance certificate: it signs, and keys and data are encrypted for
    // it; it serves and it dials. It signs certificates only when made as a CA.
    const char* usage = isCA ? "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign"
                             : "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
    if (auto e = AddExt(x.get(), &ctx, NID_key_usage, usage)) return std::unexpected(e);
    if (auto e = AddExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth")) return std::unexpected(e);
    if (auto e = AddExt(x.get(), &ctx, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE"))
        return std::unexpected(e);
    // Must come before the authority key identifier: "keyid:always" copies this value from the
    // issuer, here x itself, and fails if it is missing.
    if (auto e = AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash")) return std::unexpected(e);
    if (auto e = AddExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always")) return std::unexpected(e);
    // Encodes san into x and leaves the list to its owner. This is the last change before signing;
    // the signature covers the extensions, so anything added later would invalidate it.
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return std::unexpected(Fail("x509: subject alternative name"));

    // 5. Self-signed with SHA-256 and RSA.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(Fail("x509: sign certificate"));

    // 6. PEM texts: the certificate, and the PKCS#8 key under the RSA private-key label.
    int certLen = i2d_X509(x.get(), nullptr);
    if (certLen <= 0) return std::unexpected(Fail("x509: encode certificate"));
    std::vector<uint8_t> certDer(static_cast<size_t>(certLen));
    // i2d calls come in pairs: a null output asks for the length, then the second call writes and
    // advances w. The separate w keeps the vector's own start untouched.
    unsigned char* w = certDer.data();
    i2d_X509(x.get(), &w);
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    // A failed conversion gives length 0 and so shares the error return with a failed encoding.
    int keyLen = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
    if (keyLen <= 0) return std::unexpected(Fail("pkcs8: encode private key"));
    std::vector<uint8_t> keyDer(static_cast<size_t>(keyLen));
    w = keyDer.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &w);
    velmora::Error err;
    CertificatePEM out{Pem("CERTIFICATE", certDer, err), {}};
    // Skipped if the certificate text failed, so that the first error survives. LoadKeyPair can
    // read this text back: the label ends in " PRIVATE KEY" and ParsePrivateKey recognises PKCS#8
    // by content.
    if (!err) out.Key = Pem("RSA PRIVATE KEY", keyDer, err);
    // Wipes the DER copy of the private key before either return, with a call that the optimiser
    // does not remove. The key remains in out.Key for the caller.
    OPENSSL_cleanse(keyDer.data(), keyDer.size());
    if (err) return std::unexpected(err);
    return out;
}

}  // namespace velmora::ui
