#pragma once
// The transport connection as the secure channel and the message reader and writer see
// it: a TCP connection with the transport limits in force on it and its endpoint path.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/tcp.h"
#include "stack/ui/connection.h"

namespace velmora::ui {

class UACPConn {
public:
    virtual ~UACPConn() = default;

    // The limits in force (a copy).
    virtual ui::Acknowledge Acknowledge() const = 0;
    virtual void SetAcknowledge(const ui::Acknowledge& limits) = 0;
    virtual std::string Path() const = 0;

    // Reads what has arrived, at least one byte, under the read deadline.
    [[nodiscard]] virtual std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) = 0;
    // Writes exactly one encoded chunk, whole, after checking it against the limits.
    [[nodiscard]] virtual std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) = 0;

    // Replies to requests that have already arrived may travel together: while the
    // reading thread gathers, its writes are kept (in order) instead of sent, and go out
    // in one send with the next write that is not kept, from any thread, or at Flush.
    // Writes of other threads are never kept. A connection that cannot gather sends at
    // once.
    virtual void SetGathering(bool) {}
    // Sends what was kept, by `deadline`; nothing to do when nothing was.
    [[nodiscard]] virtual velmora::Error Flush(tcp::Deadline) { return velmora::Error(); }
    // Whether the gathering thread has kept anything for Flush to send. For that thread
    // only; a connection that cannot tell answers true.
    virtual bool HasKept() const { return true; }
    // Whether a whole message (its chunks up to a final or single one) has already been
    // read ahead, so that the next read of it will not wait. For the reading thread only.
    virtual bool WholeMessageBuffered() const { return false; }
    // Waits under the read deadline until input has arrived (true), holding no buffer of
    // the caller's; with `idle` above zero, false when nothing came for that long. A
    // connection that cannot wait so answers true at once and leaves the wait to Read.
    [[nodiscard]] virtual std::expected<bool, velmora::Error> AwaitInput(tcp::Clock::duration) { return true; }
    // Gives back what the connection keeps for reading ahead and for gathering replies,
    // while it idles; the next read or write takes it again. For the reading thread only.
    virtual void ReleaseIdle() {}
    // The instant by which the message read last had arrived whole (tcp::Conn::Arrived);
    // a connection that cannot tell answers now. For the reading thread only.
    virtual tcp::Clock::time_point Arrived() { return tcp::Clock::now(); }
    // The instant of the last receive (tcp::Conn::LastReceive), by which every byte read
    // so far had arrived; a connection that cannot tell answers now. For the reading
    // thread only.
    virtual tcp::Clock::time_point LastReceive() const { return tcp::Clock::now(); }
    // Notes what has arrived meanwhile, from any thread, without waiting
    // (tcp::Conn::NoteArrivals); false once the stream has ended.
    virtual bool NoteArrivals() { return true; }

    virtual std::string LocalAddr() const = 0;
    virtual std::string RemoteAddr() const = 0;
    [[nodiscard]] virtual velmora::Error SetDeadline(tcp::Deadline d) = 0;
    [[nodiscard]] virtual velmora::Error SetReadDeadline(tcp::Deadline d) = 0;
    [[nodiscard]] virtual velmora::Error SetWriteDeadline(tcp::Deadline d) = 0;

    // Ends the connection; a read blocked on it in another thread fails.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // Ends it without waiting on the peer: a read blocked on it in another thread fails,
    // and that thread's own Close releases it.
    [[nodiscard]] virtual velmora::Error Shutdown() { return Close(); }

    virtual std::string String() const = 0;
};

}  // namespace velmora::ui
