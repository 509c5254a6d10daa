#include "damaging_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace velmora::history_test {

namespace {

// The type bytes of requests sent without a length: the hello and the bases list.
bool Bare(uint8_t type) { return type == 0xFE || type == 0x04; }
// Whether a success answer to a request of this type carries a length and a body: all
// but a base opening or a session resume (both type 2) and a send of rows.
bool HasBody(uint8_t type) { return type != 0x02 && type != 0x20; }
// The data reads and the delete: the answers that get damaged.
bool DataRead(uint8_t type) { return type == 0x21 || type == 0x1E || type == 0x19 || type == 0x1C; }

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A small generator of the same bytes on every run.
struct Lcg {
    uint32_t x;
    uint32_t Next() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    }
};

}  // namespace

struct DamagingRelay::Link {
    tcp::Conn client;
    tcp::Conn server;
    // Guards types, due, clientDone and upDone.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<uint8_t> types;  // the request types whose answers are still due, in order
    // The client's bytes not yet sent on, in order, each chunk with its time to go.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> due;
    bool clientDone = false;  // the client sent its last bytes: what is due still goes on
    bool upDone = false;
    bool silenced = false;  // Down only: nothing more goes to the client

    void Stop() {
        static_cast<void>(client.Shutdown());
        static_cast<void>(server.Shutdown());
        {
            std::lock_guard lock(mu);
            upDone = true;
        }
        cv.notify_all();
    }
};

DamagingRelay::DamagingRelay(std::string serverPort) : serverPort_(std::move(serverPort)) {
    auto l = tcp::Listener::Listen("127.0.0.1", 0);
    if (!l) {
        ADD_FAILURE() << "relay: listen: " << l.error().Message();
        return;
    }
    listener_ = std::move(*l);
    port_ = listener_.Port();
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
}

DamagingRelay::~DamagingRelay() {
    stopping_.store(true);
    static_cast<void>(listener_.Close());  // wakes the Accept; its error is expected
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> pumps;
    {
        std::lock_guard lock(mu_);
        for (auto& l : links_) l->Stop();
        pumps = std::move(pumps_);
    }
    for (auto& t : pumps) t.join();
}

void DamagingRelay::Set(Damage d, int every, int first) {
    every = every < 1 ? 1 : every;
    every_.store(every);
    first_.store(first < 1 ? every : first);
    seen_.store(0);
    damage_.store(d);
}

void DamagingRelay::SetLatency(std::chrono::milliseconds latency) {
    latency_.store(static_cast<int>(latency.count()));
}

void DamagingRelay::SetTrickleGap(std::chrono::milliseconds least, std::chrono::milliseconds most) {
    trickleLeast_.store(static_cast<int>(least.count()));
    trickleMost_.store(static_cast<int>(std::max(least, most).count()));
}

DamagingRelay::Damage DamagingRelay::Next() {
    const Damage d = damage_.load();
    if (d == Damage::None) return d;
    const int seen = ++seen_;
    if (seen < first_.load() || (seen - first_.load()) % every_.load() != 0) return Damage::None;
    ++damaged_;
    return d;
}

