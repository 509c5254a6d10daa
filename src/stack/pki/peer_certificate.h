#pragma once
// A peer's certificate as it came (DER, optionally followed by the CAs of its chain) and
// as it parses, made once per OpenSecureChannel so that opening the chunk, checking the
// trust list, making the channel's keys and checking the session signatures all read one
// parsed form instead of decoding the same bytes again at every step.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "stack/uapolicy/rsa.h"

namespace velmora::pki {

class PeerCertificate {
public:
    // Never fails: bytes that do not begin with a certificate give a record without a
    // leaf, which every user refuses in its own way.
    static std::shared_ptr<const PeerCertificate> Parse(std::span<const uint8_t> der);
    // `parsed` when it was parsed from exactly `der`, else `der` parsed anew: a parsed
    // form is only ever used for the very bytes it came from.
    static std::shared_ptr<const PeerCertificate> Reuse(const std::shared_ptr<const PeerCertificate>& parsed,
                                                        std::span<const uint8_t> der);

    const std::vector<uint8_t>& Der() const { return der_; }
    bool SameBytes(std::span<const uint8_t> der) const;

    // The first certificate; null when the bytes do not begin with one.
    X509* Leaf() const { return chain_.empty() ? nullptr : chain_.front().get(); }
    std::shared_ptr<X509> SharedLeaf() const { return chain_.empty() ? nullptr : chain_.front(); }
    // The bytes are exactly one certificate, nothing after it.
    bool Single() const { return whole_ && chain_.size() == 1; }
    // Every certificate, leaf first, when the bytes are certificates DER after DER and
    // nothing else; empty otherwise.
    std::vector<std::shared_ptr<X509>> Chain() const {
        return whole_ ? chain_ : std::vector<std::shared_ptr<X509>>{};
    }
    // The leaf's public key; empty when there is no leaf or its key is not an RSA key.
    const uapolicy::RsaKey& PublicKey() const { return publicKey_; }

private:
    std::vector<uint8_t> der_;
    // What parsed from the start: at least the leaf when there is one.
    std::vector<std::shared_ptr<X509>> chain_;
    bool whole_ = false;
    uapolicy::RsaKey publicKey_;
};

}  // namespace velmora::pki
