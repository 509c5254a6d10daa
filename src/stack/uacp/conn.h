#pragma once
// The transport connection of one accepted OPC UA TCP socket.
#include <chrono>
#include <mutex>
#include <string>

#include "platform/tcp.h"
#include "stack/ui/uacp_conn.h"

namespace velmora::uacp {

class Conn : public ui::UACPConn {
public:
    // How long Close lets the peer take the end of the stream before the socket goes.
    static constexpr std::chrono::milliseconds CloseLinger{10};

    // `limits` are the endpoint's until the hello has been negotiated.
    Conn(tcp::Conn conn, ui::Acknowledge limits, std::string path);

    ui::Acknowledge Acknowledge() const override;
    void SetAcknowledge(const ui::Acknowledge& limits) override;
    std::string Path() const override { return path_; }

    [[nodiscard]] std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) override;
    // Refuses a chunk longer than the negotiated send buffer or maximum message size with
    // BadTcpMessageTooLarge before any byte reaches the socket.
    [[nodiscard]] std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) override;

    std::string LocalAddr() const override { return conn_.LocalAddr(); }
    std::string RemoteAddr() const override { return conn_.RemoteAddr(); }
    [[nodiscard]] velmora::Error SetDeadline(tcp::Deadline d) override { return conn_.SetDeadline(d); }
    [[nodiscard]] velmora::Error SetReadDeadline(tcp::Deadline d) override { return conn_.SetReadDeadline(d); }
    [[nodiscard]] velmora::Error SetWriteDeadline(tcp::Deadline d) override { return conn_.SetWriteDeadline(d); }

    // Shuts the socket down, which fails every read and write from then on (also one
    // blocked in another thread), waits CloseLinger and releases the socket.
    [[nodiscard]] velmora::Error Close() override;

    std::string String() const override;  // "uacp.Conn{/opc ACK{0 65536 65536 0 0}}"

private:
    // Serialises writes so that chunks from the connection's thread and from the publish
    // threads reach the socket whole. Never held together with acknowledgeLocker_.
    std::mutex writeLocker_;
    tcp::Conn conn_;
    // Guards acknowledge_. Never held together with writeLocker_: Write copies the limits
    // and releases it first.
    mutable std::mutex acknowledgeLocker_;
    ui::Acknowledge acknowledge_;
    const std::string path_;
};

}  // namespace velmora::uacp
