#pragma once
// Fakes of the channel tests: an endpoint that holds limits (transport and decode) and a
// certificate and nothing else, a body written as its bytes stand, and the two ends of a loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "address_space/quiet_endpoint.h"
#include "platform/tcp.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "types/opc/codec.h"
#include "types/opc/ua.h"

namespace velmora::channel_testing {

class FakeEndpoint final : public endpoint_testing::QuietEndpoint {
public:
    ui::Acknowledge Limits;
    ui::Certificate Cert;
    opc::DecodeLimits Decode;

    ui::Acknowledge Acknowledge() const override { return Limits; }
    const opc::DecodeLimits& DecodeLimits() const override { return Decode; }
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

// The two ends of one loopback TCP connection: the one the listener accepted and the one
// that dialled it. Both are empty when the loopback could not be made.
struct LoopbackConns {
    tcp::Conn Accepted, Dialled;
};
inline LoopbackConns Loopback() {
    auto ln = tcp::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln.has_value()) << ln.error().Message();
    if (!ln) return {};
    auto c = tcp::Dial("127.0.0.1", ln->Port(), std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return {};
    auto s = ln->Accept(tcp::After(std::chrono::seconds(5)));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return {std::move(*s), std::move(*c)};
}

// A secure channel over `conn` with `limits` and the path "/", its tokens bounded to an
// hour.
inline std::shared_ptr<uasc::SecureConn> ChannelOver(tcp::Conn conn, const ui::Acknowledge& limits,
                                                     uasc::SecureConn::Now now = uasc::SecureConn::Clock::now) {
    return std::make_shared<uasc::SecureConn>(std::make_shared<uacp::Conn>(std::move(conn), limits, "/"), 3600000,
                                              std::move(now));
}

}  // namespace velmora::channel_testing
