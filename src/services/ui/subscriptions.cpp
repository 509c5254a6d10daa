#include "services/ui/subscriptions.h"

#include <cmath>
#include <limits>

namespace velmora::ui {

namespace {

constexpr uint32_t kMaxRevisedCount = 0xFFFFFFFF;

// The quotient truncated to a 32-bit count (saturating: a value past the range, or
// infinite, is the largest count; NaN and negatives are 0), plus one when the division
// leaves a remainder (or the remainder is not a number), but never past the largest count.
uint32_t CeilRevisedCount(double a, double b) {
    const double q = a / b;
    uint32_t n = 0;
    if (q >= static_cast<double>(kMaxRevisedCount)) n = kMaxRevisedCount;
    else if (q > 0) n = static_cast<uint32_t>(q);
    if (n == kMaxRevisedCount) return n;
    const double r = std::fmod(a, b);
    if (std::isnan(r) || r != 0) ++n;
    return n;
}

}  // namespace

double RevisedPublishingInterval(const Subscriptions& manager, double requested) {
    const auto [minimum, maximum] = manager.PublishingIntervalLimits();
    if (std::isnan(requested) || requested < minimum) return minimum;
    if (requested > maximum) return maximum;
    return requested;
}

uint32_t RevisedMaxKeepAliveCount(const Subscriptions& manager, uint32_t requested, double revisedInterval) {
    if (requested == 0) return manager.MaxKeepAliveCount();
    const double maxLifetime = manager.LifetimeLimits().second;
    const double maxInterval = manager.PublishingIntervalLimits().second;
    uint32_t count = requested;
    double keepAlive = static_cast<double>(count) * revisedInterval;
    if (keepAlive > maxLifetime) {
        count = CeilRevisedCount(maxLifetime, revisedInterval);
        keepAlive = static_cast<double>(count) * revisedInterval;
    }
    if (keepAlive > maxInterval) count = CeilRevisedCount(maxInterval, revisedInterval);
    return count;
}

uint32_t RevisedLifetimeCount(const Subscriptions& manager, uint32_t requested, double revisedInterval) {
    const auto [minLifetime, maxLifetime] = manager.LifetimeLimits();
    uint32_t count = requested;
    if (static_cast<double>(count) * revisedInterval > maxLifetime) count = CeilRevisedCount(maxLifetime, revisedInterval);
    // The lifetime must cover three keep-alive periods of the default keep-alive count.
    const uint32_t k = manager.MaxKeepAliveCount();
    double lifetime = 0;
    if (k >= 0x55555555u) {
        count = kMaxRevisedCount;
        lifetime = std::numeric_limits<double>::max();
    } else {
        if (count < 3 * k) count = 3 * k;
        lifetime = static_cast<double>(count) * revisedInterval;
    }
    if (minLifetime > revisedInterval && minLifetime > lifetime) count = CeilRevisedCount(minLifetime, revisedInterval);
    return count;
}

bool IsExpiredSubscription(const Subscription& subscription) {
    return subscription.LifetimeCounter() >= subscription.LifetimeCount();
}

}  // namespace velmora::ui
