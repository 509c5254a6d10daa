#pragma once
// The stages that prepare an endpoint at every start, in the endpoint's own thread and
// before it listens: supply the endpoint, set its limits, load or create its certificate
// and key, and set the descriptions that clients read.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "address_space/ui/endpoint.h"
#include "platform/line_logger.h"
#include "stack/service/single_service_provider.h"
#include "stack/ui/connection.h"

namespace velmora::service {

// Runs the next stage with the held endpoint as the endpoint argument, and forwards every
// endpoint operation to it. The branch it starts is the endpoint's run: the held endpoint
// hears of its begin and of its end (BeginRun, EndRun).
class Endpoint final : public SingleServiceProvider, public ui::Endpoint {
public:
    explicit Endpoint(std::shared_ptr<ui::Endpoint> held) : held_(std::move(held)) {}
    const std::shared_ptr<ui::Endpoint>& Held() const { return held_; }

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

    ui::Acknowledge Acknowledge() const override { return held_->Acknowledge(); }
    void AddSecureChannel(std::shared_ptr<ui::SecureChannel> c) override { held_->AddSecureChannel(std::move(c)); }
    ui::Certificate Certificate() const override { return held_->Certificate(); }
    [[nodiscard]] velmora::Error Close() override { return held_->Close(); }
    void DeleteSecureChannel(const ui::SecureChannel& c) override { held_->DeleteSecureChannel(c); }
    std::vector<tns::EndpointDescription> EndpointDescriptions() const override {
        return held_->EndpointDescriptions();
    }
    [[nodiscard]] velmora::Error Listen() override { return held_->Listen(); }
    tcp::Listener* Listener() override { return held_->Listener(); }
    ui::NetAddr LocalAddr() const override { return held_->LocalAddr(); }
    std::string LocalPath() const override { return held_->LocalPath(); }
    std::optional<ui::NetAddr> RemoteAddr() const override { return held_->RemoteAddr(); }
    std::string RemotePath() const override { return held_->RemotePath(); }
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> SecureChannels() const override {
        return held_->SecureChannels();
    }
    void SetAcknowledge(const ui::Acknowledge& a) override { held_->SetAcknowledge(a); }
    void SetCertificate(const ui::Certificate& c) override { held_->SetCertificate(c); }
    void SetEndpointDescriptions(std::vector<tns::EndpointDescription> d) override {
        held_->SetEndpointDescriptions(std::move(d));
    }
    const opc::DecodeLimits& DecodeLimits() const override { return held_->DecodeLimits(); }
    void BeginRun(std::stop_token run) override { held_->BeginRun(std::move(run)); }
    void EndRun(const velmora::Error& why) override { held_->EndRun(why); }
    [[nodiscard]] velmora::Error WaitListening(std::stop_token run, std::chrono::milliseconds timeout) override {
        return held_->WaitListening(std::move(run), timeout);
    }

private:
    std::shared_ptr<ui::Endpoint> held_;
};

// Sets its limits on the endpoint argument, then runs the next stage. The stage is also
// the limits record itself, with its codec and text.
class EndpointSetAcknowledge final : public SingleServiceProvider, public ui::Acknowledge {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Sets its certificate record on the endpoint argument, then runs the next stage.
class EndpointSetCertificate : public SingleServiceProvider {
public:
    ui::Certificate Certificate;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Loads the certificate and key from their files, or from the PEM texts, or creates a new
// self-signed pair (written to the files when they are configured), sets it on the
// endpoint and runs the next stage. A failure ends the branch before listening.
//
// Files that exist but cannot be loaded are never written over: each is renamed aside
// with a suffix of the UTC time (".20261215T164334Z") and the renaming is logged before
// the new pair is written; the new key always goes into a newly created file that only
// its owner may read.
//
// The stage changes its own fields while it runs (the record, and the PEM texts after a
// creation), so a pair created at one start is loaded from the texts at the next; it runs
// only in its endpoint's thread.
class EndpointLoadCertificate final : public EndpointSetCertificate {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::string Hosts;  // comma-separated names, addresses and URIs of a new certificate
    std::string CertPath;
    std::string KeyPath;
    std::string CertPEM;
    std::string KeyPEM;
    std::chrono::system_clock::time_point NotBefore;
    std::chrono::system_clock::time_point NotAfter;
    bool IsCA = false;
    int RSABits = 2048;
    // Where the renaming of unloadable files is reported; none: not reported.
    std::shared_ptr<const line_logger::Logger> Logger;
    // The time of a renaming's suffix; the system clock when empty.
    Clock Now;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

    [[nodiscard]] velmora::Error LoadOrCreateCertificates();
    [[nodiscard]] velmora::Error CreateCertificates();
    // Renames an existing certificate or key file aside, then writes CertPEM (mode 0666
    // less the umask) and KeyPEM (a new file, mode 0600). No folder is created.
    [[nodiscard]] velmora::Error WriteCertificates();

private:
    velmora::Error WriteCertificates(const velmora::Error& why);
    velmora::Error MoveAside(const std::string& path, const velmora::Error& why);
};

// Sets its descriptions on the endpoint argument, then runs the next stage.
class EndpointSetEndpointDescriptions final : public SingleServiceProvider {
public:
    std::vector<tns::EndpointDescription> EndpointDescriptions;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
