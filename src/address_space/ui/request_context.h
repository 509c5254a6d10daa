#pragma once
// What one request, or one poll pass, hands every hook and history operation it runs: its
// run context, the nodes it reads together, the pass its samples belong to, the instant its
// deadline runs from, and the place where hooks keep what they fetched for the rest of it.
// The caller owns all of it for the length of the request or pass; nothing of it is left
// behind on the thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace velmora::tns {
struct ReadValueId;
}  // namespace velmora::tns

namespace velmora::ui {

// What a hook keeps for later calls of the same request or of a poll group's later
// passes (the rows a batch fetched, the last sample of a pass).
class ContextShare {
public:
    virtual ~ContextShare() = default;
};

// The shares of one request, or of one poll group's passes, each made on first use under
// its user's key. One request (one pass) runs on one thread, so it takes no lock; a poll
// group keeps one for its ticker's passes, which follow one another.
class ContextShares {
public:
    // The share under `key`, made as a T on first use; a key always names the same type.
    template <class T>
    T& Get(const void* key) {
        for (auto& [k, share] : shares_)
            if (k == key) return static_cast<T&>(*share);
        auto made = std::make_unique<T>();
        T& out = *made;
        shares_.emplace_back(key, std::move(made));
        return out;
    }

private:
    std::vector<std::pair<const void*, std::unique_ptr<ContextShare>>> shares_;
};

class RequestContext {
public:
    using Instant = std::chrono::steady_clock::time_point;

    RequestContext() = default;
    explicit RequestContext(std::stop_token stop) : Stop(std::move(stop)) {}

    // The run context of the caller: the Read, Write and history services pass the
    // request's token, sampling a default-constructed one (stop_possible() is false).
    std::stop_token Stop;
    // The nodes one request reads together, so that a hook whose source answers many nodes
    // at once (a time-series server answers a batch in one round trip) fetches them all at
    // its first call and serves the rest of the request from what it fetched; empty for a
    // node read on its own.
    std::span<const tns::ReadValueId> Batch;
    // The number of the poll pass this sample belongs to, 0 outside one. Members polled in
    // one pass may share what they read: the pass stands for one instant.
    uint64_t PollPass = 0;
    // The number of the first samples the items of one monitored-item request take
    // together, 0 outside one; its numbers never meet a poll pass's.
    uint64_t StartPass = 0;
    // Where hooks keep what they fetched; null when there is nothing to share with.
    ContextShares* Shares = nullptr;

    // The instant the request's first call bound by a deadline began: stamped by that call
    // and the same for every later one, so the whole request ends by one deadline.
    Instant Begun() const {
        if (begun_ == Instant{}) begun_ = std::chrono::steady_clock::now();
        return begun_;
    }

private:
    mutable Instant begun_{};
};

}  // namespace velmora::ui
