#include "stack/uacp/conn.h"

#include <cstring>
#include <thread>

#include "types/status_code/status_code.h"

namespace velmora::uacp {

Conn::Conn(tcp::Conn conn, ui::Acknowledge limits, std::string path)
    : conn_(std::move(conn)), acknowledge_(limits), path_(std::move(path)) {}

ui::Acknowledge Conn::Acknowledge() const { return acknowledge_.Load(); }

void Conn::SetAcknowledge(const ui::Acknowledge& limits) {
    std::lock_guard lock(setAcknowledgeLocker_);
    acknowledge_.Store(limits);
}

std::expected<size_t, velmora::Error> Conn::Read(std::span<uint8_t> buf) { return conn_.Read(buf); }

std::expected<size_t, velmora::Error> Conn::Write(std::span<const uint8_t> chunk) {
    const ui::Acknowledge limits = Acknowledge();
    // A chunk too long for the 32-bit size field is too large for any limit.
    const uint64_t len = chunk.size();
    if ((limits.MaxMessageSize != 0 && len > limits.MaxMessageSize) || len > limits.SendBufferSize)
        return std::unexpected(status_code::BadTcpMessageTooLarge.ToError());
    std::lock_guard lock(writeLocker_);
    const bool keep = gatherer_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (keep && gathered_.size() + chunk.size() <= GatherLimit) {
        gathered_.insert(gathered_.end(), chunk.begin(), chunk.end());
        kept_.store(true, std::memory_order_relaxed);
        return chunk.size();
    }
    if (gathered_.empty()) return conn_.Write(chunk);
    // What was kept goes first, in the same send.
    gathered_.insert(gathered_.end(), chunk.begin(), chunk.end());
    auto w = conn_.Write(gathered_);
    gathered_.clear();
    kept_.store(false, std::memory_order_relaxed);
    if (!w) return std::unexpected(w.error());
    return chunk.size();
}

void Conn::SetGathering(bool on) {
    gatherer_.store(on ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

velmora::Error Conn::Flush(tcp::Deadline deadline) {
    if (!kept_.load(std::memory_order_relaxed)) return velmora::Error();
    std::lock_guard lock(writeLocker_);
    if (gathered_.empty()) return velmora::Error();
    auto w = conn_.Write(gathered_, deadline);
    gathered_.clear();
    kept_.store(false, std::memory_order_relaxed);
    return w ? velmora::Error() : w.error();
}

bool Conn::WholeMessageBuffered() const {
    const std::span<const uint8_t> ahead = conn_.ReadAhead();
    // Intermediate chunks ("C") are joined with the ones after them, so only a final or
    // single chunk that has arrived whole completes a message.
    for (size_t off = 0; ahead.size() - off >= 8;) {
        uint32_t size = 0;
        std::memcpy(&size, ahead.data() + off + 4, 4);
        if (size < 8 || size > ahead.size() - off) return false;
        if (ahead[off + 3] != 'C') return true;
        off += size;
    }
    return false;
}

void Conn::ReleaseIdle() {
    conn_.ReleaseReadAhead();
    std::lock_guard lock(writeLocker_);
    // A batch's worth of room, kept from the last time replies were gathered.
    if (gathered_.empty()) std::vector<uint8_t>().swap(gathered_);
}

velmora::Error Conn::Close() {
    // Replies kept for a batch still go to the peer (unless a writer is busy, whose own
    // send has then taken them or is about to fail with the socket).
    if (std::unique_lock lock(writeLocker_, std::try_to_lock); lock.owns_lock() && !gathered_.empty()) {
        (void)conn_.Write(gathered_, tcp::After(CloseLinger));
        gathered_.clear();
        kept_.store(false, std::memory_order_relaxed);
    }
    if (velmora::Error e = conn_.Shutdown()) return e;
    std::this_thread::sleep_for(CloseLinger);
    return conn_.Close();
}

std::string Conn::String() const { return "uacp.Conn{" + path_ + " " + Acknowledge().String() + "}"; }

}  // namespace velmora::uacp
