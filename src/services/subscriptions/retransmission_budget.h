#pragma once
// What the sent notification messages kept for Republish may hold. A client that never
// acknowledges (or stops reading and so never gets to) would otherwise make the server
// keep 128 of its largest messages per subscription, hundreds of megabytes for one
// anonymous client with a large subscription. The bytes are counted per session and for
// the whole server; a subscription that adds a message past either share gives up its own
// oldest kept messages first, and a message that still does not fit is sent without being
// kept (a Republish of it answers BadMessageNotAvailable).
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace velmora::subscriptions {

// The budget, stated once (README.md, "What it holds", repeats it): the kept messages of
// one session, and of all sessions of one server.
inline constexpr size_t SessionRetransmissionBytes = size_t{16} << 20;
inline constexpr size_t ServerRetransmissionBytes = size_t{256} << 20;

class RetransmissionBudget {
public:
    explicit RetransmissionBudget(size_t perSession = SessionRetransmissionBytes,
                                  size_t total = ServerRetransmissionBytes)
        : perSession_(perSession), total_(total) {}
    RetransmissionBudget(const RetransmissionBudget&) = delete;
    RetransmissionBudget& operator=(const RetransmissionBudget&) = delete;

    // Takes `bytes` for the session when both its share and the server's have room for
    // them; otherwise takes nothing and gives false. `session` is only a key.
    [[nodiscard]] bool Take(const void* session, size_t bytes);
    // Gives back what Take took.
    void Give(const void* session, size_t bytes);
    // What is held now, by one session and by all.
    size_t HeldBy(const void* session) const;
    size_t Held() const;

private:
    const size_t perSession_;
    const size_t total_;
    // Guards the fields below; a leaf lock, taken under a subscription's lock.
    mutable std::mutex mu_;
    std::unordered_map<const void*, size_t> sessions_;  // only sessions that hold bytes
    size_t held_ = 0;
};

}  // namespace velmora::subscriptions
