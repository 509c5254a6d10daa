#pragma once
// An endpoint as the secure channel sees it: one listening address with its transport
// and decode limits, its certificate with private key, its descriptions and the table of
// the channels open on it. The endpoint package implements it; the message exchange reads
// the limits (to bound what a peer may send) and the certificate (to open
// OpenSecureChannel chunks).
#include <openssl/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "address_space/ui/net_addr.h"
#include "messages/tns/discovery.h"
#include "platform/error.h"
#include "platform/tcp.h"
#include "types/opc/codec.h"

namespace velmora::ui {

// The transport limits are the connection protocol's Acknowledge record
// (stack/ui/connection.h), which the secure channel that reads them includes.
struct Acknowledge;
class SecureChannel;

// The DER certificate chain (the endpoint's own certificate first) and its private key;
// copies share the key.
struct Certificate {
    std::vector<opc::Bytes> Chain;
    std::shared_ptr<EVP_PKEY> PrivateKey;
    // The first of Chain as parsed by the endpoint when it took the certificate, so that
    // no exchange parses the endpoint's own certificate again; null until then.
    std::shared_ptr<X509> Leaf{};
};

class Endpoint {
public:
    virtual ~Endpoint() = default;

    virtual ui::Acknowledge Acknowledge() const = 0;
    virtual void AddSecureChannel(std::shared_ptr<SecureChannel> channel) = 0;
    virtual ui::Certificate Certificate() const = 0;
    [[nodiscard]] virtual velmora::Error Close() = 0;
    virtual void DeleteSecureChannel(const SecureChannel& channel) = 0;
    virtual std::vector<tns::EndpointDescription> EndpointDescriptions() const = 0;
    [[nodiscard]] virtual velmora::Error Listen() = 0;
    // The listener once Listen has run, else nullptr.
    virtual tcp::Listener* Listener() = 0;
    virtual NetAddr LocalAddr() const = 0;
    virtual std::string LocalPath() const = 0;
    virtual std::optional<NetAddr> RemoteAddr() const = 0;
    virtual std::string RemotePath() const = 0;
    // A copy, keyed by the remote address text of each channel's connection.
    virtual std::map<std::string, std::shared_ptr<SecureChannel>> SecureChannels() const = 0;
    virtual void SetAcknowledge(const ui::Acknowledge& limits) = 0;
    virtual void SetCertificate(const ui::Certificate& certificate) = 0;
    virtual void SetEndpointDescriptions(std::vector<tns::EndpointDescription> descriptions) = 0;
    // The lengths every request that comes in on the endpoint is decoded under; fixed
    // when the endpoint is made. One that names none keeps the decoders' defaults.
    virtual const opc::DecodeLimits& DecodeLimits() const {
        static const opc::DecodeLimits kDefaults;
        return kDefaults;
    }

    // Whether the endpoint serves in a run, for the one who starts the server: it counts
    // the server as running only once every listening endpoint listens. The endpoint's
    // thread calls BeginRun with its run's stop token before its set-up and EndRun with the
    // error that ended it; Listen reports in between. An endpoint that keeps no such record
    // counts as listening.
    virtual void BeginRun(std::stop_token) {}
    virtual void EndRun(const velmora::Error&) {}
    // Waits until the endpoint listens in the run of `run` (no error), or its thread of that
    // run has ended or failed to listen (that error), or `timeout` has passed (an error).
    [[nodiscard]] virtual velmora::Error WaitListening(std::stop_token, std::chrono::milliseconds) { return {}; }
};

}  // namespace velmora::ui
