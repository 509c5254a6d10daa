#pragma once
// The stages that handle the error of their next stage: ErrorLogger writes it and passes
// it on, ErrorIgnore drops it.
#include <memory>
#include <string>

#include "platform/line_logger.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// Runs the next stage and, when it failed and a logger is set, writes one line
// "<label>: <error text>", the label being Prefix or "error logger". The label is red
// only when the logger writes straight to standard output or standard error. Gives the
// next stage's result unchanged; with no next stage, 0 and no error, logging nothing.
class ErrorLogger final : public SingleServiceProvider {
public:
    std::shared_ptr<const line_logger::Logger> Logger;
    std::string Prefix;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Runs the next stage and gives no error.
class ErrorIgnore final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
