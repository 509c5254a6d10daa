/*
 * Probes each stage by dynamic_cast for the setter interface; a stage without it is passed over,
 * yet its successors are still visited.
 */
#include "stack/service/hooks.h"

namespace velmora::service {

void SetAcceptEvent(const std::shared_ptr<ui::Service>& root, const ui::AcceptEvent& hook) {
    if (auto* setter = dynamic_cast<AcceptEventSetter*>(root.get())) setter->SetAcceptEvent(hook);
    // ReceiveHandshake lists unset branches as null, and the recursion dereferences its root
    // unchecked.
    for (const auto& next : root->NextServices())
        if (next) SetAcceptEvent(next, hook);
}

void SetSecureChannelCloseEvent(const std::shared_ptr<ui::Service>& root, const ui::SecureChannelCloseEvent& hook) {
    // Passed by value, so each setter gets its own copy.
    if (auto* setter = dynamic_cast<SecureChannelCloseEventSetter*>(root.get())) setter->SetSecureChannelCloseEvent(hook);
    for (const auto& next : root->NextServices())
        if (next) SetSecureChannelCloseEvent(next, hook);
}

}  // namespace velmora::service
