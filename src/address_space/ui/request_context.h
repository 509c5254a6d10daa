#pragma once
// What one request, or one poll pass, hands every hook and history operation it runs: its
// run context, its connection, the nodes it reads together, the pass its samples belong to,
// the instant its deadline runs from, and the place where hooks keep what they fetched for
// the rest of it.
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
namespace velmora::ua {
struct NodeId;
}  // namespace velmora::ua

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

// Where the hooks of one sample tell the poll group that takes it which outside source
// they asked (a time-series server's connection, as an identity only). The group samples
// the members of each source apart, so that a source that is slow to answer holds up its
// own members and nobody else's.
class SampleSource {
public:
    void Note(const void* source) {
        source_ = source;
        noted_ = true;
    }
    // Whether a hook noted a source since the last Reset; a sample whose hooks did not run
    // (or asked nothing outside) says nothing about where its member belongs.
    bool Noted() const { return noted_; }
    const void* Source() const { return source_; }
    void Reset() {
        source_ = nullptr;
        noted_ = false;
    }

private:
    const void* source_ = nullptr;
    bool noted_ = false;
};

// What a request that waits on an outside source (a time-series server) asks of its own
// connection now and then while it waits. The requests behind it on that connection are
// not read meanwhile; this keeps the instants at which their messages arrived, from which
// their own deadlines run. Called from any thread of the request (a request may wait on
// several servers at once).
class RequestWatch {
public:
    virtual ~RequestWatch() = default;
    // Sends the replies the connection keeps for a batch that the request's wait holds up,
    // then notes what has arrived on the request's connection since the last look; false
    // once that connection is gone (or takes no replies), when nobody is left to take the
    // answer.
    virtual bool SendKeptAndStillWanted() const = 0;
};

class RequestContext {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // A request or pass begun now.
    RequestContext() : begun_(std::chrono::steady_clock::now()) {}
    // A request whose message arrived at `begun` (a time on the steady clock; the
    // default instant means now), stopped by `stop`, on the connection `watch` looks at.
    explicit RequestContext(std::stop_token stop, Instant begun = Instant{}, const RequestWatch* watch = nullptr)
        : Stop(std::move(stop)),
          Watch(watch),
          begun_(begun == Instant{} ? std::chrono::steady_clock::now() : begun) {}

    // The run context of the caller: the Read, Write and history services pass the
    // request's token, sampling a default-constructed one (stop_possible() is false).
    std::stop_token Stop;
    // The request's connection, looked at while the request waits; null for a poll pass
    // and for requests that come over no connection.
    const RequestWatch* Watch = nullptr;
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
    // Where a hook that asks an outside source notes it, for the poll group of the sample
    // (or the item that is about to join one); null when nobody asks.
    SampleSource* Source = nullptr;
    // The roles of the session the request came on, which decide what it may write; null
    // for the server's own work (a poll pass, a build), which only the node's AccessLevel
    // and WriteMask bind.
    const std::vector<ua::NodeId>* Roles = nullptr;

    // The instant the request's deadline runs from, fixed when the context was made: the
    // arrival of its message, or the start of its pass. Every wait of the request spends
    // from it, so a request that queued behind a slow one has only what is left.
    Instant Begun() const { return begun_; }
    // Whether the request is still worth waiting for: its run goes on and its connection
    // is there. A wait that finds it no longer wanted gives up.
    bool Wanted() const {
        return !Stop.stop_requested() && (Watch == nullptr || Watch->SendKeptAndStillWanted());
    }

private:
    Instant begun_;
};

}  // namespace velmora::ui
