/*
 * Splits a peer's DER bytes into OpenSSL certificates, keeps those bytes beside them, and hands
 * the same parsed record out again while the bytes still match.
 */
#include "stack/pki/peer_certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

namespace velmora::pki {

std::shared_ptr<const PeerCertificate> PeerCertificate::Parse(std::span<const uint8_t> der) {
    auto out = std::make_shared<PeerCertificate>();
    out->der_.assign(der.begin(), der.end());
    const unsigned char* p = out->der_.data();
    const unsigned char* end = p + out->der_.size();
    bool failed = false;
    while (p < end) {
        // d2i_X509 moves p past each certificate, so 900 leaf bytes followed by 1100 CA bytes take
        // two rounds. Bytes that fail to parse end the loop, and the certificates before them stay
        // in chain_.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        if (!x) {
            failed = true;
            break;
        }
        out->chain_.emplace_back(x, X509_free);
    }
    out->whole_ = !failed && !out->chain_.empty();
    if (auto key = uapolicy::RsaKey::FromCertificate(out->Leaf())) out->publicKey_ = std::move(*key);
    ERR_clear_error();
    return out;
}

std::shared_ptr<const PeerCertificate> PeerCertificate::Reuse(const std::shared_ptr<const PeerCertificate>& parsed,
                                                             std::span<const uint8_t> der) {
    if (parsed && parsed->SameBytes(der)) return parsed;
    return Parse(der);
}

bool PeerCertificate::SameBytes(std::span<const uint8_t> der) const { return std::ranges::equal(der_, der); }

}  // namespace velmora::pki
