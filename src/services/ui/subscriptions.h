#pragma once
// The subscription manager's revision of what clients ask for, which the subscription
// services and the manager itself share; the interfaces live with the application object
// that holds them.
#include <cstdint>

#include "address_space/ui/subscriptions.h"

namespace velmora::ui {

// The revision of what a client asks for against a manager's limits (none of them fails).
double RevisedPublishingInterval(const Subscriptions& manager, double requested);
uint32_t RevisedMaxKeepAliveCount(const Subscriptions& manager, uint32_t requested, double revisedInterval);
uint32_t RevisedLifetimeCount(const Subscriptions& manager, uint32_t requested, double revisedInterval);
bool IsExpiredSubscription(const Subscription& subscription);

}  // namespace velmora::ui
