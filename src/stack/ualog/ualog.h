#pragma once
// The message trace: one log line per message or chunk that a connection receives or
// sends.
#include <cstdint>

#include "platform/line_logger.h"
#include "stack/ui/message.h"

namespace velmora::ualog {

// Writes the trace line (MessageString) of `m` and of every message after it along its
// Next links, one line each, each cut to its first `limit` bytes when `limit` is not 0.
// With no logger, a logger that discards, or no message, it makes no text at all.
void PrintlnMessage(const line_logger::Logger* logger, const ui::Message* m, uint64_t limit);

}  // namespace velmora::ualog
