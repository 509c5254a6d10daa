#pragma once
// The subscription manager of an application: the table of subscriptions by id, the ids,
// the limits that revise what clients ask for, and the sweep that closes subscriptions
// whose lifetime has run out.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address_space/ui/clock.h"
#include "platform/line_logger.h"
#include "services/subscriptions/retransmission_budget.h"
#include "services/ui/subscriptions.h"

namespace velmora::ui {
class Session;
}  // namespace velmora::ui

namespace velmora::subscriptions {

// The keep-alive count given to subscriptions that ask for none, as the server's defaults
// set it.
inline constexpr uint32_t DefaultMaxKeepAliveCount = 3;

// The line logger that writes to the process's standard error with a date and time.
std::shared_ptr<const line_logger::Logger> StandardErrorLogger();

class Manager final : public ui::Subscriptions {
public:
    // `clock` drives the sweep and every subscription made for this manager; `logger`
    // takes the error lines (standard error when empty).
    explicit Manager(std::shared_ptr<ui::Clock> clock = nullptr,
                     std::shared_ptr<const line_logger::Logger> logger = nullptr);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The sweep period as a duration text, read by Run.
    std::string DeleteExpiredSubscriptionsDuration = "1m";

    void Add(std::shared_ptr<ui::Subscription> subscription) override;
    [[nodiscard]] velmora::Error Close() override;
    void Delete(uint32_t subscriptionId) override;
    void Expire(uint32_t subscriptionId) override;
    std::shared_ptr<ui::Subscription> Get(uint32_t subscriptionId) const override;
    uint32_t Len() const override;
    std::pair<double, double> LifetimeLimits() const override;
    uint32_t MaxKeepAliveCount() const override { return maxKeepAliveCount_.load(); }
    uint32_t NextSubscriptionId() override { return subscriptionId_.fetch_add(1) + 1; }
    std::pair<double, double> PublishingIntervalLimits() const override;
    [[nodiscard]] velmora::Error Run() override;
    [[nodiscard]] velmora::Error SetLifetimeLimits(double minimum, double maximum) override;
    void SetMaxKeepAliveCount(uint32_t count) override { maxKeepAliveCount_.store(count); }
    [[nodiscard]] velmora::Error SetPublishingIntervalLimits(double minimum, double maximum) override;
    // Nothing calls it: it stops the sweep like Close but leaves the subscriptions alone.
    [[nodiscard]] velmora::Error Stop() override;
    std::vector<std::shared_ptr<ui::Subscription>> SubscriptionsBySession(const ua::NodeId& sessionId) const override;
    size_t ItemCount() const override;
    std::shared_ptr<ui::Clock> Clock() const override { return clock_; }
    std::shared_ptr<const line_logger::Logger> Logger() const override { return logger_; }
    // What the subscriptions made from now on keep for Republish; for tests, other limits.
    std::shared_ptr<RetransmissionBudget> RetransmissionBytes() const {
        std::shared_lock lock(mu_);
        return retransmissionBudget_;
    }
    void SetRetransmissionBytes(std::shared_ptr<RetransmissionBudget> budget) {
        std::unique_lock lock(mu_);
        retransmissionBudget_ = std::move(budget);
    }

    // One pass of the sweep, as the sweep's thread runs it on every tick: waits for the
    // threads of subscriptions that expired by themselves, then closes and removes every
    // subscription whose lifetime counter reached its lifetime count.
    void Sweep();
    // Whether the sweep's thread runs.
    bool Sweeping() const;

private:
    std::vector<std::shared_ptr<ui::Subscription>> TakeExpired();
    // Checks a pair of limits and stores it under mu_.
    [[nodiscard]] velmora::Error SetLimits(double& low, double& high, double minimum, double maximum);
    // Stops the sweep and waits for its thread (outside every lock but runMu_).
    void StopSweep();

    const std::shared_ptr<ui::Clock> clock_;
    const std::shared_ptr<const line_logger::Logger> logger_;
    std::atomic<uint32_t> subscriptionId_{0};
    std::atomic<uint32_t> maxKeepAliveCount_{DefaultMaxKeepAliveCount};
    std::atomic<bool> isActive_{false};

    // Lock order: runMu_ alone (held while the sweep thread starts or is joined, which
    // takes mu_ inside); a subscription's own lock, then mu_. No subscription is called
    // while mu_ is held.
    mutable std::mutex runMu_;
    std::jthread sweep_;  // under runMu_
    mutable std::shared_mutex mu_;  // guards the table, the expired list, the limits and the budget
    std::unordered_map<uint32_t, std::shared_ptr<ui::Subscription>> subscriptions_;
    // Subscriptions that left the table on their own publishing thread; kept until another
    // thread has waited for that thread.
    std::vector<std::shared_ptr<ui::Subscription>> expired_;
    double minPublishingInterval_ = 0;
    double maxPublishingInterval_ = 0;
    double minLifetime_ = 0;
    double maxLifetime_ = 0;
    std::shared_ptr<RetransmissionBudget> retransmissionBudget_ = std::make_shared<RetransmissionBudget>();
};

struct NewManagerResult {
    std::shared_ptr<subscriptions::Manager> Manager;  // also on failure: the limits set so far
    velmora::Error Err;
};

// Parses the four duration texts into whole milliseconds and sets the publishing-interval
// limits, then the lifetime limits; the first error ends it.
[[nodiscard]] NewManagerResult NewManager(std::string_view minPublishingInterval, std::string_view maxPublishingInterval,
                                          std::string_view minLifetime, std::string_view maxLifetime,
                                          std::shared_ptr<ui::Clock> clock = nullptr,
                                          std::shared_ptr<const line_logger::Logger> logger = nullptr);

// Closes and removes every subscription of the session (a session that expired, or was
// closed with DeleteSubscriptions set).
void CloseSessionSubscriptions(ui::Subscriptions& manager, const ua::NodeId& sessionId);

// When the session holds no subscription any more, answers its waiting Publish requests:
// nothing else would. The first get the session's waiting status changes (an expiry's
// BadTimeout), the rest BadNoSubscription. Called by whatever took the session's last
// subscription away, and by Publish after queueing a request, so that one of the two sees
// the other's work whichever came first.
void AnswerIfNoSubscriptionLeft(const ui::Subscriptions& manager, ui::Session& session);

}  // namespace velmora::subscriptions
