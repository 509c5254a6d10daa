#pragma once
// The transport connection of one accepted OPC UA TCP socket.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "stack/ui/uacp_conn.h"

namespace velmora::uacp {

class Conn : public ui::UACPConn {
public:
    // How long Close lets the peer take the end of the stream before the socket goes.
    static constexpr std::chrono::milliseconds CloseLinger{10};
    // Bytes of replies kept for one send at most; a reply beyond them is sent at once.
    static constexpr size_t GatherLimit = 64 * 1024;

    // `limits` are the endpoint's until the hello has been negotiated.
    Conn(tcp::Conn conn, ui::Acknowledge limits, std::string path);

    ui::Acknowledge Acknowledge() const override;
    void SetAcknowledge(const ui::Acknowledge& limits) override;
    std::string Path() const override { return path_; }

    [[nodiscard]] std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) override;
    // Refuses a chunk longer than the negotiated send buffer or maximum message size with
    // BadTcpMessageTooLarge before any byte reaches the socket.
    [[nodiscard]] std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) override;
    void SetGathering(bool on) override;
    [[nodiscard]] velmora::Error Flush(tcp::Deadline deadline) override;
    bool HasKept() const override { return kept_.load(std::memory_order_relaxed); }
    bool WholeMessageBuffered() const override;
    [[nodiscard]] std::expected<bool, velmora::Error> AwaitInput(tcp::Clock::duration idle) override {
        return conn_.AwaitInput(idle);
    }
    void ReleaseIdle() override;
    tcp::Clock::time_point Arrived() override { return conn_.Arrived(); }
    tcp::Clock::time_point LastReceive() const override { return conn_.LastReceive(); }
    bool NoteArrivals() override { return conn_.NoteArrivals(); }

    std::string LocalAddr() const override { return conn_.LocalAddr(); }
    std::string RemoteAddr() const override { return conn_.RemoteAddr(); }
    [[nodiscard]] velmora::Error SetDeadline(tcp::Deadline d) override { return conn_.SetDeadline(d); }
    [[nodiscard]] velmora::Error SetReadDeadline(tcp::Deadline d) override { return conn_.SetReadDeadline(d); }
    [[nodiscard]] velmora::Error SetWriteDeadline(tcp::Deadline d) override { return conn_.SetWriteDeadline(d); }

    // Shuts the socket down, which fails every read and write from then on (also one
    // blocked in another thread), waits CloseLinger and releases the socket.
    [[nodiscard]] velmora::Error Close() override;
    // Shuts the socket down and leaves its release (and the linger) to Close.
    [[nodiscard]] velmora::Error Shutdown() override { return conn_.Shutdown(); }

    std::string String() const override;  // "uacp.Conn{/opc ACK{0 65536 65536 0 0}}"

private:
    // Serialises writes so that chunks from the connection's thread and from the publish
    // threads reach the socket whole and in the order written. Never held together with
    // setAcknowledgeLocker_. Guards gathered_.
    std::mutex writeLocker_;
    // Chunks the gathering thread wrote and that have not been sent yet, in order.
    std::vector<uint8_t> gathered_;
    // Whether gathered_ holds anything: lets the gathering thread's Flush skip the lock
    // when it has kept nothing (it reads its own stores; a stale true costs one lock).
    std::atomic<bool> kept_{false};
    // The thread whose writes are gathered; none (the default id) when no thread's are.
    std::atomic<std::thread::id> gatherer_{};
    tcp::Conn conn_;
    // Serialises the setters of acknowledge_; taken alone. Readers (every chunk read or
    // written) take no lock.
    std::mutex setAcknowledgeLocker_;
    ui::AcknowledgeCell acknowledge_;
    const std::string path_;
};

}  // namespace velmora::uacp
