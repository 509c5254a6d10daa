#pragma once
// The attribute services: Read runs each node's read hook and then reads the attribute,
// Write writes each value through the checks, hooks and history of ui::WriteValue.
#include <optional>

#include "services/service/handler.h"

namespace velmora::service {

// An empty Read is refused before anything else, the channel check included: BadNothingToDo.
std::optional<status_code::StatusCode> NothingToRead(const Request& r);
std::shared_ptr<ui::Message> Read(const Request& r, const std::shared_ptr<ui::Session>& session);
std::shared_ptr<ui::Message> Write(const Request& r, const std::shared_ptr<ui::Session>& session);

// Whether a MaxAge is refused: its whole part is negative, or it is not a number or
// does not fit a signed 64-bit number.
bool IsMaxAgeInvalid(double maxAge);

}  // namespace velmora::service
