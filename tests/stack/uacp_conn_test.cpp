// The transport connection over a real loopback socket.
#include "stack/uacp/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace velmora::uacp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A server-side transport connection and the raw client socket facing it.
struct Loopback {
    tcp::Listener listener;
    tcp::Conn peer;
    std::unique_ptr<Conn> conn;
};

Loopback Open(ui::Acknowledge limits, std::string path = "/opc") {
    Loopback l;
    auto ln = tcp::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln.has_value()) << ln.error().Message();
    if (!ln) return l;
    l.listener = std::move(*ln);
    auto c = tcp::Dial("127.0.0.1", l.listener.Port(), 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return l;
    l.peer = std::move(*c);
    auto s = l.listener.Accept(tcp::After(5s));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (s) l.conn = std::make_unique<Conn>(std::move(*s), limits, std::move(path));
    return l;
}

TEST(UacpConn, WritesAreCheckedAgainstTheLimits) {
    struct Case {
        const char* name;
        ui::Acknowledge limits;
        size_t length;
        bool passes;
    } cases[] = {
        {"fills the send buffer", {0, 65536, 65536, 0, 0}, 65536, true},
        {"one past the send buffer", {0, 65536, 65536, 0, 0}, 65537, false},
        {"one past the message limit", {0, 65536, 65536, 1000, 0}, 1001, false},
        {"at the message limit", {0, 65536, 65536, 1000, 0}, 1000, true},
    };
    for (const auto& c : cases) {
        Loopback l = Open(ui::Acknowledge(0, 8192, 8192, 0, 0));
        ASSERT_NE(l.conn, nullptr) << c.name;
        // The limits that count are those stored after the hello.
        l.conn->SetAcknowledge(c.limits);
        EXPECT_EQ(l.conn->Acknowledge(), c.limits) << c.name;
        Bytes chunk(c.length, 0x42);
        auto w = l.conn->Write(chunk);
        if (!c.passes) {
            ASSERT_FALSE(w.has_value()) << c.name;
            EXPECT_EQ(w.error().AsStatus(), 0x80800000u) << c.name << ": " << w.error().Message();
            uint8_t b[1];
            auto r = l.peer.Read(b, tcp::After(50ms));
            EXPECT_TRUE(!r && r.error().Is(tcp::Timeout())) << c.name << ": bytes reached the peer";
            // The connection stays usable.
            Bytes small(10, 1);
            EXPECT_TRUE(l.conn->Write(small).has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(w.has_value()) << c.name << ": " << w.error().Message();
        EXPECT_EQ(*w, c.length) << c.name;
        Bytes got(c.length);
        ASSERT_TRUE(l.peer.ReadFull(got, tcp::After(5s)).Ok()) << c.name;
        EXPECT_EQ(got, chunk) << c.name;
    }
}

// The limits are read without a lock by the reader and the publish writers: a read that
// overlaps a setting must give the old limits or the new ones, never some of each.
TEST(UacpConn, LimitsReadDuringASettingAreOneWholeSetting) {
    const ui::Acknowledge a(0, 8192, 16384, 1 << 20, 8);
    const ui::Acknowledge b(1, 65536, 131072, 1 << 24, 64);
    ui::AcknowledgeCell cell(a);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) cell.Store(i % 2 ? a : b);
    });
    int mixed = 0, seenA = 0, seenB = 0;
    for (int i = 0; i < 200000; ++i) {
        const ui::Acknowledge got = cell.Load();
        if (got == a) ++seenA;
        else if (got == b) ++seenB;
        else ++mixed;
    }
    done.store(true);
    setter.join();
    EXPECT_EQ(mixed, 0) << "reads mixing two settings (" << seenA << " old, " << seenB << " new)";
}

TEST(UacpConn, TextAndAddresses) {
    Loopback l = Open(ui::Acknowledge(0, 65536, 65536, 0, 0), "/opc");
    ASSERT_NE(l.conn, nullptr);
    EXPECT_EQ(l.conn->String(), "uacp.Conn{/opc ACK{0 65536 65536 0 0}}");
    EXPECT_EQ(l.conn->Path(), "/opc");
    EXPECT_EQ(l.conn->LocalAddr(), l.peer.RemoteAddr());
    EXPECT_EQ(l.conn->RemoteAddr(), l.peer.LocalAddr());
}

