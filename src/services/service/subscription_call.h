#pragma once
// The opening every subscription and monitored-item service shares: the channel check,
// the activated session of the request, and the subscription manager.
#include <memory>

#include "address_space/ui/application.h"
#include "address_space/ui/subscriptions.h"
#include "services/service/handler.h"
#include "services/service/session_check.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

// What every subscription service checks first, and what it finds.
struct SubscriptionCall {
    tns::RequestHeader Header;
    std::shared_ptr<ui::Session> Session;
    std::shared_ptr<ui::Subscriptions> Manager;
    std::shared_ptr<ui::Message> Refusal;  // set when the request is refused

    // The subscription of that id when it belongs to this call's session; a subscription
    // of another session counts as unknown.
    std::shared_ptr<ui::Subscription> Owned(uint32_t id) const {
        auto s = Manager->Get(id);
        if (!s || s->GetSessionId() != Session->SessionId()) return nullptr;
        return s;
    }
};

template <class T>
SubscriptionCall BeginSubscriptionCall(const Request& r) {
    SubscriptionCall c;
    const T* req = Body<T>(r);
    if (req) c.Header = req->RequestHeader;
    auto s = OpenSessionCall(r, c.Header);
    if (!s) {
        c.Refusal = std::move(s.error());
        return c;
    }
    c.Session = std::move(*s);
    c.Manager = r.App->Subscriptions();
    if (!c.Manager || !req) c.Refusal = Fault(r, c.Header, status_code::BadInternalError);
    return c;
}

}  // namespace velmora::service
