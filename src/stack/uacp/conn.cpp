#include "stack/uacp/conn.h"

#include <thread>

#include "types/status_code/status_code.h"

namespace velmora::uacp {

Conn::Conn(tcp::Conn conn, ui::Acknowledge limits, std::string path)
    : conn_(std::move(conn)), acknowledge_(limits), path_(std::move(path)) {}

ui::Acknowledge Conn::Acknowledge() const {
    std::lock_guard lock(acknowledgeLocker_);
    return acknowledge_;
}

void Conn::SetAcknowledge(const ui::Acknowledge& limits) {
    std::lock_guard lock(acknowledgeLocker_);
    acknowledge_ = limits;
}

std::expected<size_t, velmora::Error> Conn::Read(std::span<uint8_t> buf) { return conn_.Read(buf); }

std::expected<size_t, velmora::Error> Conn::Write(std::span<const uint8_t> chunk) {
    const ui::Acknowledge limits = Acknowledge();
    // A chunk too long for the 32-bit size field is too large for any limit.
    const uint64_t len = chunk.size();
    if ((limits.MaxMessageSize != 0 && len > limits.MaxMessageSize) || len > limits.SendBufferSize)
        return std::unexpected(status_code::BadTcpMessageTooLarge.ToError());
    std::lock_guard lock(writeLocker_);
    return conn_.Write(chunk);
}

velmora::Error Conn::Close() {
    if (velmora::Error e = conn_.Shutdown()) return e;
    std::this_thread::sleep_for(CloseLinger);
    return conn_.Close();
}

std::string Conn::String() const { return "uacp.Conn{" + path_ + " " + Acknowledge().String() + "}"; }

}  // namespace velmora::uacp
