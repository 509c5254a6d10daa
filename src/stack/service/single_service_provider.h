#pragma once
// The one-next-stage part that most stages embed.
#include <memory>

#include "stack/ui/service.h"

namespace velmora::service {

class SingleServiceProvider : public ui::Service {
public:
    // The next stage; may be empty.
    std::shared_ptr<ui::Service> Service;

    // A one-element list holding Service (empty when none is set).
    ui::Services NextServices() const override { return {Service}; }
    // Keeps the first stage of the list; an empty list clears Service; the rest is ignored.
    void SetNextServices(ui::Services next) override { Service = next.empty() ? nullptr : std::move(next.front()); }

protected:
    // Runs Service with the given arguments, or gives 0 and no error when none is set.
    ui::RunResult RunNext(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                          const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                          const std::shared_ptr<ui::Application>& app) const {
        if (!Service) return {};
        return Service->Run(ctx, buf, m, ch, ep, app);
    }
};

}  // namespace velmora::service
