#pragma once
// The session table of a server: sessions by authentication token, and the sweep that
// ends sessions whose client has gone quiet for longer than their timeout.
#include <chrono>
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
    std::shared_ptr<ui::Session> DeleteOldestNotActivated() override;
    uint32_t Len() const override;
    [[nodiscard]] std::expected<std::shared_ptr<ui::Session>, velmora::Error> SessionByAuthenticationToken(
        const ua::NodeId& authenticationToken) override;
    [[nodiscard]] velmora::Error Run() override;
    void SetExpiryHook(ExpiryHook hook) override;
    std::shared_ptr<ui::Clock> Clock() const override { return clock_; }

    // One pass of the sweep, as the sweep's thread runs it every SweepInterval.
    void Sweep();

private:
    const std::shared_ptr<ui::Clock> clock_;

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
    std::mutex hookMu_;  // guards hook_
    ExpiryHook hook_;
};

std::shared_ptr<Sessions> NewSessions(std::shared_ptr<ui::Clock> clock = nullptr);

}  // namespace velmora::session_manager
