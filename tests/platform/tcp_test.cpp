#include "platform/tcp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace velmora::tcp {
namespace {

using namespace std::chrono_literals;

// Open descriptors of this process, to see that each socket is released exactly once.
int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// Whether thread `tid` of this process sleeps in the kernel (its state in /proc is S).
bool Sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');  // the state follows the thread's name
    return name != std::string::npos && stat.compare(name, 3, ") S") == 0;
}

// A listener on an OS-chosen loopback port and one connection through it.
struct Pair {
    Listener listener;
    Conn client, server;
};

Pair Connect() {
    Pair p;
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    if (!l) return p;
    p.listener = std::move(*l);
    auto c = Dial("127.0.0.1", p.listener.Port(), 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return p;
    p.client = std::move(*c);
    auto s = p.listener.Accept(After(5s));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (s) p.server = std::move(*s);
    return p;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Tcp, ExchangesBytesAndReportsBothAddresses) {
    Pair p = Connect();
    ASSERT_TRUE(p.server.Valid());
    EXPECT_NE(p.listener.Port(), 0);
    EXPECT_EQ(p.listener.Addr(), "127.0.0.1:" + std::to_string(p.listener.Port()));
    EXPECT_EQ(p.client.RemoteAddr(), p.listener.Addr());
    EXPECT_EQ(p.server.LocalAddr(), p.listener.Addr());
    EXPECT_EQ(p.server.RemoteAddr(), p.client.LocalAddr());

    auto msg = Bytes("hello, server");
    auto w = p.client.Write(msg);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_EQ(*w, msg.size());
    std::vector<uint8_t> got(msg.size());
    ASSERT_TRUE(p.server.ReadFull(got, After(5s)).Ok());
    EXPECT_EQ(got, msg);

    // A large write reaches the peer whole while it reads in pieces.
    std::vector<uint8_t> big(4 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto writer = std::async(std::launch::async, [&] { return p.server.Write(big, After(5s)); });
    std::vector<uint8_t> back(big.size());
    Error re = p.client.ReadFull(back, After(5s));
    auto wr = writer.get();
    ASSERT_TRUE(re.Ok()) << re.Message();
    ASSERT_TRUE(wr.has_value()) << wr.error().Message();
    EXPECT_EQ(back, big);
}

TEST(Tcp, DeadlinesEndWaitsWithTimeout) {
    Pair p = Connect();
    ASSERT_TRUE(p.server.Valid());
    struct Case {
        const char* name;
        std::function<Error()> op;
    } cases[] = {
        {"read with deadline",
         [&] {
             uint8_t b[4];
             auto r = p.server.Read(b, After(50ms));
             return r ? Error() : r.error();
         }},
        {"read with stored deadline",
         [&] {
             uint8_t b[4];
             if (Error e = p.server.SetReadDeadline(After(50ms))) return e;
             auto r = p.server.Read(b);
             (void)p.server.SetReadDeadline(NoDeadline);
             return r ? Error() : r.error();
         }},
        {"accept with deadline",
         [&] {
             auto c = p.listener.Accept(After(50ms));
             return c ? Error() : c.error();
         }},
        {"write into a full window",
         [&] {
             // Nobody reads the client side, so the socket buffers fill and the write waits.
             std::vector<uint8_t> big(64 << 20);
             auto w = p.server.Write(big, After(100ms));
             return w ? Error() : w.error();
         }},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        Error e = c.op();
        auto took = Clock::now() - start;
        EXPECT_TRUE(e.Is(Timeout())) << c.name << ": " << e.Message();
        EXPECT_GE(took, 50ms) << c.name;
        EXPECT_LT(took, 3s) << c.name;
    }
    // A timed-out connection stays usable.
    auto msg = Bytes("still here");
    ASSERT_TRUE(p.client.Write(msg).has_value());
    std::vector<uint8_t> got(msg.size());
    ASSERT_TRUE(p.server.ReadFull(got, After(5s)).Ok());
    EXPECT_EQ(got, msg);
}

// An accepted connection waits for its reads in recv under a receive timeout that stays
// set from one read to the next: each read still ends at its own deadline, not at one
// left over from an earlier read, whether the new deadline is nearer, farther or absent.
TEST(Tcp, AcceptedReadsKeepEachDeadlineAcrossReads) {
    struct Case {
        const char* name;
        Clock::duration before;  // deadline of a first read (data is there for it when `fed`)
        bool fed;
        std::optional<Clock::duration> deadline;  // of the read under test; none: NoDeadline
        std::optional<Clock::duration> dataAfter;  // when the peer writes; none: never
        bool times;                                // the read under test ends in Timeout
    } cases[] = {
        {"near after far", 10s, true, 80ms, std::nullopt, true},
        {"far after near", 40ms, false, 5s, 300ms, false},
        {"none after near", 40ms, false, std::nullopt, 300ms, false},
        {"near after near", 40ms, false, 80ms, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Pair p = Connect();
        ASSERT_TRUE(p.server.Valid()) << c.name;
        uint8_t b[1];
        if (c.fed) {
            ASSERT_TRUE(p.client.Write(Bytes("x"), After(1s)).has_value()) << c.name;
        }
        auto first = p.server.Read(b, After(c.before));
        EXPECT_EQ(first.has_value(), c.fed) << c.name;
        std::jthread writer;
        if (c.dataAfter)
            writer = std::jthread([&, d = *c.dataAfter] {
                std::this_thread::sleep_for(d);
                (void)p.client.Write(Bytes("y"), After(1s));
            });
        const auto start = Clock::now();
        auto r = p.server.Read(b, c.deadline ? After(*c.deadline) : NoDeadline);
        const auto took = Clock::now() - start;
        if (c.times) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_TRUE(r.error().Is(Timeout())) << c.name << ": " << r.error().Message();
            EXPECT_GE(took, *c.deadline) << c.name;
            EXPECT_LT(took, *c.deadline + 1s) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
            EXPECT_EQ(b[0], 'y') << c.name;
            EXPECT_GE(took, *c.dataAfter - 50ms) << c.name;
        }
    }
}

// Another thread ends a connection or listener while an operation waits on it without a
// deadline: the operation returns Closed() at once and the descriptors are all released.
// A reader takes what has arrived in one go and hands it out in the sizes asked for: the
// bytes come in order and whole whichever way the asks cut them, on an accepted (blocking)
// and on a dialed (non-blocking) connection, with and without a deadline.
TEST(Tcp, ReadsHandOutWhatArrivedTogetherInOrder) {
    struct Case {
        const char* name;
        bool fromServer;  // the accepted side reads
        bool deadline;
        std::vector<size_t> asks;  // read sizes, repeated until everything is read
    } cases[] = {
        {"headers and bodies, accepted side", true, false, {8, 24}},
        {"headers and bodies, dialed side", false, false, {8, 24}},
        {"one byte at a time, with a deadline", true, true, {1}},
        {"asks larger than what is held", true, false, {3, 100000}},
        {"asks beyond the read-ahead block", false, true, {70000, 5}},
    };
    std::vector<uint8_t> sent(300000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 256);
    for (const auto& c : cases) {
        Pair p = Connect();
        ASSERT_TRUE(p.server.Valid()) << c.name;
        Conn& reader = c.fromServer ? p.server : p.client;
        Conn& writer = c.fromServer ? p.client : p.server;
        auto w = std::async(std::launch::async, [&] { return writer.Write(sent, After(5s)); });
        std::vector<uint8_t> got;
        for (size_t i = 0; got.size() < sent.size(); ++i) {
            std::vector<uint8_t> part(std::min(c.asks[i % c.asks.size()], sent.size() - got.size()));
            Error e = c.deadline ? reader.ReadFull(part, After(5s)) : reader.ReadFull(part, NoDeadline);
            ASSERT_TRUE(e.Ok()) << c.name << ": " << e.Message();
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(w.get().has_value()) << c.name;
        EXPECT_EQ(got, sent) << c.name;
    }

    // Bytes held back for the reader are not handed out once the connection is shut.
    Pair p = Connect();
    ASSERT_TRUE(p.server.Valid());
    ASSERT_TRUE(p.client.Write(Bytes("0123456789"), After(5s)).has_value());
    uint8_t two[2];
    ASSERT_TRUE(p.server.ReadFull(two, After(5s)).Ok());
    ASSERT_TRUE(p.server.Shutdown().Ok());
    auto r = p.server.Read(two, After(1s));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(Closed())) << r.error().Message();
}

// A connection that idles gives its read-ahead block back and waits holding none; what
// arrives after, and what was held back before, is read whole and in order, on both the
// accepted (blocking) and the dialed side.
// Runs `f` with a connected pair read from its accepted (blocking) side, then from its
// dialed side.
void OnBothSides(const std::function<void(Conn& reader, Conn& writer)>& f) {
    for (bool fromServer : {true, false}) {
        SCOPED_TRACE(fromServer ? "accepted side" : "dialed side");
        Pair p = Connect();
        ASSERT_TRUE(p.server.Valid());
        f(fromServer ? p.server : p.client, fromServer ? p.client : p.server);
    }
}

TEST(Tcp, AnIdleWaitGivesTheReadAheadBackAndLosesNoBytes) {
    OnBothSides([](Conn& reader, Conn& writer) {
        ASSERT_TRUE(reader.SetReadDeadline(After(5s)).Ok());

        // Nothing comes: the wait ends as idle, well before the deadline.
        const auto t0 = Clock::now();
        auto idle = reader.AwaitInput(50ms);
        ASSERT_TRUE(idle.has_value()) << idle.error().Message();
        EXPECT_FALSE(*idle);
        EXPECT_LT(Clock::now() - t0, 2s);

        // Bytes held back in the block stay until read, however the connection idles.
        ASSERT_TRUE(writer.Write(Bytes("abcdef"), After(5s)).has_value());
        auto in = reader.AwaitInput(5s);
        ASSERT_TRUE(in.has_value() && *in);
        uint8_t two[2];
        ASSERT_TRUE(reader.ReadFull(two, After(5s)).Ok());
        reader.ReleaseReadAhead();  // four bytes unread: kept
        EXPECT_EQ(reader.ReadAhead().size(), 4u);
        uint8_t four[4];
        ASSERT_TRUE(reader.ReadFull(four, After(5s)).Ok());
        EXPECT_EQ(std::string(four, four + 4), "cdef");

        // Without its block the wait only looks: the bytes are all there for the read.
        reader.ReleaseReadAhead();
        EXPECT_TRUE(reader.ReadAhead().empty());
        auto w = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(30ms);
            return writer.Write(Bytes("0123456789"), After(5s));
        });
        auto woke = reader.AwaitInput();
        ASSERT_TRUE(woke.has_value()) << woke.error().Message();
        EXPECT_TRUE(*woke);
        ASSERT_TRUE(w.get().has_value());
        uint8_t ten[10];
        ASSERT_TRUE(reader.ReadFull(ten, After(5s)).Ok());
        EXPECT_EQ(std::string(ten, ten + 10), "0123456789");

        // The read deadline ends a wait, idle or not, and a closed peer ends it too.
        ASSERT_TRUE(reader.SetReadDeadline(After(30ms)).Ok());
        auto late = reader.AwaitInput(1s);
        ASSERT_FALSE(late.has_value());
        EXPECT_TRUE(late.error().Is(Timeout())) << late.error().Message();
        ASSERT_TRUE(reader.SetReadDeadline(After(5s)).Ok());
        ASSERT_TRUE(writer.Close().Ok());
        auto gone = reader.AwaitInput();
        ASSERT_FALSE(gone.has_value());
        EXPECT_TRUE(gone.error().Is(EndOfFile())) << gone.error().Message();
    });
}

