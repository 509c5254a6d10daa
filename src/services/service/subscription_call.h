#pragma once
// The opening every subscription and monitored-item service shares: the request's header,
// its activated session (found by the dispatcher), and the subscription manager.
#include <memory>

#include "address_space/ui/application.h"
#include "address_space/ui/sessions.h"
#include "address_space/ui/subscriptions.h"
#include "services/service/handler.h"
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
SubscriptionCall BeginSubscriptionCall(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c;
    const T* req = Body<T>(r);
    if (req) c.Header = req->RequestHeader;
    c.Session = session;
    c.Manager = r.App->Subscriptions();
    if (!c.Manager || !req) c.Refusal = Fault(r, c.Header, status_code::BadInternalError);
    return c;
}

}  // namespace velmora::service
