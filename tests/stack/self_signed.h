#pragma once
// The one maker of test certificates: OpenSSL builds each from a few traits, so that a
// test can get a valid application instance certificate, one with a single trait wrong,
// a CA and its issues, or a bare self-signed certificate of a test key for the channel
// tests that care only that it carries the key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "address_space/ui/endpoint.h"
#include "stack/uapolicy/rsa.h"

namespace velmora::uapolicy::testing {

// What one test certificate looks like; the defaults make a valid application instance
// certificate, self-signed, under SHA-256.
struct CertTraits {
    std::string Name = "client";
    int Bits = 2048;  // the key size, for a caller that picks the key by size
    const EVP_MD* (*Digest)() = EVP_sha256;
    std::chrono::seconds From = std::chrono::hours(-1), To = std::chrono::hours(24);
    std::string KeyUsage = "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
    std::string ExtendedKeyUsage = "serverAuth,clientAuth";
    bool CA = false;
    std::string Uri = "urn:test:client";
    bool BreakSignature = false;
    // A version-1 certificate without any extension: the traits above that are
    // extensions are not written.
    bool Bare = false;
};

struct IssuedCert {
    std::vector<uint8_t> Bytes;
    std::shared_ptr<EVP_PKEY> Key;
    std::shared_ptr<X509> Cert;
};

inline void AddCertExtension(X509* x, X509* issuer, int nid, const std::string& value) {
    if (value.empty()) return;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(e, nullptr) << value;
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate of `key`, signed by `issuer`, or by itself without one.
inline IssuedCert MakeCert(const CertTraits& s, std::shared_ptr<EVP_PKEY> key, const IssuedCert* issuer = nullptr) {
    IssuedCert out;
    out.Key = std::move(key);
    std::shared_ptr<X509> x(X509_new(), X509_free);
    if (!s.Bare) X509_set_version(x.get(), X509_VERSION_3);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.Name.c_str()), -1,
                               -1, 0);
    X509_set_subject_name(x.get(), name);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->Cert.get()) : name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), long(s.From.count()));
    X509_gmtime_adj(X509_getm_notAfter(x.get()), long(s.To.count()));
    X509_set_pubkey(x.get(), out.Key.get());
    if (!s.Bare) {
        X509* signer = issuer ? issuer->Cert.get() : x.get();
        AddCertExtension(x.get(), signer, NID_basic_constraints, s.CA ? "critical,CA:TRUE" : "critical,CA:FALSE");
        AddCertExtension(x.get(), signer, NID_key_usage,
                         s.CA ? "critical,digitalSignature,keyCertSign,cRLSign" : s.KeyUsage);
        if (!s.CA) AddCertExtension(x.get(), signer, NID_ext_key_usage, s.ExtendedKeyUsage);
        if (!s.Uri.empty()) AddCertExtension(x.get(), signer, NID_subject_alt_name, "URI:" + s.Uri + ",DNS:localhost");
    }
    X509_sign(x.get(), issuer ? issuer->Key.get() : out.Key.get(), s.Digest());
    const int n = i2d_X509(x.get(), nullptr);
    out.Bytes.resize(size_t(n));
    unsigned char* w = out.Bytes.data();
    i2d_X509(x.get(), &w);
    if (s.BreakSignature) out.Bytes[out.Bytes.size() - 5] ^= 0x01;  // inside the signature value
    out.Cert = x;
    return out;
}

// Valid from `notBefore` to `notAfter` seconds from now, named CN=test, signed with
// SHA-256 by `key`, which is also the certificate's private key.
inline ui::Certificate SelfSignedValid(const RsaKey& key, long notBefore, long notAfter) {
    EVP_PKEY* k = key.Get();
    EVP_PKEY_up_ref(k);
    ui::Certificate c;
    c.PrivateKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    IssuedCert made = MakeCert({.Name = "test", .From = std::chrono::seconds(notBefore), .To = std::chrono::seconds(notAfter), .Bare = true},
                               c.PrivateKey);
    c.Chain.push_back(opc::Bytes(made.Bytes.begin(), made.Bytes.end()));
    return c;
}

// The same, valid for the next hour.
inline ui::Certificate SelfSigned(const RsaKey& key) { return SelfSignedValid(key, 0, 3600); }

}  // namespace velmora::uapolicy::testing
