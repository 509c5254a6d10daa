#pragma once
// A self-signed certificate of a test key, for the channel tests that need an endpoint's
// or a client's own certificate and care only that it carries the key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "address_space/ui/endpoint.h"
#include "stack/uapolicy/rsa.h"

namespace velmora::uapolicy::testing {

// Valid from `notBefore` to `notAfter` seconds from now, named CN=test, signed with
// SHA-256 by `key`, which is also the certificate's private key.
inline ui::Certificate SelfSignedValid(const RsaKey& key, long notBefore, long notAfter) {
    ui::Certificate c;
    EVP_PKEY* k = key.Get();
    EVP_PKEY_up_ref(k);
    c.PrivateKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfter);
    X509_set_pubkey(x.get(), k);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_sign(x.get(), k, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    c.Chain.push_back(opc::Bytes(der, der + len));
    OPENSSL_free(der);
    return c;
}

// The same, valid for the next hour.
inline ui::Certificate SelfSigned(const RsaKey& key) { return SelfSignedValid(key, 0, 3600); }

}  // namespace velmora::uapolicy::testing