void DamagingRelay::Accept(std::stop_token st) {
    const uint16_t serverPort = static_cast<uint16_t>(std::stoi(serverPort_));
    while (!st.stop_requested() && !stopping_.load()) {
        auto c = listener_.Accept();
        if (!c) return;
        auto s = tcp::Dial("127.0.0.1", serverPort, std::chrono::seconds(2));
        if (!s) {
            static_cast<void>(c->Close());
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = std::move(*c);
        link->server = std::move(*s);
        std::lock_guard lock(mu_);
        if (stopping_.load()) {
            link->Stop();
            return;
        }
        links_.push_back(link);
        pumps_.emplace_back([this, link] { Up(link); });
        pumps_.emplace_back([this, link] { ToServer(link); });
        pumps_.emplace_back([this, link] { Down(link); });
    }
}

// Client to the link, as it comes; each request's type is noted before its bytes go on, so
// the answer it draws always finds it.
void DamagingRelay::Up(const std::shared_ptr<Link>& l) {
    enum class At { Type, Length, Payload } at = At::Type;
    std::array<uint8_t, 4> len{};
    size_t lenGot = 0;
    uint64_t payloadLeft = 0;
    std::array<uint8_t, 4096> buf;
    for (;;) {
        auto n = l->client.Read(buf, tcp::NoDeadline);
        if (!n) break;
        for (size_t i = 0; i < *n; ++i) {
            const uint8_t b = buf[i];
            switch (at) {
            case At::Type: {
                {
                    std::lock_guard lock(l->mu);
                    l->types.push_back(b);
                }
                l->cv.notify_all();
                if (!Bare(b)) {
                    at = At::Length;
                    lenGot = 0;
                }
                break;
            }
            case At::Length:
                len[lenGot++] = b;
                if (lenGot == 4) {
                    payloadLeft = Be32(len.data());
                    at = payloadLeft ? At::Payload : At::Type;
                }
                break;
            case At::Payload:
                if (--payloadLeft == 0) at = At::Type;
                break;
            }
        }
        {
            std::lock_guard lock(l->mu);
            l->due.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(latency_.load()),
                                std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
        }
        l->cv.notify_all();
    }
    {
        std::lock_guard lock(l->mu);
        l->clientDone = true;
    }
    l->cv.notify_all();
}

// The link to the server: each chunk of the client's bytes at its time. The wait for it
// stands for the link; it synchronises nothing.
void DamagingRelay::ToServer(const std::shared_ptr<Link>& l) {
    std::unique_lock lock(l->mu);
    for (;;) {
        l->cv.wait(lock, [&] { return l->upDone || l->clientDone || !l->due.empty(); });
        if (l->upDone || l->due.empty()) break;
        const auto at = l->due.front().first;
        if (l->cv.wait_until(lock, at, [&] { return l->upDone; })) break;
        std::vector<uint8_t> chunk = std::move(l->due.front().second);
        l->due.pop_front();
        lock.unlock();
        const bool ok = l->server.Write(chunk, tcp::After(std::chrono::seconds(5))).has_value();
        lock.lock();
        if (!ok) break;
    }
    lock.unlock();
    l->Stop();
}

// Server to client: the whole answers that came in one read go on in one write, as the
// server wrote them, each damaged or not.
void DamagingRelay::Down(const std::shared_ptr<Link>& l) {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> out;
    std::vector<uint8_t> earlier;  // the last data answer, for an unsolicited one
    std::array<uint8_t, 4096> buf;
    auto flush = [&] {
        if (out.empty()) return true;
        const bool ok = l->client.Write(out, tcp::After(std::chrono::seconds(5))).has_value();
        out.clear();
        return ok;
    };
    bool ok = true;
    while (ok) {
        // The type of the answer at the front of `pending`, when it is whole.
        uint8_t type = 0;
        size_t whole = 0;
        if (!pending.empty()) {
            std::unique_lock lock(l->mu);
            l->cv.wait(lock, [&] { return !l->types.empty() || l->upDone; });
            if (l->types.empty()) break;
            type = l->types.front();
            const bool body = pending[0] != 0 || HasBody(type);
            if (!body) whole = 1;
            else if (pending.size() >= 5 && pending.size() >= 5 + uint64_t{Be32(&pending[1])})
                whole = 5 + Be32(&pending[1]);
            if (whole) l->types.pop_front();
        }
        if (!whole) {
            if (!flush()) break;
            auto n = l->server.Read(buf, tcp::NoDeadline);
            if (!n) break;
            pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            continue;
        }
        std::vector<uint8_t> frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        if (l->silenced) continue;
        const Damage d = DataRead(type) ? Next() : Damage::None;
        Lcg lcg{static_cast<uint32_t>(damaged_.load()) * 2654435761u + 17};
        auto put = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
        switch (d) {
        case Damage::None:
            put(frame);
            break;
        case Damage::Twice:
            put(frame);
            put(frame);
            break;
        case Damage::Unsolicited:
            put(frame);
            put(earlier.empty() ? frame : earlier);
            break;
        case Damage::Junk: {
            if (frame.size() < 5) {
                put(frame);
                break;
            }
            std::vector<uint8_t> j{frame[0]};
            PutBe32(j, Be32(&frame[1]) + 4);
            j.insert(j.end(), {0xde, 0xad, 0xbe, 0xef});
            j.insert(j.end(), frame.begin() + 5, frame.end());
            put(j);
            break;
        }
        case Damage::HugeLength:
            put({0x00, 0x7f, 0xff, 0xff, 0xf0});
            l->silenced = true;
            break;
        case Damage::AllOnes:
            put({0x00, 0xff, 0xff, 0xff, 0xff});
            l->silenced = true;
            break;
        case Damage::Garbage: {
            std::vector<uint8_t> g(24);
            for (auto& b : g) b = static_cast<uint8_t>(lcg.Next());
            put(g);
            break;
        }
        case Damage::Trickle: {
            ok = flush();
            const int least = trickleLeast_.load(), spread = trickleMost_.load() - least + 1;
            for (size_t i = 0; i < frame.size() && ok && !stopping_.load(); ++i) {
                put({frame[i]});
                ok = flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(least + lcg.Next() % spread));
            }
            break;
        }
        case Damage::TwiceLate:
        case Damage::UnsolicitedLate: {
            put(frame);
            std::vector<uint8_t> extra = frame;
            // A newest row or a row at a time of 8 value bytes: the code, the length 20,
            // the time, the value, the quality.
            if (d == Damage::UnsolicitedLate && frame.size() == 25 && frame[0] == 0) {
                uint64_t bits = 0;
                std::memcpy(&bits, &MadeUp, sizeof bits);
                for (int i = 0; i < 8; ++i) extra[13 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
            }
            put(extra);
            ok = flush();
            for (auto until = std::chrono::steady_clock::now() + LateBy;
                 ok && !stopping_.load() && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        }
        }
        if (DataRead(type)) earlier = std::move(frame);
    }
    static_cast<void>(flush());
    l->Stop();
}

}  // namespace velmora::history_test
