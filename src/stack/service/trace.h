#pragma once
// The trace stage: logs the message in hand, one line per chunk, then runs its next stage.
#include <cstdint>
#include <memory>

#include "platform/line_logger.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

class PrintlnMessage final : public SingleServiceProvider {
public:
    // May be absent: the stage then only runs its next stage.
    std::shared_ptr<const line_logger::Logger> Logger;
    // Longest line in bytes; 0: no limit.
    uint64_t LoggerLimit = 0;

    // Never fails of its own: gives the next stage's result, or 0 and no error.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
