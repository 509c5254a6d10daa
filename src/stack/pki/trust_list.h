#pragma once
// The check of a peer's application instance certificate, and the trust list it is
// checked against.
//
// The trust list lives in folders an operator manages by hand:
//     <root>/trusted/certs   certificates trusted themselves, or CAs whose issues are trusted
//     <root>/issuers/certs   CAs that complete chains but are not trusted by that alone
//     <root>/rejected/certs  copies of refused, untrusted certificates, "<sha1 hex>.der"
// Files are DER or PEM (several blocks allowed), any name. The folders are read again on
// every check when a file in them changed, so moving a file from rejected/certs to
// trusted/certs trusts it for the next connection without a restart.
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::pki {

class PeerCertificate;

struct Settings {
    // The folder above trusted/, issuers/ and rejected/. Empty: no folders at all, which
    // only makes sense together with AcceptAll.
    std::string Root;
    // Accept every certificate that passes the other checks, trusted or not. Chains are
    // still built from both folders when they exist.
    bool AcceptAll = false;
    // rejected/certs holds at most this many certificates; the oldest make room for a new
    // one, so a peer that presents a new certificate on every attempt cannot fill the disk.
    size_t MaxRejected = 64;
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
};

class Validator {
public:
    explicit Validator(Settings s);
    ~Validator();
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    const Settings& Config() const { return settings_; }

    // Makes the folders below the root when they are missing (none without a root).
    [[nodiscard]] velmora::Error Prepare() const;

    // `der` is the certificate, optionally followed by CAs of its chain (DER after DER).
    // Success, or a status error (AsStatus) whose text says why the certificate is refused:
    //   BadCertificateInvalid            not DER certificates, or a signature that does not verify
    //   BadCertificateChainIncomplete    no issuer in either folder
    //   BadCertificatePolicyCheckFailed  key or signature algorithm too weak (or too large) for the policy
    //   BadCertificateUntrusted          neither it nor a CA of its chain is in trusted/certs
    //   BadCertificateTimeInvalid        outside its validity period (an issuer: ...IssuerTimeInvalid)
    //   BadCertificateUseNotAllowed      key usage or extended key usage forbid an application's use
    //   BadCertificateIssuerUseNotAllowed an issuer that may not sign certificates
    // in that order. An untrusted certificate is copied to rejected/certs.
    [[nodiscard]] velmora::Error Validate(std::span<const uint8_t> der, std::string_view securityPolicyURI);
    // The same for bytes already parsed: every check runs as above, on the parsed form.
    [[nodiscard]] velmora::Error Validate(const PeerCertificate& sent, std::string_view securityPolicyURI);

private:
    struct Loaded;
    struct Folder {
        struct File {
            std::filesystem::file_time_type MTime;
            uintmax_t Size = 0;
            std::vector<std::shared_ptr<X509>> Certs;
        };
        std::map<std::string, File> Files;
    };
    // The certificates of trusted/certs and issuers/certs, reread where files changed.
    Loaded Load();
    void Rescan(Folder& f, const std::filesystem::path& dir);
    void KeepRejected(std::span<const uint8_t> der, const std::string& thumbprintHex);

    Settings settings_;
    // Guards trusted_ and issuers_. Taken alone: no other lock of this class is held with it.
    std::mutex foldersMu_;
    Folder trusted_, issuers_;
    // Serialises writes to rejected/certs. Taken alone.
    std::mutex rejectedMu_;
    // The folders are made on the first check, so an operator finds where to put files.
    std::once_flag prepared_;
};

// A validator without folders that accepts every valid certificate.
std::shared_ptr<Validator> NewAcceptAll();

// The SHA-1 thumbprint of DER bytes as 40 lower-case hex digits.
std::string ThumbprintHex(std::span<const uint8_t> der);

}  // namespace velmora::pki
