#pragma once
// Certificates of endpoints: loading a certificate chain with its private key from PEM
// texts, and making a self-signed RSA certificate.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "address_space/ui/endpoint.h"
#include "platform/error.h"

namespace velmora::ui {

// Every "CERTIFICATE" block of `certPEM` in order forms the chain (at least one). The key
// is the first block of `keyPEM` whose type is "PRIVATE KEY" or ends with " PRIVATE KEY";
// its content may be PKCS#1 RSA, PKCS#8 or SEC 1 EC whatever the label says. The key must
// belong to the first certificate.
[[nodiscard]] std::expected<ui::Certificate, velmora::Error> LoadKeyPair(std::string_view certPEM,
                                                                         std::string_view keyPEM);

struct CertificatePEM {
    std::string Cert;  // one "CERTIFICATE" block
    std::string Key;   // PKCS#8 in a block labelled "RSA PRIVATE KEY"
};

// A self-signed application instance certificate for the comma-separated `hosts`, valid
// from `notBefore` to `notAfter`, with a new RSA key of `rsaBits` bits, signed with
// SHA-256. A part with a scheme ("urn:...") is a URI name, an IP address an address name,
// any other part a DNS name; an empty or wildcard part names this machine. The subject is
// CN=Velmora@<first host name>, O=Oremund. Key usage digitalSignature, nonRepudiation,
// keyEncipherment and dataEncipherment; extended key usage serverAuth and clientAuth; no
// CA unless `isCA`, which adds keyCertSign.
[[nodiscard]] std::expected<CertificatePEM, velmora::Error> CreateCertificate(
    std::string_view hosts, std::chrono::system_clock::time_point notBefore,
    std::chrono::system_clock::time_point notAfter, bool isCA, int rsaBits);

// Checks `text` as a URI reference; the error names the text and what is wrong.
[[nodiscard]] velmora::Error ParseURIReference(std::string_view text);

}  // namespace velmora::ui