// Whether bytes wait is told without waiting, on both sides: bytes the kernel holds,
// bytes held in the read-ahead after a read took only some, none once all are read, none
// at the end of the stream; a shut connection says so.
TEST(Tcp, WaitingTellsOfUnreadBytesWithoutWaiting) {
    OnBothSides([](Conn& reader, Conn& writer) {
        auto now = reader.Waiting();
        ASSERT_TRUE(now.has_value()) << now.error().Message();
        EXPECT_FALSE(*now);

        ASSERT_TRUE(writer.Write(Bytes("abcdef"), After(5s)).has_value());
        const auto until = Clock::now() + 5s;
        while (!reader.Waiting().value_or(false) && Clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(reader.Waiting().value_or(false)) << "the kernel's bytes";
        uint8_t two[2];
        ASSERT_TRUE(reader.ReadFull(two, After(5s)).Ok());
        EXPECT_TRUE(reader.Waiting().value_or(false)) << "the read-ahead's bytes";
        uint8_t four[4];
        ASSERT_TRUE(reader.ReadFull(four, After(5s)).Ok());
        EXPECT_FALSE(reader.Waiting().value_or(true)) << "all read";

        ASSERT_TRUE(writer.Close().Ok());
        const auto closedBy = Clock::now() + 100ms;
        while (Clock::now() < closedBy) EXPECT_FALSE(reader.Waiting().value_or(true)) << "the end of the stream";
        ASSERT_TRUE(reader.Shutdown().Ok());
        auto shut = reader.Waiting();
        ASSERT_FALSE(shut.has_value());
        EXPECT_TRUE(shut.error().Is(Closed())) << shut.error().Message();
    });
}

// A reader busy elsewhere reads a message late; the instant it arrived is the earliest
// look or receive that found its last byte there, not the read that took it.
TEST(Tcp, ArrivedIsWhenTheBytesWereFirstSeenNotWhenTheyWereRead) {
    OnBothSides([](Conn& reader, Conn& writer) {
        uint8_t four[4];
        ASSERT_TRUE(writer.Write(Bytes("abcd"), After(5s)).has_value());
        ASSERT_TRUE(reader.ReadFull(four, After(5s)).Ok());
        const Clock::time_point firstRead = Clock::now();
        EXPECT_LE(reader.Arrived(), firstRead) << "read as it came: arrived when received";

        // Two messages arrive while the reader is busy; a look notes the first, the second
        // comes after that look.
        ASSERT_TRUE(writer.Write(Bytes("efgh"), After(5s)).has_value());
        const auto until = Clock::now() + 5s;
        while (!reader.Waiting().value_or(false) && Clock::now() < until) std::this_thread::sleep_for(1ms);
        const Clock::time_point looked = Clock::now();
        EXPECT_TRUE(reader.NoteArrivals());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(writer.Write(Bytes("ijkl"), After(5s)).has_value());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(reader.ReadFull(four, After(5s)).Ok());
        const Clock::time_point late = Clock::now();
        EXPECT_LE(reader.Arrived(), looked + 100ms) << "the look found it, 600 ms before the read";
        ASSERT_TRUE(reader.ReadFull(four, After(5s)).Ok());
        EXPECT_GE(reader.Arrived(), looked + 250ms) << "no look found the second: its receive stands";
        EXPECT_LE(reader.Arrived(), late + 100ms);

        EXPECT_TRUE(reader.NoteArrivals()) << "nothing waiting: still there";
        ASSERT_TRUE(writer.Close().Ok());
        const auto closedBy = Clock::now() + 5s;
        while (reader.NoteArrivals() && Clock::now() < closedBy) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(reader.NoteArrivals()) << "the end of the stream";
    });
}

TEST(Tcp, CloseFromAnotherThreadWakesBlockedOperations) {
    struct Case {
        const char* name;
        bool useClose;  // Close, or Shutdown followed by Close later
        enum { Read, Write, Accept } op;
    } cases[] = {
        {"close wakes read", true, Case::Read},
        {"shutdown wakes read", false, Case::Read},
        {"close wakes write", true, Case::Write},
        {"close wakes accept", true, Case::Accept},
    };
    for (const auto& c : cases) {
        int before = OpenFds();
        {
            Pair p = Connect();
            ASSERT_TRUE(p.server.Valid()) << c.name;
            // Far more than the two ends' kernel buffers hold: a peer that does not keep
            // reading leaves the write waiting for room.
            std::vector<uint8_t> big(c.op == Case::Write ? 64 << 20 : 0);
            std::promise<pid_t> started;
            auto op = std::async(std::launch::async, [&]() -> Error {
                started.set_value(gettid());
                switch (c.op) {
                case Case::Read: {
                    uint8_t b[16];
                    auto r = p.server.Read(b, NoDeadline);
                    return r ? Error::Text("read returned data") : r.error();
                }
                case Case::Write: {
                    auto w = p.server.Write(big, NoDeadline);
                    return w ? Error::Text("write completed") : w.error();
                }
                case Case::Accept: {
                    auto a = p.listener.Accept(NoDeadline);
                    return a ? Error::Text("accepted") : a.error();
                }
                }
                return Error();
            });
            const pid_t tid = started.get_future().get();
            size_t seen = 0;  // bytes of the write the peer received
            if (c.op == Case::Write) {
                // The write is under way once its first bytes reach the peer; with the rest
                // it fills the kernel's buffers and then sleeps waiting for room. The close
                // must cut it short wherever it finds it, so a write still sending is no
                // failure, but the close is meant to find it asleep.
                std::vector<uint8_t> first(1 << 16);
                auto r = p.client.Read(first, After(5s));
                ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
                seen += *r;
                const auto until = Clock::now() + 5s;
                while (!Sleeping(tid) && Clock::now() < until) std::this_thread::sleep_for(1ms);
            } else {
                // Give the operation time to reach its wait; it must wake however late Close comes.
                std::this_thread::sleep_for(20ms);
            }
            Error ce;
            if (c.op == Case::Accept) ce = p.listener.Close();
            else if (c.useClose) ce = p.server.Close();
            else ce = p.server.Shutdown();
            EXPECT_TRUE(ce.Ok()) << c.name << ": " << ce.Message();
            ASSERT_EQ(op.wait_for(5s), std::future_status::ready) << c.name << ": still blocked";
            Error e = op.get();
            EXPECT_TRUE(e.Is(Closed())) << c.name << ": " << e.Message();
            if (c.op != Case::Accept) {
                // The peer sees the end of the stream: after the part of a cut write that
                // the kernel already held (a close sends that, then the end), never all of it.
                std::vector<uint8_t> sink(1 << 16);
                const Deadline drainBy = After(10s);
                std::expected<size_t, Error> r;
                while ((r = p.client.Read(sink, drainBy))) seen += *r;
                EXPECT_TRUE(r.error().Is(EndOfFile())) << c.name << ": " << r.error().Message();
                if (c.op == Case::Write) EXPECT_LT(seen, big.size()) << c.name << ": the write was cut";
                else EXPECT_EQ(seen, 0u) << c.name;
                EXPECT_TRUE(p.server.Close().Ok() == !c.useClose) << c.name << ": second close";
                EXPECT_TRUE(p.server.Close().Is(Closed())) << c.name;
            } else {
                EXPECT_TRUE(p.listener.Close().Is(Closed())) << c.name;
                EXPECT_TRUE(p.listener.Accept(After(1s)).error().Is(Closed())) << c.name;
            }
        }
        EXPECT_EQ(OpenFds(), before) << c.name << ": descriptors leaked or closed twice";
    }
}

TEST(Tcp, PeerEndsAndRefusals) {
    {
        Pair p = Connect();
        ASSERT_TRUE(p.server.Valid());
        auto three = Bytes("abc");
        ASSERT_TRUE(p.client.Write(three).has_value());
        ASSERT_TRUE(p.client.Close().Ok());
        std::vector<uint8_t> want(8);
        Error e = p.server.ReadFull(want, After(5s));
        EXPECT_TRUE(e.Is(EndOfFile())) << e.Message();
        EXPECT_EQ(e.Message(), "unexpected EOF");
        uint8_t b[1];
        auto r = p.server.Read(b, After(5s));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), "EOF");
        // Writing to a peer that has gone fails with an error, never with SIGPIPE.
        std::vector<uint8_t> chunk(1 << 16);
        Error we;
        for (int i = 0; i < 1000 && we.Ok(); ++i) {
            auto w = p.server.Write(chunk, After(5s));
            if (!w) we = w.error();
        }
        EXPECT_FALSE(we.Ok());
        EXPECT_TRUE(Conn().Read(b).error().Is(Closed()));
    }
    {
        auto l = Listener::Listen("127.0.0.1", 0);
        ASSERT_TRUE(l.has_value());
        uint16_t port = l->Port();
        ASSERT_TRUE(l->Close().Ok());
        auto c = Dial("127.0.0.1", port, 5s);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
        // A port in use cannot be listened on twice.
        auto a = Listener::Listen("127.0.0.1", 0);
        ASSERT_TRUE(a.has_value());
        auto b = Listener::Listen("127.0.0.1", a->Port());
        EXPECT_FALSE(b.has_value());
    }
}

// A server told its port binds it a while later; a port in the range the OS gives outgoing
// connections can be taken in between by any process's connect, which is how parallel test
// servers failed to start. Ports handed out lie below that range, never repeat, and can be
// listened on, also after connections are made meanwhile.
TEST(PortToListenOnLater, HandsOutDistinctListenablePortsBelowTheOutgoingRange) {
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    std::set<uint16_t> seen;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 50; ++i) {
        auto p = PortToListenOnLater("127.0.0.1");
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        EXPECT_LT(*p, low) << "port " << *p;
        EXPECT_TRUE(seen.insert(*p).second) << "port " << *p << " handed out twice";
        ports.push_back(*p);
    }
    std::vector<Pair> outgoing;
    for (int i = 0; i < 20; ++i) outgoing.push_back(Connect());
    for (uint16_t p : ports) {
        auto l = Listener::Listen("127.0.0.1", p);
        EXPECT_TRUE(l.has_value()) << "port " << p << ": " << l.error().Message();
    }
}

}  // namespace
}  // namespace velmora::tcp
