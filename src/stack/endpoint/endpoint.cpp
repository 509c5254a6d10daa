#include "stack/endpoint/endpoint.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <charconv>
#include <mutex>

#include "stack/uanet.h"

namespace velmora::endpoint {

Endpoint::Endpoint(ui::NetAddr localAddr, std::string localPath, std::optional<ui::NetAddr> remoteAddr,
                   std::string remotePath, opc::DecodeLimits decodeLimits)
    : localAddr_(std::move(localAddr)), localPath_(std::move(localPath)), remoteAddr_(std::move(remoteAddr)),
      remotePath_(std::move(remotePath)), decodeLimits_(decodeLimits) {}

ui::Acknowledge Endpoint::Acknowledge() const { return acknowledge_.Load(); }

void Endpoint::SetAcknowledge(const ui::Acknowledge& limits) {
    std::unique_lock lock(mu_);
    acknowledge_.Store(limits);
}

ui::Certificate Endpoint::Certificate() const {
    std::shared_lock lock(mu_);
    return certificate_;
}

void Endpoint::SetCertificate(const ui::Certificate& certificate) {
    ui::Certificate c = certificate;
    // Parsed here, once for every channel of the endpoint, and always from the chain that
    // comes with it, whatever parsed form the caller held.
    c.Leaf.reset();
    if (!c.Chain.empty() && !c.Chain.front().empty()) {
        const unsigned char* p = c.Chain.front().data();
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Chain.front().size()));
            x && p == c.Chain.front().data() + c.Chain.front().size())
            c.Leaf.reset(x, X509_free);
        else
            X509_free(x);
        ERR_clear_error();
    }
    std::unique_lock lock(mu_);
    certificate_ = std::move(c);
}

std::vector<tns::EndpointDescription> Endpoint::EndpointDescriptions() const {
    std::shared_lock lock(mu_);
    return descriptions_;
}

void Endpoint::SetEndpointDescriptions(std::vector<tns::EndpointDescription> descriptions) {
    std::unique_lock lock(mu_);
    descriptions_ = std::move(descriptions);
}

void Endpoint::AddSecureChannel(std::shared_ptr<ui::SecureChannel> channel) {
    if (!channel) return;
    std::string key = channel->RemoteAddr();
    std::unique_lock lock(mu_);
    channels_[std::move(key)] = std::move(channel);
}

void Endpoint::DeleteSecureChannel(const ui::SecureChannel& channel) {
    const std::string key = channel.RemoteAddr();
    // A connection thread leaves through here before it closes its channel: while Close
    // runs, it waits, so that the channel Close took is closed by Close first.
    std::lock_guard closing(closeMu_);
    std::unique_lock lock(mu_);
    channels_.erase(key);
}

std::map<std::string, std::shared_ptr<ui::SecureChannel>> Endpoint::SecureChannels() const {
    std::shared_lock lock(mu_);
    return channels_;
}

velmora::Error Endpoint::Listen() {
    velmora::Error e = listen();
    {
        std::lock_guard lock(runMu_);
        if (runState_ == RunState::Starting) {
            runState_ = e ? RunState::Ended : RunState::Listening;
            runErr_ = e;
        }
    }
    runCv_.notify_all();
    return e;
}

void Endpoint::BeginRun(std::stop_token run) {
    {
        std::lock_guard lock(runMu_);
        run_ = std::move(run);
        runState_ = RunState::Starting;
        runErr_ = {};
    }
    runCv_.notify_all();
}

void Endpoint::EndRun(const velmora::Error& why) {
    {
        std::lock_guard lock(runMu_);
        if (runState_ == RunState::Ended) return;
        runState_ = RunState::Ended;
        runErr_ = why ? why : velmora::Error::Text("endpoint " + String() + " ended");
    }
    runCv_.notify_all();
}

velmora::Error Endpoint::WaitListening(std::stop_token run, std::chrono::milliseconds timeout) {
    std::unique_lock lock(runMu_);
    const bool settled = runCv_.wait_for(lock, timeout, [&] {
        return run_ == run && runState_ != RunState::None && runState_ != RunState::Starting;
    });
    if (!settled) {
        return velmora::Error::Text("endpoint " + String() + " does not listen after " +
                                    std::to_string(timeout.count()) + " ms");
    }
    return runState_ == RunState::Listening ? velmora::Error{} : runErr_;
}

velmora::Error Endpoint::listen() {
    std::unique_lock lock(mu_);
    const std::string words = "listen " + localAddr_.Network + " " + localAddr_.Address + ": ";
    if (listener_) retired_.push_back(std::move(listener_));
    const std::string& net = localAddr_.Network;
    if (net != "tcp" && net != "tcp4" && net != "tcp6") return velmora::Error::Text(words + "unknown network");
    std::string host, port;
    if (!uanet::SplitHostPort(localAddr_.Address, host, port))
        return velmora::Error::Text(words + "missing port in address");
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return velmora::Error::Text(words + "invalid port");
    // The listener takes IPv6 literals in brackets.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto l = tcp::Listener::Listen(host, static_cast<uint16_t>(value));
    if (!l) return l.error();
    listener_ = std::make_unique<tcp::Listener>(std::move(*l));
    return {};
}

tcp::Listener* Endpoint::Listener() {
    std::shared_lock lock(mu_);
    return listener_.get();
}

velmora::Error Endpoint::Close() {
    // The listener and the channels are closed outside mu_: closing a channel waits on its
    // socket, and the accept path, the connection threads and the connection list must
    // not wait for every channel of the endpoint meanwhile. The channels leave the table
    // before they are closed; closeMu_ keeps a second Close and the connection threads
    // that leave from closing them first. The listener stays stored (a later Listen
    // retires it), so the pointer stays valid.
    std::lock_guard closing(closeMu_);
    tcp::Listener* listener = nullptr;
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> channels;
    {
        std::unique_lock lock(mu_);
        listener = listener_.get();
        channels.swap(channels_);
    }
    std::vector<velmora::Error> errs;
    if (listener) errs.push_back(listener->Close());
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> failed;
    for (auto& [key, ch] : channels) {
        velmora::Error e = ch ? ch->Close() : velmora::Error{};
        if (!e) continue;
        errs.push_back(std::move(e));
        failed.emplace(key, std::move(ch));
    }
    if (!failed.empty()) {
        // A channel that did not close stays listed, unless a new connection took its
        // address meanwhile.
        std::unique_lock lock(mu_);
        channels_.merge(failed);
    }
    return velmora::Error::Join(std::move(errs));
}

std::string Endpoint::String() const {
    std::string s = uanet::EndpointURL(localAddr_, localPath_);
    if (remoteAddr_) s += "->" + uanet::EndpointURL(*remoteAddr_, remotePath_);
    return s;
}

}  // namespace velmora::endpoint
