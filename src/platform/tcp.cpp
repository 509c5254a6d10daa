#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "platform/memory.h"

namespace velmora::tcp {

Deadline After(Clock::duration d) { return Clock::now() + d; }

const Error& Timeout() {
    static const Error e = Error::Text("i/o timeout");
    return e;
}

const Error& Closed() {
    static const Error e = Error::Text("use of closed network connection");
    return e;
}

const Error& EndOfFile() {
    static const Error e = Error::Text("EOF");
    return e;
}

namespace detail {

// One descriptor and the threads using it.
struct Socket {
    // Serialises Shutdown, Close and the release of fd. Taken only briefly, never while
    // waiting, and not by an operation that merely takes fd and gives it back.
    std::mutex mu;
    int fd = -1;
    // The operations running on fd, and kReleased once Close was called, in one word: an
    // operation takes and returns the descriptor with one atomic step each. Whichever of
    // the closer and the users leaves it with no users and kReleased set closes fd.
    static constexpr uint32_t kReleased = 1u << 31;
    std::atomic<uint32_t> use{0};
    std::atomic<bool> shut{false};
    std::atomic<Deadline::rep> readDeadline{NoDeadline.time_since_epoch().count()};
    std::atomic<Deadline::rep> writeDeadline{NoDeadline.time_since_epoch().count()};
    std::string local, remote;
    uint16_t localPort = 0;
    // Bytes taken from the kernel ahead of the reader's asks: a read takes whatever has
    // arrived (up to the block) in one recv, so a message's header and body, or requests
    // that arrive together, cost one system call. Only the one reader touches these. The
    // block is mapped on first use and may be given back while the connection idles.
    memory::PageBlock ahead;
    size_t aheadPos = 0, aheadEnd = 0;
    // Bytes received from the kernel so far, and the instant of the last receive: the one
    // look at the clock of each arrival, which the token check, the request's deadlines
    // and the next idle wait all take. Written by the reader alone; `taken` is read by
    // NoteArrivals from any thread.
    std::atomic<uint64_t> taken{0};
    Clock::time_point lastReceive{};
    // Guards arrivals; a leaf, taken for one look or one lookup.
    std::mutex arrivalsMu;
    // Looks that found more bytes arrived than before: `Through` bytes of the stream had
    // arrived at `At`. Both grow along the list; what the reads handed out is dropped.
    struct Arrival {
        uint64_t Through = 0;
        Clock::time_point At{};
    };
    std::vector<Arrival> arrivals;
    // Whether arrivals may hold any: the reads of a connection nobody looked at take no lock.
    std::atomic<bool> noted{false};
    // Accepted descriptors block; their reads with a deadline wait in recv under a
    // receive timeout (SO_RCVTIMEO), which stays set between reads so that the common
    // read costs no system call to arm it. Zero: no timeout set. Reader only.
    bool blocking = false;
    Clock::duration armed = Clock::duration::zero();

    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace detail

namespace {

using detail::Socket;

void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Error Errno(int e) { return Error::Text(std::strerror(e)); }

std::string AddrText(const sockaddr_storage& sa, uint16_t* port = nullptr) {
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t p = 0;
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        p = ntohs(in.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        p = ntohs(in6.sin6_port);
        if (port) *port = p;
        return "[" + std::string(host) + "]:" + std::to_string(p);
    } else {
        return "?";
    }
    if (port) *port = p;
    return std::string(host) + ":" + std::to_string(p);
}

std::string LocalOf(int fd, uint16_t* port = nullptr) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    return AddrText(sa, port);
}

std::string RemoteOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    return AddrText(sa);
}

// Holds the descriptor for one operation; the last holder after a Close releases it.
class Use {
public:
    explicit Use(Socket* s) : s_(s) {
        if (!s_) return;
        const uint32_t before = s_->use.fetch_add(1, std::memory_order_acq_rel);
        if ((before & Socket::kReleased) || s_->shut.load()) {
            Leave();
            return;
        }
        // No close can come before this use is given back.
        held_ = true;
        fd_ = s_->fd;
    }
    ~Use() {
        if (held_) Leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int Fd() const { return fd_; }

private:
    void Leave() {
        if (s_->use.fetch_sub(1, std::memory_order_acq_rel) != (Socket::kReleased | 1)) return;
        std::lock_guard lock(s_->mu);
        if (s_->fd >= 0) {
            ::close(s_->fd);
            s_->fd = -1;
        }
    }

    Socket* s_;
    bool held_ = false;
    int fd_ = -1;
};

// Waits until fd is ready for `events`, the deadline passes, or the socket is shut down.
Error Wait(Socket& s, int fd, short events, Deadline deadline) {
    for (;;) {
        if (s.shut.load()) return Closed();
        int ms = -1;
        if (deadline != NoDeadline) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Timeout();
            // Round up so that a wake-up never comes before the deadline.
            ms = static_cast<int>(std::min<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Errno(errno);
        }
        if (s.shut.load()) return Closed();
        if (r > 0) return {};
    }
}

Deadline Load(const std::atomic<Deadline::rep>& a) { return Deadline(Deadline::duration(a.load())); }

std::string Pair(const Socket* s) { return s ? s->local + "->" + s->remote : std::string("?"); }

// Shuts both directions down once; the peer's reset or an earlier end is no failure here.
Error ShutdownLocked(Socket& s) {
    if (s.shut.exchange(true)) return {};
    if (::shutdown(s.fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return Errno(errno);
    return {};
}

Error CloseSocket(Socket* s, const std::string& words) {
    if (!s) return Error::Wrap(words, Closed());
    std::lock_guard lock(s->mu);
    const uint32_t before = s->use.fetch_or(Socket::kReleased, std::memory_order_acq_rel);
    if (before & Socket::kReleased) return Error::Wrap(words, Closed());
    Error err = ShutdownLocked(*s);
    if (before == 0 && s->fd >= 0) {
        if (::close(s->fd) != 0 && err.Ok()) err = Errno(errno);
        s->fd = -1;
    }
    return Error::Wrap(words, std::move(err));
}

}  // namespace

// ---- Conn ----

Conn::Conn() = default;
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::Conn(std::unique_ptr<detail::Socket> s) : s_(std::move(s)) {}

std::expected<size_t, Error> Conn::Read(std::span<uint8_t> buf) {
    return Read(buf, s_ ? Load(s_->readDeadline) : NoDeadline);
}

namespace {

// The read-ahead block's size: an ask smaller than it reads into it.
constexpr size_t kAhead = 64 * 1024;

// The steady clock at the grain of the kernel's tick (a few milliseconds), which costs a
// wait far less than the fine one: it only starts the wait's first stretch.
Clock::time_point CoarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A deadline at least this far off may be measured from a coarse instant (see RecvWait):
// far above the coarse clock's tick.
constexpr Clock::duration kFar = std::chrono::milliseconds(200);

// The grain of CoarseNow, read once.
Clock::duration CoarseTick() {
    static const Clock::duration tick = [] {
        timespec res{};
        if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return Clock::duration(std::chrono::milliseconds(10));
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(res.tv_sec) +
                                                           std::chrono::nanoseconds(res.tv_nsec));
    }();
    return tick;
}

// What one wait in recv came to: bytes, or the end of an idle wait (Idle), or an error.
constexpr size_t kIdle = 0;

// Receives into `into` (`room` bytes, with `flags`) once something has arrived, by
// `deadline`; a wait that reaches `idleUntil` first (before the deadline) gives kIdle.
//
// An accepted (blocking) descriptor waits in recv itself: one system call where a poll
// and a second recv would be two more on every message; shutdown() wakes it as it wakes
// poll. A deadline is kept by the receive timeout, armed only when the one set would
// outlast it: to half of what is left, so that the next reads toward the same deadline
// find it armed; after a wake-up that came early, to all of it. A non-blocking
// descriptor answers EAGAIN and waits in poll.
//
// `startedAt` is the instant the wait starts at as the caller read it, on the coarse clock
// (never later than the fine one, and behind it by at most a tick). It serves the first
// arming only when the deadline is far (kFar), as what is left less two ticks, which is
// never more than is really left: the arming ends before the deadline, and the stretches
// after it read the fine clock. A near deadline reads the fine clock at once.
template <class Words>
std::expected<size_t, Error> RecvWait(Socket& sock, int fd, uint8_t* into, size_t room, int flags, Deadline deadline,
                                      Deadline idleUntil, const Words& words, Clock::time_point startedAt) {
    const bool idleFirst = idleUntil != NoDeadline && (deadline == NoDeadline || idleUntil < deadline);
    const Deadline until = idleFirst ? idleUntil : deadline;
    const bool inRecv = sock.blocking;
    bool early = false;
    bool first = true;
    for (;;) {
        if (inRecv) {
            Clock::duration want = Clock::duration::zero();
            if (until != NoDeadline) {
                // From the coarse instant, less two of its ticks: never more than is left.
                Clock::duration left = first ? until - startedAt - 2 * CoarseTick() : Clock::duration::zero();
                if (!first || left < kFar) left = until - Clock::now();
                first = false;
                if (left <= Clock::duration::zero()) {
                    if (idleFirst) return kIdle;
                    return std::unexpected(Error::Wrap(words(), Timeout()));
                }
                if (early)
                    want = left;
                else if (sock.armed == Clock::duration::zero() || sock.armed > left)
                    want = left < std::chrono::milliseconds(20) ? left : left / 2;
                else
                    want = sock.armed;
            }
            if (want != sock.armed) {
                const auto us = std::chrono::ceil<std::chrono::microseconds>(want).count();
                timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
                if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
                    return std::unexpected(Error::Wrap(words(), Errno(errno)));
                sock.armed = want;
            }
        }
        ssize_t n = ::recv(fd, into, room, flags | (inRecv ? 0 : MSG_DONTWAIT));
        if (n > 0) return static_cast<size_t>(n);
        if (sock.shut.load()) return std::unexpected(Error::Wrap(words(), Closed()));
        if (n == 0) return std::unexpected(EndOfFile());
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::Wrap(words(), Errno(errno)));
        if (inRecv) {
            early = true;  // the receive timeout ran out; the loop checks the deadline
            continue;
        }
        if (Error e = Wait(sock, fd, POLLIN, until)) {
            if (idleFirst && e.Is(Timeout())) return kIdle;
            return std::unexpected(Error::Wrap(words(), e));
        }
    }
}

// After a receive of `n` bytes.
void Received(Socket& sock, size_t n) {
    sock.taken.store(sock.taken.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    sock.lastReceive = Clock::now();
}

// The most looks kept: past them the last one stands for the bytes that came since, so
// that they count as arrived no later than they did.
constexpr size_t kMostArrivals = 256;

}  // namespace

std::expected<size_t, Error> Conn::Read(std::span<uint8_t> buf, Deadline deadline) {
    // The words of an error, made only when there is one.
    const auto words = [this] { return "read tcp " + Pair(s_.get()) + ": "; };
    if (!s_ || s_->shut.load()) return std::unexpected(Error::Wrap(words(), Closed()));
    if (buf.empty()) return 0;
    Socket& sock = *s_;
    if (sock.aheadPos < sock.aheadEnd) {
        const size_t n = std::min(buf.size(), sock.aheadEnd - sock.aheadPos);
        std::memcpy(buf.data(), sock.ahead.Data() + sock.aheadPos, n);
        sock.aheadPos += n;
        return n;
    }
    Use use(s_.get());
    if (use.Fd() < 0) return std::unexpected(Error::Wrap(words(), Closed()));
    // An ask smaller than the block reads into the block; a larger one straight into the
    // caller's buffer.
    bool viaAhead = buf.size() < kAhead;
    if (viaAhead && sock.ahead.Empty()) {
        sock.ahead = memory::PageBlock(kAhead);
        viaAhead = !sock.ahead.Empty();  // no memory for it: the caller's buffer serves
    }
    uint8_t* into = viaAhead ? sock.ahead.Data() : buf.data();
    const size_t room = viaAhead ? kAhead : buf.size();
    auto n = RecvWait(sock, use.Fd(), into, room, 0, deadline, NoDeadline, words, CoarseNow());
    if (!n) return std::unexpected(n.error());
    Received(sock, *n);
    if (!viaAhead) return *n;
    const size_t give = std::min(buf.size(), *n);
    std::memcpy(buf.data(), into, give);
    sock.aheadPos = give;
    sock.aheadEnd = *n;
    return give;
}

std::expected<bool, Error> Conn::AwaitInput(Clock::duration idle) {
    const auto words = [this] { return "read tcp " + Pair(s_.get()) + ": "; };
    if (!s_ || s_->shut.load()) return std::unexpected(Error::Wrap(words(), Closed()));
    Socket& sock = *s_;
    if (sock.aheadPos < sock.aheadEnd) return true;
    Use use(s_.get());
    if (use.Fd() < 0) return std::unexpected(Error::Wrap(words(), Closed()));
    const Deadline deadline = Load(sock.readDeadline);
    // One look at the (coarse) clock starts both the idle time and the wait.
    const Clock::time_point startedAt = CoarseNow();
    const Deadline idleUntil = idle > Clock::duration::zero() ? startedAt + idle : NoDeadline;
    if (idleUntil == NoDeadline && sock.ahead.Empty()) {
        // Waiting without the block: the byte is looked at, not taken.
        uint8_t peek = 0;
        auto n = RecvWait(sock, use.Fd(), &peek, 1, MSG_PEEK, deadline, NoDeadline, words, startedAt);
        if (!n) return std::unexpected(n.error());
        return true;
    }
    if (sock.ahead.Empty()) {
        sock.ahead = memory::PageBlock(kAhead);
        if (sock.ahead.Empty()) {
            uint8_t peek = 0;
            auto n = RecvWait(sock, use.Fd(), &peek, 1, MSG_PEEK, deadline, idleUntil, words, startedAt);
            if (!n) return std::unexpected(n.error());
            return *n != kIdle;
        }
    }
    auto n = RecvWait(sock, use.Fd(), sock.ahead.Data(), kAhead, 0, deadline, idleUntil, words, startedAt);
    if (!n) return std::unexpected(n.error());
    if (*n == kIdle) return false;
    Received(sock, *n);
    sock.aheadPos = 0;
    sock.aheadEnd = *n;
    return true;
}

void Conn::ReleaseReadAhead() {
    if (!s_ || s_->aheadPos < s_->aheadEnd) return;
    s_->ahead = memory::PageBlock();
    s_->aheadPos = s_->aheadEnd = 0;
}

std::expected<bool, Error> Conn::Waiting() {
    const auto words = [this] { return "read tcp " + Pair(s_.get()) + ": "; };
    if (!s_ || s_->shut.load()) return std::unexpected(Error::Wrap(words(), Closed()));
    if (s_->aheadPos < s_->aheadEnd) return true;
    Use use(s_.get());
    if (use.Fd() < 0) return std::unexpected(Error::Wrap(words(), Closed()));
    uint8_t peek = 0;
    for (;;) {
        const ssize_t n = ::recv(use.Fd(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return std::unexpected(Error::Wrap(words(), Errno(errno)));
    }
}

Clock::time_point Conn::Arrived() {
    if (!s_) return Clock::now();
    Socket& sock = *s_;
    // The receive that took the last byte handed out is the latest one: a read receives
    // only once everything before has been handed out.
    Clock::time_point at = sock.lastReceive == Clock::time_point{} ? Clock::now() : sock.lastReceive;
    if (!sock.noted.load(std::memory_order_acquire)) return at;
    const uint64_t out = sock.taken.load(std::memory_order_relaxed) - (sock.aheadEnd - sock.aheadPos);
    std::lock_guard lock(sock.arrivalsMu);
    auto& a = sock.arrivals;
    const auto first = std::find_if(a.begin(), a.end(), [&](const auto& e) { return e.Through >= out; });
    if (first != a.end()) at = std::min(at, first->At);
    // Later reads hand out later bytes only.
    a.erase(a.begin(), std::find_if(a.begin(), a.end(), [&](const auto& e) { return e.Through > out; }));
    if (a.empty()) sock.noted.store(false, std::memory_order_relaxed);
    return at;
}

bool Conn::NoteArrivals() {
    if (!s_ || s_->shut.load()) return false;
    Use use(s_.get());
    if (use.Fd() < 0) return false;
    Socket& sock = *s_;
    uint8_t peek = 0;
    ssize_t n = 0;
    do {
        n = ::recv(use.Fd(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;  // the peer ended the stream
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    int queued = 0;
    if (::ioctl(use.Fd(), FIONREAD, &queued) != 0 || queued <= 0) return true;
    const Clock::time_point now = Clock::now();
    const uint64_t through = sock.taken.load(std::memory_order_relaxed) + static_cast<uint64_t>(queued);
    std::lock_guard lock(sock.arrivalsMu);
    auto& a = sock.arrivals;
    if (!a.empty() && a.back().Through >= through) return true;
    if (a.size() < kMostArrivals)
        a.push_back({through, now});
    else
        a.back().Through = through;
    sock.noted.store(true, std::memory_order_release);
    return true;
}

Clock::time_point Conn::LastReceive() const {
    if (!s_ || s_->lastReceive == Clock::time_point{}) return Clock::now();
    return s_->lastReceive;
}

std::span<const uint8_t> Conn::ReadAhead() const {
    if (!s_ || s_->aheadPos >= s_->aheadEnd) return {};
    return std::span<const uint8_t>(s_->ahead.Data() + s_->aheadPos, s_->aheadEnd - s_->aheadPos);
}

Error Conn::ReadFull(std::span<uint8_t> buf) { return ReadFull(buf, s_ ? Load(s_->readDeadline) : NoDeadline); }

Error Conn::ReadFull(std::span<uint8_t> buf, Deadline deadline) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = Read(buf.subspan(got), deadline);
        if (!n) {
            if (got > 0 && n.error().Is(EndOfFile())) return Error::Wrap("unexpected ", n.error());
            return n.error();
        }
        got += *n;
    }
    return {};
}

std::expected<size_t, Error> Conn::Write(std::span<const uint8_t> data) {
    return Write(data, s_ ? Load(s_->writeDeadline) : NoDeadline);
}

std::expected<size_t, Error> Conn::Write(std::span<const uint8_t> data, Deadline deadline) {
    // The words of an error, made only when there is one.
    const auto wordsOf = [this] { return "write tcp " + Pair(s_.get()) + ": "; };
    Use use(s_.get());
    if (use.Fd() < 0) return std::unexpected(Error::Wrap(wordsOf(), Closed()));
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(use.Fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (s_->shut.load()) return std::unexpected(Error::Wrap(wordsOf(), Closed()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(Error::Wrap(wordsOf(), Errno(errno)));
        if (Error e = Wait(*s_, use.Fd(), POLLOUT, deadline)) return std::unexpected(Error::Wrap(wordsOf(), e));
    }
    return sent;
}

Error Conn::SetDeadline(Deadline d) {
    if (Error e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
}

Error Conn::SetReadDeadline(Deadline d) {
    if (!s_) return Error::Wrap("set read deadline: ", Closed());
    s_->readDeadline.store(d.time_since_epoch().count());
    return {};
}

Error Conn::SetWriteDeadline(Deadline d) {
    if (!s_) return Error::Wrap("set write deadline: ", Closed());
    s_->writeDeadline.store(d.time_since_epoch().count());
    return {};
}

Error Conn::Shutdown() {
    const std::string words = "shutdown tcp " + Pair(s_.get()) + ": ";
    if (!s_) return Error::Wrap(words, Closed());
    std::lock_guard lock(s_->mu);
    if (s_->use.load(std::memory_order_acquire) & Socket::kReleased) return Error::Wrap(words, Closed());
    return Error::Wrap(words, ShutdownLocked(*s_));
}

Error Conn::Close() { return CloseSocket(s_.get(), "close tcp " + Pair(s_.get()) + ": "); }

std::string Conn::LocalAddr() const { return s_ ? s_->local : std::string(); }
std::string Conn::RemoteAddr() const { return s_ ? s_->remote : std::string(); }

// ---- Dial ----

namespace {

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

Error Resolve(std::string_view host, uint16_t port, bool passive, AddrInfo& out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    hints.ai_family = AF_UNSPEC;
    std::string h(host);
    const char* node = h.c_str();
    if (passive && (h.empty() || h == "*")) {
        node = nullptr;
        hints.ai_family = AF_INET;
    }
    // Bracketed IPv6 literals as written in addresses.
    if (node && h.size() > 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
        node = h.c_str();
    }
    std::string service = std::to_string(port);
    int r = getaddrinfo(node, service.c_str(), &hints, &out.list);
    if (r != 0) return Error::Text(std::string("lookup ") + std::string(host) + ": " + gai_strerror(r));
    return {};
}

std::unique_ptr<Socket> Adopt(int fd) {
    auto s = std::make_unique<Socket>();
    s->fd = fd;
    s->local = LocalOf(fd, &s->localPort);
    s->remote = RemoteOf(fd);
    return s;
}

std::expected<int, Error> ConnectOne(const addrinfo* ai, Deadline deadline) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return std::unexpected(Errno(errno));
    auto fail = [fd](Error e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail(Errno(errno));
        Socket probe;  // for Wait's shut flag only
        Error e = Wait(probe, fd, POLLOUT, deadline);
        if (e) return fail(e);
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return fail(Errno(errno));
        if (soErr != 0) return fail(Errno(soErr));
    }
    int one = 1;
    // Chunks are written whole; waiting to merge them only adds latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::expected<Conn, Error> Dial(std::string_view host, uint16_t port, Clock::duration timeout) {
    IgnoreSigpipe();
    const std::string words = "dial tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
    Deadline deadline = After(timeout);
    AddrInfo ai;
    if (Error e = Resolve(host, port, false, ai)) return std::unexpected(Error::Wrap(words, e));
    Error last = Error::Text("no address");
    for (const addrinfo* p = ai.list; p; p = p->ai_next) {
        auto fd = ConnectOne(p, deadline);
        if (fd) return Conn(Adopt(*fd));
        last = fd.error();
        if (last.Is(Timeout())) break;
    }
    return std::unexpected(Error::Wrap(words, last));
}

// ---- Listener ----

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::Listener(std::unique_ptr<detail::Socket> s) : s_(std::move(s)) {}

std::expected<Listener, Error> Listener::Listen(std::string_view host, uint16_t port) {
    IgnoreSigpipe();
    const std::string words = "listen tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
    AddrInfo ai;
    if (Error e = Resolve(host, port, true, ai)) return std::unexpected(Error::Wrap(words, e));
    Error last = Error::Text("no address");
    for (const addrinfo* p = ai.list; p; p = p->ai_next) {
        int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            last = Errno(errno);
            continue;
        }
        int one = 1;
        // A restarted server may bind again while old connections sit in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, p->ai_addr, p->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            last = Errno(errno);
            ::close(fd);
            continue;
        }
        auto s = std::make_unique<Socket>();
        s->fd = fd;
        s->local = LocalOf(fd, &s->localPort);
        return Listener(std::move(s));
    }
    return std::unexpected(Error::Wrap(words, last));
}

std::expected<Conn, Error> Listener::Accept(Deadline deadline) {
    const std::string words = "accept tcp " + (s_ ? s_->local : std::string("?")) + ": ";
    Use use(s_.get());
    if (use.Fd() < 0) return std::unexpected(Error::Wrap(words, Closed()));
    for (;;) {
        // Blocking, for the reads without a deadline; every other operation on it passes
        // MSG_DONTWAIT and waits in poll.
        int fd = ::accept4(use.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto s = Adopt(fd);
            s->blocking = true;
            return Conn(std::move(s));
        }
        if (s_->shut.load()) return std::unexpected(Error::Wrap(words, Closed()));
        // A connection that was reset before we took it is the client's loss, not ours.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::Wrap(words, Errno(errno)));
        if (Error e = Wait(*s_, use.Fd(), POLLIN, deadline)) return std::unexpected(Error::Wrap(words, e));
    }
}

Error Listener::Close() { return CloseSocket(s_.get(), "close tcp " + (s_ ? s_->local : std::string("?")) + ": "); }

std::string Listener::Addr() const { return s_ ? s_->local : std::string(); }
uint16_t Listener::Port() const { return s_ ? s_->localPort : 0; }

std::expected<uint16_t, Error> PortToListenOnLater(std::string_view host) {
    // The lowest port the OS may give an outgoing connection; 32768 is the common default.
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    constexpr unsigned first = 10000;
    static std::mutex mu;
    static std::set<uint16_t> handedOut;  // guarded by mu
    static std::mt19937 pick{std::random_device{}()};
    std::lock_guard lock(mu);
    for (int attempt = 0; low > first && attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(first, low - 1)(pick));
        if (handedOut.contains(port)) continue;
        auto l = Listener::Listen(host, port);
        if (!l) continue;
        (void)l->Close();  // only the number was wanted
        handedOut.insert(port);
        return port;
    }
    // No room below the range: one that the OS picks, free for now.
    auto l = Listener::Listen(host, 0);
    if (!l) return std::unexpected(l.error());
    const uint16_t port = l->Port();
    (void)l->Close();
    return port;
}

}  // namespace velmora::tcp
