#pragma once
// The subscription services: CreateSubscription, ModifySubscription, DeleteSubscriptions,
// SetPublishingMode, Publish and Republish. Publish may give no reply: the request then
// waits in its session's queue for a subscription's publishing thread to answer it.
#include <memory>

#include "services/service/handler.h"

namespace velmora::service {

std::shared_ptr<ui::Message> CreateSubscription(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> ModifySubscription(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> DeleteSubscriptions(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> SetPublishingMode(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> Publish(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> Republish(const Request& r, const std::shared_ptr<ui::Session>& session);

}  // namespace velmora::service
