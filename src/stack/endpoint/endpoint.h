#pragma once
// The one endpoint implementation: a listening (or reverse-connect) address with its
// limits, certificate, descriptions, listener and the table of channels open on it.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "address_space/ui/endpoint.h"
#include "stack/ui/secure_channel.h"

namespace velmora::endpoint {

class Endpoint final : public ui::Endpoint {
public:
    Endpoint(ui::NetAddr localAddr, std::string localPath, std::optional<ui::NetAddr> remoteAddr = std::nullopt,
             std::string remotePath = {}, opc::DecodeLimits decodeLimits = {});

    ui::Acknowledge Acknowledge() const override;
    void AddSecureChannel(std::shared_ptr<ui::SecureChannel> channel) override;
    ui::Certificate Certificate() const override;
    // Closes the listener and every channel; a channel that fails to close stays in the
    // table. The errors come back joined. The listener stays stored.
    [[nodiscard]] velmora::Error Close() override;
    void DeleteSecureChannel(const ui::SecureChannel& channel) override;
    std::vector<tns::EndpointDescription> EndpointDescriptions() const override;
    // Opens a listener on the local address ("tcp", "tcp4" or "tcp6"; "host:port"), and
    // reports the outcome to the run begun last.
    [[nodiscard]] velmora::Error Listen() override;
    tcp::Listener* Listener() override;
    ui::NetAddr LocalAddr() const override { return localAddr_; }
    std::string LocalPath() const override { return localPath_; }
    std::optional<ui::NetAddr> RemoteAddr() const override { return remoteAddr_; }
    std::string RemotePath() const override { return remotePath_; }
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> SecureChannels() const override;
    void SetAcknowledge(const ui::Acknowledge& limits) override;
    void SetCertificate(const ui::Certificate& certificate) override;
    void SetEndpointDescriptions(std::vector<tns::EndpointDescription> descriptions) override;
    const opc::DecodeLimits& DecodeLimits() const override { return decodeLimits_; }
    void BeginRun(std::stop_token run) override;
    void EndRun(const velmora::Error& why) override;
    [[nodiscard]] velmora::Error WaitListening(std::stop_token run, std::chrono::milliseconds timeout) override;

    // The local URL, then "->" and the remote URL when there is a remote address.
    std::string String() const;

private:
    [[nodiscard]] velmora::Error listen();

    // Set at creation, never changed: read without the lock.
    const ui::NetAddr localAddr_;
    const std::string localPath_;
    const std::optional<ui::NetAddr> remoteAddr_;
    const std::string remotePath_;
    const opc::DecodeLimits decodeLimits_;

    // Held for the whole of Close, and by DeleteSecureChannel: one Close at a time, and a
    // connection thread that leaves waits until Close has closed what it took. Lock order:
    // closeMu_, then mu_.
    std::mutex closeMu_;
    // Guards the fields from here to retired_. Nothing else is taken while it is held, and
    // nothing is closed or written under it: Close takes the table out and closes the
    // channels outside it.
    mutable std::shared_mutex mu_;
    // Set under mu_ held exclusive; read without it (every request's size checks ask).
    ui::AcknowledgeCell acknowledge_;
    ui::Certificate certificate_;
    std::vector<tns::EndpointDescription> descriptions_;
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> channels_;
    std::unique_ptr<tcp::Listener> listener_;
    // Listeners replaced by a later Listen, kept so that a pointer handed out by Listener
    // never dangles while the endpoint lives.
    std::vector<std::unique_ptr<tcp::Listener>> retired_;

    // The record of the run begun last, for WaitListening. A leaf lock: Listen takes it
    // after mu_ is released, and nothing else is taken while it is held.
    enum class RunState : uint8_t { None, Starting, Listening, Ended };
    mutable std::mutex runMu_;
    std::condition_variable runCv_;
    std::stop_token run_;  // a copy keeps the run's stop state, so it is never mistaken for a later run's
    RunState runState_ = RunState::None;
    velmora::Error runErr_;
};

}  // namespace velmora::endpoint
