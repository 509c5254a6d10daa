#pragma once
// Fakes of the channel tests: an endpoint that holds limits and a certificate and nothing
// else, and a body written as its bytes stand.
#include <cstring>
#include <memory>
#include <string>

#include "address_space/quiet_endpoint.h"
#include "types/opc/codec.h"
#include "types/opc/ua.h"

namespace velmora::channel_testing {

class FakeEndpoint final : public endpoint_testing::QuietEndpoint {
public:
    ui::Acknowledge Limits;
    ui::Certificate Cert;

    ui::Acknowledge Acknowledge() const override { return Limits; }
    ui::Certificate Certificate() const override { return Cert; }
    velmora::Error Close() override { return {}; }
    void SetAcknowledge(const ui::Acknowledge& a) override { Limits = a; }
    void SetCertificate(const ui::Certificate& c) override { Cert = c; }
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
