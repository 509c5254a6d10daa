#pragma once
// The part of an endpoint that the component and channel fakes share.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_space/ui/endpoint.h"

namespace velmora::endpoint_testing {

// An endpoint whose table, addresses and descriptions are empty and whose Listen does
// nothing; fakes derive from it and define the limits, the certificate and Close.
class QuietEndpoint : public ui::Endpoint {
public:
    void AddSecureChannel(std::shared_ptr<ui::SecureChannel>) override {}
    void DeleteSecureChannel(const ui::SecureChannel&) override {}
    std::vector<tns::EndpointDescription> EndpointDescriptions() const override { return {}; }
    velmora::Error Listen() override { return {}; }
    tcp::Listener* Listener() override { return nullptr; }
    ui::NetAddr LocalAddr() const override { return {}; }
    std::string LocalPath() const override { return {}; }
    std::optional<ui::NetAddr> RemoteAddr() const override { return std::nullopt; }
    std::string RemotePath() const override { return {}; }
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> SecureChannels() const override { return {}; }
    void SetEndpointDescriptions(std::vector<tns::EndpointDescription>) override {}
};

}  // namespace velmora::endpoint_testing
