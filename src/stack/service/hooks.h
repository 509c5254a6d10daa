#pragma once
// Handing the accept and close-channel hooks to the stages of a finished tree that take
// them. The assembly calls the walks once, on one thread, after linking and before the
// root first runs.
#include <memory>

#include "address_space/ui/event_manager.h"
#include "stack/ui/service.h"

namespace velmora::service {

// A stage that takes the accept hook.
class AcceptEventSetter {
public:
    virtual ~AcceptEventSetter() = default;
    virtual void SetAcceptEvent(ui::AcceptEvent hook) = 0;
};

// A stage that takes the close-channel hook.
class SecureChannelCloseEventSetter {
public:
    virtual ~SecureChannelCloseEventSetter() = default;
    virtual void SetSecureChannelCloseEvent(ui::SecureChannelCloseEvent hook) = 0;
};

// Depth first from `root` (which must be set), each stage before its next stages in
// order: every stage that takes the hook gets it, once per path that reaches it. The
// walk assumes a tree; a cycle of stages would never end.
void SetAcceptEvent(const std::shared_ptr<ui::Service>& root, const ui::AcceptEvent& hook);
void SetSecureChannelCloseEvent(const std::shared_ptr<ui::Service>& root, const ui::SecureChannelCloseEvent& hook);

}  // namespace velmora::service
