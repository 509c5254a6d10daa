/*
 * Keeps subscriptions by id, holds the limits on what clients may ask for, and closes
 * subscriptions whose lifetime has run out. Work that calls into many subscriptions first copies
 * the table under mu_ and makes the calls after releasing it, because a subscription may hold its
 * own lock while it calls back here. A subscription that expires by itself is parked by Expire
 * until a sweep or Close closes it again. Run starts the ticker thread that sweeps, Stop ends it,
 * and Close also closes what is left.
 */
#include "services/subscriptions/manager.h"

#include <sstream>

#include "address_space/ui/sessions.h"
#include "platform/duration.h"
#include "services/ui/ticker.h"
#include "types/status_code/status_codes.h"

namespace velmora::subscriptions {

namespace {

std::string LimitText(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

velmora::Error CheckManagerLimits(double minimum, double maximum) {
    // Written as a negated comparison so that a NaN minimum is refused too; minimum <= 0 would let
    // it through. Equal limits are allowed.
    if (!(minimum > 0)) return velmora::Error::Text("invalid min " + LimitText(minimum));
    if (minimum > maximum) return velmora::Error::Text("min > max");
    return {};
}

}  // namespace

std::shared_ptr<const line_logger::Logger> StandardErrorLogger() {
    // Made at first use and shared by the managers that were given no logger.
    static const std::shared_ptr<const line_logger::Logger> logger = std::make_shared<line_logger::FdLogger>(2);
    return logger;
}

Manager::Manager(std::shared_ptr<ui::Clock> clock, std::shared_ptr<const line_logger::Logger> logger)
    : clock_(clock ? std::move(clock) : ui::SystemClock()), logger_(logger ? std::move(logger) : StandardErrorLogger()) {}

Manager::~Manager() { (void)Close(); }

void Manager::Add(std::shared_ptr<ui::Subscription> subscription) {
    if (!subscription) return;
    const uint32_t id = subscription->SubscriptionId();
    std::unique_lock lock(mu_);
    if (subscriptions_.empty()) subscriptions_.reserve(64);
    subscriptions_[id] = std::move(subscription);
}

void Manager::Delete(uint32_t subscriptionId) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // subscription's destructor runs without mu_.
    std::shared_ptr<ui::Subscription> gone;  // released after the lock
    std::unique_lock lock(mu_);
    if (auto it = subscriptions_.find(subscriptionId); it != subscriptions_.end()) {
        gone = std::move(it->second);
        subscriptions_.erase(it);
    }
}

void Manager::Expire(uint32_t subscriptionId) {
    std::unique_lock lock(mu_);
    // An id that has already left the table is ignored, so a repeated call does not park the
    // subscription twice.
    if (auto it = subscriptions_.find(subscriptionId); it != subscriptions_.end()) {
        expired_.push_back(std::move(it->second));
        subscriptions_.erase(it);
    }
}

std::shared_ptr<ui::Subscription> Manager::Get(uint32_t subscriptionId) const {
    std::shared_lock lock(mu_);
    auto it = subscriptions_.find(subscriptionId);
    return it == subscriptions_.end() ? nullptr : it->second;
}

uint32_t Manager::Len() const {
    std::shared_lock lock(mu_);
    return static_cast<uint32_t>(subscriptions_.size());
}

std::pair<double, double> Manager::LifetimeLimits() const {
    std::shared_lock lock(mu_);
    return {minLifetime_, maxLifetime_};
}

std::pair<double, double> Manager::PublishingIntervalLimits() const {
    std::shared_lock lock(mu_);
    return {minPublishingInterval_, maxPublishingInterval_};
}

velmora::Error Manager::SetLimits(double& low, double& high, double minimum, double maximum) {
    // Checked before anything is written, so a refused pair leaves both old values: with 100 and
    // 1000 set, a call with 50 and 20 fails and keeps 100 and 1000. The references name members,
    // which are touched only under mu_.
    if (velmora::Error e = CheckManagerLimits(minimum, maximum)) return e;
    std::unique_lock lock(mu_);
    low = minimum;
    high = maximum;
    return {};
}

velmora::Error Manager::SetLifetimeLimits(double minimum, double maximum) {
    return SetLimits(minLifetime_, maxLifetime_, minimum, maximum);
}

velmora::Error Manager::SetPublishingIntervalLimits(double minimum, double maximum) {
    return SetLimits(minPublishingInterval_, maxPublishingInterval_, minimum, maximum);
}

std::vector<std::shared_ptr<ui::Subscription>> Manager::SubscriptionsBySession(const ua::NodeId& sessionId) const {
    std::vector<std::shared_ptr<ui::Subscription>> all;
    {
        // The result is a snapshot: a subscription added after this copy is missed, and one
        // deleted after it can still be returned.
        std::shared_lock lock(mu_);
        all.reserve(subscriptions_.size());
        for (const auto& [id, s] : subscriptions_) all.push_back(s);
    }
    // The session id is asked for outside the table's lock: it is the subscription's.
    std::vector<std::shared_ptr<ui::Subscription>> out;
    for (auto& s : all)
        if (s->GetSessionId() == sessionId) out.push_back(std::move(s));
    return out;
}

size_t Manager::ItemCount() const {
    std::vector<std::shared_ptr<ui::Subscription>> all;
    {
        std::shared_lock lock(mu_);
        all.reserve(subscriptions_.size());
        for (const auto& [id, s] : subscriptions_) all.push_back(s);
    }
    size_t n = 0;
    for (const auto& s : all) n += s->ItemCount();  // outside the table's lock: the count is the subscription's
    return n;
}

std::vector<std::shared_ptr<ui::Subscription>> Manager::TakeExpired() {
    std::unique_lock lock(mu_);
    std::vector<std::shared_ptr<ui::Subscription>> out;
    // The swap leaves the list empty, so each parked subscription goes to just one caller.
    out.swap(expired_);
    return out;
}

void Manager::Sweep() {
    // Closing again waits for the publishing thread the subscription could not wait for.
    for (const auto& s : TakeExpired()) (void)s->Close();
    std::vector<std::shared_ptr<ui::Subscription>> all;
    {
        std::shared_lock lock(mu_);
        all.reserve(subscriptions_.size());
        for (const auto& [id, s] : subscriptions_) all.push_back(s);
    }
    for (const auto& s : all) {
        if (!ui::IsExpiredSubscription(*s)) continue;
        // Removed before the answer below, which looks in the table: left there, the subscription
        // would still count as the session's and the waiting Publish requests would stay
        // unanswered. A failed close is only logged, and the entry is gone either way.
        Delete(s->SubscriptionId());
        if (velmora::Error e = s->Close()) logger_->Println("subscription manager: " + e.Message());
        if (auto session = s->GetSession()) AnswerIfNoSubscriptionLeft(*this, *session);
    }
}

bool Manager::Sweeping() const {
    std::lock_guard lock(runMu_);
    return sweep_.joinable();
}

velmora::Error Manager::Run() {
    // The exchange lets only one of several racing callers start a thread. Stop and Close clear
    // the flag again.
    if (isActive_.exchange(true)) return velmora::Error::Text("already running");
    auto period = duration::Parse(DeleteExpiredSubscriptionsDuration);
    if (!period) return period.error();
    std::lock_guard lock(runMu_);
    auto sweep = ui::StartTicker(clock_, *period, [this](ui::Clock::TimePoint, std::stop_token) { Sweep(); });
    if (!sweep) {
        // Nothing runs, so nothing should say so: a later Run may try again.
        isActive_.store(false);
        return velmora::Error::Wrap("subscription manager: ", sweep.error());
    }
    sweep_ = std::move(*sweep);
    return {};
}

void Manager::StopSweep() {
    std::lock_guard lock(runMu_);
    sweep_.request_stop();
    if (sweep_.joinable()) sweep_.join();
    sweep_ = std::jthread();
}

velmora::Error Manager::Stop() {
    // Joined before the flag is cleared, so a Run made meanwhile is refused instead of having its
    // new thread stopped here.
    StopSweep();
    isActive_.store(false);
    return {};
}

velmora::Error Manager::Close() {
    // The sweep ends first, so that none of its passes works on the same subscriptions at the same
    // time.
    StopSweep();
    for (const auto& s : TakeExpired()) (void)s->Close();
    std::vector<std::shared_ptr<ui::Subscription>> all;
    {
        std::shared_lock lock(mu_);
        for (const auto& [id, s] : subscriptions_) all.push_back(s);
    }
    std::vector<velmora::Error> errors;
    for (const auto& s : all) {
        velmora::Error e = s->Close();
        // A subscription that fails to close stays in the table, and another Close tries it again:
        // of three with one failing, one is left and its error is returned.
        if (e) errors.push_back(std::move(e));
        else Delete(s->SubscriptionId());
    }
    isActive_.store(false);
    return velmora::Error::Join(std::move(errors));
}

NewManagerResult NewManager(std::string_view minPublishingInterval, std::string_view maxPublishingInterval,
                            std::string_view minLifetime, std::string_view maxLifetime,
                            std::shared_ptr<ui::Clock> clock, std::shared_ptr<const line_logger::Logger> logger) {
    NewManagerResult r{std::make_shared<Manager>(std::move(clock), std::move(logger)), {}};
    double ms[4] = {};
    const std::string_view texts[4] = {minPublishingInterval, maxPublishingInterval, minLifetime, maxLifetime};
    for (int i = 0; i < 4; ++i) {
        auto d = duration::Parse(texts[i]);
        if (!d) {
            // All four texts are parsed before any limit is set, so on this path the manager's
            // limits are still 0.
            r.Err = d.error();
            return r;
        }
        // Integer division drops the fraction: a count of 1500000 gives 1, and a positive count
        // below 1000000 gives 0, which is refused as a minimum.
        ms[i] = static_cast<double>(d->count() / 1000000);
    }
    if ((r.Err = r.Manager->SetPublishingIntervalLimits(ms[0], ms[1]))) return r;
    r.Err = r.Manager->SetLifetimeLimits(ms[2], ms[3]);
    return r;
}

void AnswerIfNoSubscriptionLeft(const ui::Subscriptions& manager, ui::Session& session) {
    if (manager.SubscriptionsBySession(session.SessionId()).empty())
        session.AnswerPublishRequests(status_code::BadNoSubscription);
}

void CloseSessionSubscriptions(ui::Subscriptions& manager, const ua::NodeId& sessionId) {
    // The loop walks a returned copy, so deleting entries does not disturb it. The entry goes even
    // when its close fails.
    for (const auto& s : manager.SubscriptionsBySession(sessionId)) {
        (void)s->Close();
        manager.Delete(s->SubscriptionId());
    }
}

}  // namespace velmora::subscriptions
