#pragma once
// Fakes of the channel tests: an endpoint that holds limits and a certificate and nothing
// else, and a body written as its bytes stand.
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_space/ui/endpoint.h"
#include "platform/tcp.h"
#include "types/opc/codec.h"
#include "types/opc/ua.h"

namespace velmora::channel_testing {

class FakeEndpoint final : public ui::Endpoint {
public:
    ui::Acknowledge Limits;
    ui::Certificate Cert;

    ui::Acknowledge Acknowledge() const override { return Limits; }
    void AddSecureChannel(std::shared_ptr<ui::SecureChannel>) override {}
    ui::Certificate Certificate() const override { return Cert; }
    velmora::Error Close() override { return {}; }
    void DeleteSecureChannel(const ui::SecureChannel&) override {}
    std::vector<tns::EndpointDescription> EndpointDescriptions() const override { return {}; }
    velmora::Error Listen() override { return {}; }
    tcp::Listener* Listener() override { return nullptr; }
    ui::NetAddr LocalAddr() const override { return {}; }
    std::string LocalPath() const override { return {}; }
    std::optional<ui::NetAddr> RemoteAddr() const override { return std::nullopt; }
    std::string RemotePath() const override { return {}; }
    std::map<std::string, std::shared_ptr<ui::SecureChannel>> SecureChannels() const override { return {}; }
    void SetAcknowledge(const ui::Acknowledge& a) override { Limits = a; }
    void SetCertificate(const ui::Certificate& c) override { Cert = c; }
    void SetEndpointDescriptions(std::vector<tns::EndpointDescription>) override {}
};

// A record whose bytes are written as they are: a request body the registry may not know.
struct RawBody final : opc::UA {
    opc::Bytes Data;
    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override {
        if (buf.size() < off + Data.size()) return std::unexpected(ShortBuffer());
        std::memcpy(buf.data() + off, Data.data(), Data.size());
        return off + Data.size();
    }
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf, size_t off) override { return off; }
    size_t SizeDefaultBinary() const override { return Data.size(); }
    std::string String() const override { return "raw"; }
};

}  // namespace velmora::channel_testing
