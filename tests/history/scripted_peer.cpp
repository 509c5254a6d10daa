/*
 * Plays byte scripts to a client over loopback: the constructor binds a listener and starts one
 * thread, which accepts a connection per script, in order, and plays its steps. Whatever goes
 * against a script is collected under mu_, and Finish hands it to the test once the thread has set
 * done_. The destructor frees a thread that is still blocked, and the join follows when the
 * jthread member is destroyed.
 */
#include "scripted_peer.h"

#include <gtest/gtest.h>

namespace velmora::history_test {

namespace {
// How long the peer waits for the client at any one step before it calls the script
// broken; far above anything a passing test needs.
constexpr auto kStepLimit = std::chrono::seconds(5);
}  // namespace

// A pause follows the last byte too: two bytes with a gap of 10 ms make four steps and 20 ms.
Script Dribble(const Bytes& b, std::chrono::milliseconds gap) {
    Script s;
    for (uint8_t x : b) {
        s.push_back(Send({x}));
        s.push_back(Pause(gap));
    }
    return s;
}

ScriptedPeer::ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    auto l = tcp::Listener::Listen("127.0.0.1", 0);
    if (!l) {
        ADD_FAILURE() << "listen: " << l.error().Message();
        // No thread will run to set this, and Finish would wait out its whole limit.
        done_ = true;
        return;
    }
    listener_ = std::move(*l);
    port_ = listener_.Port();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

ScriptedPeer::~ScriptedPeer() {
    if (thread_.joinable()) {
        // Comes before the close, so that Run sees the stop when its Accept fails and records no
        // problem.
        thread_.request_stop();
        // Wakes an Accept or a read the player is blocked in; their errors are expected.
        static_cast<void>(listener_.Close());
        std::lock_guard lock(mu_);
        if (current_) static_cast<void>(current_->Shutdown());
    }
}

void ScriptedPeer::Problem(std::string p) {
    std::lock_guard lock(mu_);
    problems_.push_back(std::move(p));
}

std::vector<std::string> ScriptedPeer::Finish() {
    std::unique_lock lock(mu_);
    // The limit, 10 seconds, is for all scripts together, not for each step.
    if (!cv_.wait_for(lock, kStepLimit * 2, [&] { return done_; })) problems_.push_back("scripts not finished");
    return problems_;
}

void ScriptedPeer::Run(std::stop_token st) {
    for (size_t i = 0; i < scripts_.size() && !st.stop_requested(); ++i) {
        auto c = listener_.Accept(tcp::After(kStepLimit));
        if (!c) {
            if (!st.stop_requested()) Problem("connection " + std::to_string(i) + ": accept: " + c.error().Message());
            break;
        }
        auto conn = std::make_shared<tcp::Conn>(std::move(*c));
        {
            std::lock_guard lock(mu_);
            current_ = conn;
        }
        Play(i, *conn, st);
        static_cast<void>(conn->Close());  // a second close after a Close step is expected to fail
    }
    // Reached after a failed accept or a stop as well, so Finish does not wait for scripts that
    // will not be played.
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
}

void ScriptedPeer::Play(size_t index, tcp::Conn& conn, std::stop_token st) {
    const std::string where = "connection " + std::to_string(index) + ", step ";
    const Script& script = scripts_[index];
    for (size_t k = 0; k < script.size() && !st.stop_requested(); ++k) {
        const Step& s = script[k];
        const std::string at = where + std::to_string(k) + ": ";
        switch (s.kind) {
        case Step::Kind::Expect: {
            Bytes got(s.bytes.size());
            if (Error e = conn.ReadFull(got, tcp::After(kStepLimit))) {
                Problem(at + "expected " + ToHex(s.bytes) + ": " + e.Message());
                return;
            }
            if (got != s.bytes) {
                Problem(at + "expected " + ToHex(s.bytes) + ", got " + ToHex(got));
                return;
            }
            break;
        }
        case Step::Kind::Send:
            // A client that gave the stream up may refuse late bytes; that is its right.
            if (!conn.Write(s.bytes, tcp::After(kStepLimit))) return;
            break;
        case Step::Kind::Pause: {
            std::mutex m;
            std::unique_lock lock(m);
            std::condition_variable_any cv;
            // Nothing notifies cv and the predicate stays false, so this ends after the pause or
            // at a stop request; a plain sleep would hold up the destructor's join.
            cv.wait_for(lock, st, s.pause, [] { return false; });
            break;
        }
        case Step::Kind::Close:
            static_cast<void>(conn.Close());
            return;
        case Step::Kind::AwaitClose: {
            uint8_t b[256];
            auto n = conn.Read(b, tcp::After(kStepLimit));
            if (n) {
                Problem(at + "bytes instead of the client's close: " + ToHex(std::span(b, *n)));
            } else if (n.error().Is(tcp::Timeout())) {
                Problem(at + "the client did not close");
            }
            return;
        }
        }
    }
}

}  // namespace velmora::history_test
