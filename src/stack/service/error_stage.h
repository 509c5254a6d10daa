#pragma once
// The stage that turns the success of its next stage into an error value: appended after
// the CloseSecureChannel chain, it makes the connection's request loop stop.
//
// Its name is that of the program's error type; code in this namespace that includes this
// header writes velmora::Error for the latter.
#include <memory>

#include "platform/error.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

class Error final : public SingleServiceProvider {
public:
    // Returned after the next stage succeeded; when empty, the next stage's result is.
    velmora::Error Err;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
