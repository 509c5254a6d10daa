#pragma once
// TCP sockets with deadlines.
//
// Every operation blocks the calling thread until it completes, its deadline passes, or
// another thread closes or shuts down the socket. Underneath each wait is a poll()
// bounded by the operation's deadline, except that a read on an accepted connection waits
// in recv() itself, under a receive timeout when it has a deadline (its descriptor is
// blocking; every other operation passes MSG_DONTWAIT, and dialed descriptors are
// non-blocking); sends use
// MSG_NOSIGNAL and SIGPIPE is ignored process-wide on first use, so a peer that goes away
// shows as an error, never as a signal.
//
// Closing from another thread: Shutdown() and Close() call shutdown() on the socket, which
// wakes any thread blocked in poll() or recv() on it; that thread's operation then fails with
// Closed(). The descriptor itself is released exactly once, by whoever is the last to stop
// using it (the closer, or the last blocked operation to return), so a number can never be
// reused by the OS while another thread is still waiting on it.
//
// A Conn or Listener may be used from several threads at once (one reader, writers, a
// closer); moving or destroying one must not race with its use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::tcp {

using Clock = std::chrono::steady_clock;
// A point after which an operation fails with Timeout(). NoDeadline waits for ever.
using Deadline = Clock::time_point;
inline constexpr Deadline NoDeadline = Deadline::max();

// A deadline `d` from now.
[[nodiscard]] Deadline After(Clock::duration d);

// Sentinels, matched with Error::Is through any wrapping words.
const Error& Timeout();  // "i/o timeout"
const Error& Closed();   // "use of closed network connection"
const Error& EndOfFile();  // "EOF": the peer closed its side in order

namespace detail {
struct Socket;
}

class Conn {
public:
    Conn();  // not connected: every operation fails with Closed()
    ~Conn();
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads at least one byte into `buf` (unless `buf` is empty) and returns the count.
    // The one-argument form uses the deadline set by SetReadDeadline/SetDeadline.
    [[nodiscard]] std::expected<size_t, Error> Read(std::span<uint8_t> buf);
    [[nodiscard]] std::expected<size_t, Error> Read(std::span<uint8_t> buf, Deadline deadline);
    // Fills `buf` completely; a peer that closes before then gives EndOfFile() (nothing
    // read) or a "unexpected EOF" error wrapping it (part read).
    [[nodiscard]] Error ReadFull(std::span<uint8_t> buf);
    [[nodiscard]] Error ReadFull(std::span<uint8_t> buf, Deadline deadline);
    // The bytes already taken from the kernel and not yet handed out, in order: what the
    // next reads return without waiting. For the reading thread only; valid until its
    // next read.
    std::span<const uint8_t> ReadAhead() const;
    // Waits, under the read deadline, until input has arrived: true then, with the bytes
    // that came taken ahead (the next read returns them without a system call). With
    // `idle` above zero, false when nothing came for that long (the deadline still
    // ahead). After ReleaseReadAhead a wait without `idle` holds no buffer: it only
    // looks. For the reading thread only.
    [[nodiscard]] std::expected<bool, Error> AwaitInput(Clock::duration idle = Clock::duration::zero());
    // Gives the read-ahead block back when it holds nothing unread; the next read maps
    // a new one. For the reading thread only.
    void ReleaseReadAhead();
    // Whether bytes have arrived that no read has taken yet, without waiting: the
    // read-ahead holds some, or the kernel does (one recv that only peeks). The end of the
    // stream is no byte. For the reading thread only.
    [[nodiscard]] std::expected<bool, Error> Waiting();
    // The instant by which every byte handed out by the reads so far had arrived: the
    // earliest look (NoteArrivals) or receive that found the last of them there. For the
    // reading thread only.
    Clock::time_point Arrived();
    // The instant of the last receive from the kernel (now, before the first): the one
    // look at the clock of each arrival, taken by the checks of what it brought. For the
    // reading thread only.
    Clock::time_point LastReceive() const;
    // Notes, without waiting, how many bytes have arrived by now (taken or still in the
    // kernel), for Arrived of the reads that will hand them out; false when the stream
    // has ended or failed, or was shut down. For any thread, also while the reader waits
    // elsewhere.
    bool NoteArrivals();
    // Writes all of `data` and returns its size. The one-argument form uses the deadline
    // set by SetWriteDeadline/SetDeadline.
    [[nodiscard]] std::expected<size_t, Error> Write(std::span<const uint8_t> data);
    [[nodiscard]] std::expected<size_t, Error> Write(std::span<const uint8_t> data, Deadline deadline);

    // Deadlines for the operations that take none; an operation reads its deadline when
    // it starts.
    [[nodiscard]] Error SetDeadline(Deadline d);
    [[nodiscard]] Error SetReadDeadline(Deadline d);
    [[nodiscard]] Error SetWriteDeadline(Deadline d);

    // Ends both directions: blocked and later operations fail with Closed(), the peer
    // sees the end of the stream. The descriptor stays held until Close or destruction.
    [[nodiscard]] Error Shutdown();
    // Shutdown, then releases the descriptor (at once, or when the last operation still
    // running on it returns). A second Close gives Closed().
    [[nodiscard]] Error Close();

    // "host:port" texts ("[::1]:4840" for IPv6), fixed when the connection was made.
    std::string LocalAddr() const;
    std::string RemoteAddr() const;

    bool Valid() const { return s_ != nullptr; }

private:
    friend class Listener;
    friend std::expected<Conn, Error> Dial(std::string_view, uint16_t, Clock::duration);
    explicit Conn(std::unique_ptr<detail::Socket> s);
    std::unique_ptr<detail::Socket> s_;
};

// Connects to host:port (a numeric address or a name), giving up after `timeout`.
[[nodiscard]] std::expected<Conn, Error> Dial(std::string_view host, uint16_t port, Clock::duration timeout);

class Listener {
public:
    Listener();
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on host:port. An empty host or "*" means every IPv4 interface; port 0 lets
    // the OS choose (read it back with Port()).
    [[nodiscard]] static std::expected<Listener, Error> Listen(std::string_view host, uint16_t port);

    // Waits for the next connection. Close() from another thread makes it fail with
    // Closed(); a passed deadline with Timeout().
    [[nodiscard]] std::expected<Conn, Error> Accept(Deadline deadline = NoDeadline);

    // Stops listening and wakes a blocked Accept; the descriptor is released once no
    // Accept is still running on it. A second Close gives Closed().
    [[nodiscard]] Error Close();

    std::string Addr() const;  // "host:port"
    uint16_t Port() const;

    bool Valid() const { return s_ != nullptr; }

private:
    explicit Listener(std::unique_ptr<detail::Socket> s);
    std::unique_ptr<detail::Socket> s_;
};

// A port that `host` can be listened on now, for a server told its port that binds it a
// while later (a child process, or an assembly built first). It is drawn at random below
// the OS's range of ports for outgoing connections, so no connection made in the meantime,
// by any process, can take it as its local port; ports already handed out by this process
// are not drawn again. Port 0 binding is the better choice wherever the server can report
// the port it got.
[[nodiscard]] std::expected<uint16_t, Error> PortToListenOnLater(std::string_view host);

}  // namespace velmora::tcp
