#pragma once
// A time-series server stand-in on 127.0.0.1 that plays one byte script per accepted
// connection: expect these bytes, send those, pause, close, or wait for the client to
// close. The OS picks the port; everything ends at destruction, also when a test fails.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "platform/tcp.h"

namespace velmora::history_test {

struct Step {
    enum class Kind { Expect, Send, Pause, Close, AwaitClose };
    Kind kind;
    Bytes bytes;
    std::chrono::milliseconds pause{0};
};

inline Step Expect(Bytes b) { return {Step::Kind::Expect, std::move(b)}; }
inline Step Send(Bytes b) { return {Step::Kind::Send, std::move(b)}; }
inline Step Pause(std::chrono::milliseconds d) { return {Step::Kind::Pause, {}, d}; }
// The peer closes its side.
inline Step Close() { return {Step::Kind::Close, {}}; }
// Waits for the client to close; a byte arriving first is a failure of the script.
inline Step AwaitClose() { return {Step::Kind::AwaitClose, {}}; }

using Script = std::vector<Step>;

// A script's steps followed by more.
inline Script Then(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// `b` one byte at a time, `gap` apart.
Script Dribble(const Bytes& b, std::chrono::milliseconds gap);

class ScriptedPeer {
public:
    // One script per connection, in the order the connections arrive.
    explicit ScriptedPeer(std::vector<Script> scripts);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string Port() const { return std::to_string(port_); }
    // Waits (at most a few seconds) for every script to end and returns what went
    // against them, one line each; empty when all went as written.
    std::vector<std::string> Finish();

private:
    void Run(std::stop_token st);
    void Play(size_t index, tcp::Conn& conn, std::stop_token st);
    void Problem(std::string p);

    std::vector<Script> scripts_;
    tcp::Listener listener_;
    uint16_t port_ = 0;

    // Guards current_, problems_ and done_. Taken alone, never while blocked on a socket.
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::shared_ptr<tcp::Conn> current_;  // shut down at destruction to wake the player
    std::vector<std::string> problems_;
    bool done_ = false;

    std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace velmora::history_test
