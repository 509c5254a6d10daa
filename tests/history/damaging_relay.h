#pragma once
// A relay on 127.0.0.1 between a time-series client and its server that damages the
// server's answers to data reads on purpose, as a faulty server or network would: an
// answer sent twice, an earlier answer sent again unasked, junk inside an answer, a length
// no answer has followed by silence, random bytes in place of an answer, an answer that
// arrives a byte at a time. Every client connection gets a connection of its own to the
// server; logins, resumes and base openings pass untouched. The client's bytes may reach
// the server late, as over a slow link. The OS picks the port; everything ends at
// destruction, also when a test fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace velmora::history_test {

class DamagingRelay {
public:
    enum class Damage {
        None,
        Twice,        // the answer, then the same answer again
        Unsolicited,  // the answer, then the answer of an earlier data read again
        Junk,         // junk bytes at the start of the answer's body, its length grown to match
        HugeLength,   // the code and the length 0x7ffffff0, then nothing more
        AllOnes,      // the code and the length 0xffffffff, then nothing more
        Garbage,      // random bytes in place of the answer
        Trickle,      // the answer a byte at a time, TrickleGap apart (20 to 50 ms unless set)
        // As Twice and Unsolicited (but the answer nobody asked for is made up: the
        // answer's own shape with a value no series holds, -999.125), and then nothing more
        // goes to the client for LateBy: the answers after them arrive late, once a client
        // may have read all it asked for.
        TwiceLate,
        UnsolicitedLate,
    };
    // How long the answers after a late damage wait.
    static constexpr std::chrono::milliseconds LateBy{300};
    // The value of a made-up answer.
    static constexpr double MadeUp = -999.125;

    explicit DamagingRelay(std::string serverPort);
    ~DamagingRelay();
    DamagingRelay(const DamagingRelay&) = delete;
    DamagingRelay& operator=(const DamagingRelay&) = delete;

    std::string Port() const { return std::to_string(port_); }
    // From now on every `every`-th answer to a data read gets `d`, counted from the next
    // one, the first being the `first`-th (0: the `every`-th); None: none.
    void Set(Damage d, int every = 1, int first = 0);
    // The gap between the bytes of a trickle: from `least` to `most`.
    void SetTrickleGap(std::chrono::milliseconds least, std::chrono::milliseconds most);
    // From now on each chunk of the client's bytes goes on to the server `latency` after
    // it came (each at its own time: the delays do not add up), the answers back at once.
    void SetLatency(std::chrono::milliseconds latency);
    // The answers damaged so far.
    int Damaged() const { return damaged_.load(); }

private:
    struct Link;
    void Accept(std::stop_token st);
    void Up(const std::shared_ptr<Link>& l);
    void ToServer(const std::shared_ptr<Link>& l);
    void Down(const std::shared_ptr<Link>& l);
    // The damage for the next data answer, counting it.
    Damage Next();

    std::string serverPort_;
    tcp::Listener listener_;
    uint16_t port_ = 0;
    std::atomic<Damage> damage_{Damage::None};
    std::atomic<int> every_{1};
    std::atomic<int> first_{1};
    std::atomic<int> trickleLeast_{20}, trickleMost_{50};  // ms
    std::atomic<int> latency_{0};                          // ms
    std::atomic<int> seen_{0};
    std::atomic<int> damaged_{0};
    std::atomic<bool> stopping_{false};

    // Guards links_; taken alone, never while blocked on a socket.
    std::mutex mu_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::jthread> pumps_;  // three per link; joined at destruction
    std::jthread acceptor_;
};

}  // namespace velmora::history_test
