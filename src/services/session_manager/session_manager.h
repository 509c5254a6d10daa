#pragma once
// The session table of a server: sessions by authentication token, and the sweep that
// ends sessions whose client has gone quiet for longer than their timeout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "address_space/ui/clock.h"
#include "address_space/ui/rw_mutex.h"
#include "address_space/ui/sessions.h"

namespace velmora::session_manager {

// How often the sweep looks for expired sessions.
inline constexpr std::chrono::seconds SweepInterval{1};

class Sessions final : public ui::Sessions {
public:
    // `clock` drives the sweep and the contact times of the sessions made for this table;
    // the system clock when empty.
    explicit Sessions(std::shared_ptr<ui::Clock> clock = nullptr);
    ~Sessions() override;
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    void Add(const ua::NodeId& authenticationToken, std::shared_ptr<ui::Session> session) override;
    [[nodiscard]] velmora::Error Close() override;
    std::shared_ptr<ui::Session> Delete(const ua::NodeId& authenticationToken) override;
    bool Remove(const std::shared_ptr<ui::Session>& session) override;
    std::shared_ptr<ui::Session> DeleteOldestNotActivated() override;
    uint32_t Len() const override;
    [[nodiscard]] std::expected<std::shared_ptr<ui::Session>, velmora::Error> SessionByAuthenticationToken(
        const ua::NodeId& authenticationToken) override;
    [[nodiscard]] std::expected<std::shared_ptr<ui::Session>, velmora::Error> RememberedSessionByToken(
        const ua::NodeId& authenticationToken, ui::SessionMemo& memo) override;
    [[nodiscard]] velmora::Error Run() override;
    void SetExpiryHook(ExpiryHook hook) override;
    std::shared_ptr<ui::Clock> Clock() const override { return clock_; }

    // One pass of the sweep, as the sweep's thread runs it every SweepInterval.
    void Sweep();

private:
    // The table's lookup; with `memo`, it then holds what was found (or nothing).
    std::expected<std::shared_ptr<ui::Session>, velmora::Error> Find(const ua::NodeId& authenticationToken,
                                                                    ui::SessionMemo* memo);

    const std::shared_ptr<ui::Clock> clock_;
    // The table's number in channels' memories (SessionMemo::Table), never 0.
    const uint64_t number_;

    // Lock order: runMu_, then mu_, then a session's own lock; hookMu_ is taken alone.
    // runMu_ guards the sweep thread and is held while it is started or joined; the sweep
    // itself never takes it.
    std::mutex runMu_;
    std::jthread sweep_;
    // Guards sessions_. Every request of a session looks its token up here, nearly always
    // with no one else in the way: the store's lock takes that in one atomic step, where
    // the standard shared_mutex makes two calls into the rwlock. It is not recursive,
    // and nothing here takes it again while holding it.
    mutable ui::RwMutex mu_;
    std::unordered_map<std::string, std::shared_ptr<ui::Session>> sessions_;
    // How many times a session has left sessions_ (or was replaced in it), counted under
    // mu_ before the entry goes: a channel's memory of a session holds while the count it
    // was filled with is still the count. A sweep counts before it looks at the session's
    // contact once more, and a remembered lookup records the contact before it reads the
    // count (both sequentially consistent), so either the sweep sees that contact and keeps
    // the session, or the lookup sees the count and asks the table.
    std::atomic<uint64_t> removals_{0};
    std::mutex hookMu_;  // guards hook_
    ExpiryHook hook_;
};

std::shared_ptr<Sessions> NewSessions(std::shared_ptr<ui::Clock> clock = nullptr);

}  // namespace velmora::session_manager