// Close from another thread while the connection's reader waits without a deadline: the
// read fails, Close takes its linger, and the peer sees the stream end.
TEST(UacpConn, CloseWakesABlockedReader) {
    Loopback l = Open(ui::Acknowledge(0, 65536, 65536, 0, 0));
    ASSERT_NE(l.conn, nullptr);
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
        started.set_value();
        uint8_t b[64];
        return l.conn->Read(b);
    });
    started.get_future().wait();
    // Likely, not necessarily, in its wait by now; it must fail either way.
    std::this_thread::sleep_for(20ms);
    auto start = tcp::Clock::now();
    velmora::Error ce = l.conn->Close();
    auto took = tcp::Clock::now() - start;
    EXPECT_TRUE(ce.Ok()) << ce.Message();
    EXPECT_GE(took, Conn::CloseLinger);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the reader is still blocked";
    auto r = reader.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(tcp::Closed())) << r.error().Message();

    uint8_t b[1];
    auto pr = l.peer.Read(b, tcp::After(5s));
    ASSERT_FALSE(pr.has_value());
    EXPECT_TRUE(pr.error().Is(tcp::EndOfFile())) << pr.error().Message();
    Bytes chunk(10);
    EXPECT_FALSE(l.conn->Write(chunk).has_value()) << "writes after close must fail";
    EXPECT_FALSE(l.conn->Close().Ok()) << "a second close";
}

// Chunks written by several threads at once reach the peer whole: every chunk-sized
// block the peer reads comes from one writer.
TEST(UacpConn, ConcurrentWritersNeverInterleave) {
    constexpr size_t kChunk = 60000;
    constexpr int kWriters = 4, kEach = 40;
    Loopback l = Open(ui::Acknowledge(0, 65536, 65536, 0, 0));
    ASSERT_NE(l.conn, nullptr);
    // The peer reads in small pieces, so the socket's buffers stay full and the writers'
    // sends are cut short: without the write lock their pieces would interleave.
    auto drain = std::async(std::launch::async, [&] {
        Bytes all(kChunk * kWriters * kEach);
        velmora::Error e;
        for (size_t got = 0; got < all.size() && e.Ok(); got += 512)
            e = l.peer.ReadFull(std::span(all).subspan(got, std::min<size_t>(512, all.size() - got)), tcp::After(10s));
        return std::make_pair(e, std::move(all));
    });
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < kEach; ++i) {
                    Bytes chunk(kChunk, static_cast<uint8_t>(w * kEach + i));
                    auto r = l.conn->Write(chunk);
                    EXPECT_TRUE(r.has_value()) << r.error().Message();
                }
            });
    }
    auto [err, all] = drain.get();
    ASSERT_TRUE(err.Ok()) << err.Message();
    std::vector<bool> seen(kWriters * kEach);
    for (size_t block = 0; block < all.size() / kChunk; ++block) {
        const uint8_t* p = all.data() + block * kChunk;
        for (size_t i = 1; i < kChunk; ++i)
            ASSERT_EQ(p[i], p[0]) << "block " << block << " mixes chunks at byte " << i;
        seen[p[0]] = true;
    }
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "chunk " << i << " missing";
}

// Replies kept by the gathering thread leave together, in the order written, with the
// first write that is not kept (the same thread's once it stops gathering, or another
// thread's at once), at Flush, or at Close; until then the peer sees none of them.
TEST(UacpConn, KeptRepliesLeaveTogetherInOrder) {
    struct Case {
        const char* name;
        // Makes the kept bytes leave; what it writes itself is appended to `want`.
        std::function<void(Conn&, Bytes& want)> release;
    } cases[] = {
        {"the next write after gathering ends",
         [](Conn& c, Bytes& want) {
             c.SetGathering(false);
             Bytes tail(5, 'C');
             ASSERT_TRUE(c.Write(tail).has_value());
             want.insert(want.end(), tail.begin(), tail.end());
         }},
        {"another thread's write",
         [](Conn& c, Bytes& want) {
             Bytes other(7, 'P');
             std::thread([&] { ASSERT_TRUE(c.Write(other).has_value()); }).join();
             want.insert(want.end(), other.begin(), other.end());
         }},
        {"flush", [](Conn& c, Bytes&) { ASSERT_TRUE(c.Flush(tcp::After(5s)).Ok()); }},
        {"close", [](Conn& c, Bytes&) { ASSERT_TRUE(c.Close().Ok()); }},
    };
    for (const auto& c : cases) {
        Loopback l = Open(ui::Acknowledge(0, 65536, 65536, 0, 0));
        ASSERT_NE(l.conn, nullptr) << c.name;
        l.conn->SetGathering(true);
        Bytes want;
        for (char letter : {'A', 'B'}) {
            Bytes reply(3, static_cast<uint8_t>(letter));
            auto w = l.conn->Write(reply);
            ASSERT_TRUE(w.has_value()) << c.name;
            EXPECT_EQ(*w, reply.size()) << c.name;
            want.insert(want.end(), reply.begin(), reply.end());
        }
        uint8_t probe[1];
        auto early = l.peer.Read(probe, tcp::After(50ms));
        ASSERT_FALSE(early.has_value()) << c.name << ": a kept reply was sent";
        EXPECT_TRUE(early.error().Is(tcp::Timeout())) << c.name << ": " << early.error().Message();

        c.release(*l.conn, want);
        Bytes got(want.size());
        ASSERT_TRUE(l.peer.ReadFull(got, tcp::After(5s)).Ok()) << c.name;
        EXPECT_EQ(got, want) << c.name;
        // Nothing is kept twice.
        ASSERT_TRUE(l.conn->Flush(tcp::After(1s)).Ok()) << c.name;
        auto after = l.peer.Read(probe, tcp::After(50ms));
        EXPECT_FALSE(after.has_value()) << c.name << ": bytes sent twice";
    }
}

// Whether the message after the one just read has arrived whole, seen in what the reader
// already holds: a final or single chunk complete to its MessageSize; intermediate chunks
// count only with the chunk that ends them.
TEST(UacpConn, AWholeMessageIsBufferedOnlyWithItsLastChunk) {
    auto chunk = [](const char* type, size_t size) {
        Bytes b(size, 0x5A);
        std::memcpy(b.data(), type, 4);
        const uint32_t n = static_cast<uint32_t>(size);
        std::memcpy(b.data() + 4, &n, 4);
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes first = chunk("MSGF", 40);
    const Bytes final = chunk("MSGF", 60);
    const Bytes middle = chunk("MSGC", 30);
    struct Case {
        const char* name;
        Bytes after;  // what arrives behind the first message
        bool whole;
    } cases[] = {
        {"nothing", {}, false},
        {"a whole final chunk", final, true},
        {"half a final chunk", Bytes(final.begin(), final.begin() + 30), false},
        {"eight bytes of header only", Bytes(final.begin(), final.begin() + 8), false},
        {"an intermediate chunk alone", middle, false},
        {"an intermediate chunk and half its final", join({middle, Bytes(final.begin(), final.begin() + 20)}), false},
        {"an intermediate chunk and its final", join({middle, final}), true},
        {"a chunk of its header alone", chunk("MSGF", 8), true},
        {"a size of zero", [&] { Bytes b = final; std::memset(b.data() + 4, 0, 4); return b; }(), false},
    };
    for (const auto& c : cases) {
        Loopback l = Open(ui::Acknowledge(0, 65536, 65536, 0, 0));
        ASSERT_NE(l.conn, nullptr) << c.name;
        // One send: on loopback it is all queued at the reader once the write returns.
        ASSERT_TRUE(l.peer.Write(join({first, c.after}), tcp::After(5s)).has_value()) << c.name;
        Bytes got(first.size());
        for (size_t n = 0; n < got.size();) {
            auto r = l.conn->Read(std::span(got).subspan(n));
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
            n += *r;
        }
        ASSERT_EQ(got, first) << c.name;
        EXPECT_EQ(l.conn->WholeMessageBuffered(), c.whole) << c.name;
    }
}

}  // namespace
}  // namespace velmora::uacp
