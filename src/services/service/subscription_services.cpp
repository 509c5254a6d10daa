/*
 * Carries out subscription requests against the application's subscription manager. Each handler
 * opens with BeginSubscriptionCall, returns its Refusal if one is set, and only then reads the
 * body, which that check has shown to be present. Subscriptions are reached through Owned or
 * SubscriptionsBySession, so a session touches only its own. The handlers return a reply or a
 * fault, except that Publish returns null once a subscription has handled the request or it was
 * queued on the session. CreateSubscription and ModifySubscription start the publishing that such
 * queued requests wait for.
 */
#include "services/service/subscription_services.h"

#include <algorithm>

#include "address_space/ui/application.h"
#include "messages/tns/publish.h"
#include "messages/tns/subscriptions.h"
#include "services/service/subscription_call.h"
#include "services/session/session.h"
#include "services/subscriptions/manager.h"
#include "services/subscriptions/subscription.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace {

// The manager may have no logger of its own; standard error then stands in, so a failed late
// answer is still reported while Publish goes on to the next subscription.
std::shared_ptr<const line_logger::Logger> LateErrorLog(const ui::Subscriptions& manager) {
    auto l = manager.Logger();
    return l ? l : subscriptions::StandardErrorLogger();
}

}  // namespace

std::shared_ptr<ui::Message> CreateSubscription(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::CreateSubscriptionRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::CreateSubscriptionRequest>(r);
    const ui::ServerCapabilities caps = r.App->ServerCapabilities();
    const uint32_t max = caps.MaxSubscriptions;
    // A limit of 0 means none for the server as a whole; with 100, the request is refused once the
    // manager holds 100.
    if (max != 0 && c.Manager->Len() >= max) return Fault(r, c.Header, status_code::BadTooManySubscriptions);
    // A session's own share, so that one client cannot take every subscription the
    // server has (0: no share of its own).
    const uint32_t perSession = caps.MaxSubscriptionsPerSession;
    // With a share of 5, a session holding 4 may create one more and is then refused, even while
    // the server has room.
    if (perSession != 0 && c.Manager->SubscriptionsBySession(c.Session->SessionId()).size() >= perSession)
        return Fault(r, c.Header, status_code::BadTooManySubscriptions);
    auto s = subscriptions::NewSubscription(c.Manager, c.Session, req);
    if (!s) return Fault(r, c.Header, status_code::BadInternalError);
    // The subscription is registered before its publishing starts, so the failure branch below has
    // to take it out of the manager as well as close it.
    c.Manager->Add(*s);
    if (!(*s)->StartPublishing()) {
        // A subscription that cannot publish would only wait for its lifetime to end.
        c.Manager->Delete((*s)->SubscriptionId());
        (void)(*s)->Close();
        return Fault(r, c.Header, status_code::BadResourceUnavailable);
    }
    auto res = std::make_shared<tns::CreateSubscriptionResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, status_code::Good);
    res->SubscriptionId = (*s)->SubscriptionId();
    // The revised values are read back from the subscription rather than from the request, as it
    // may have settled on others.
    res->RevisedPublishingInterval = (*s)->PublishingInterval();
    res->RevisedLifetimeCount = (*s)->LifetimeCount();
    res->RevisedMaxKeepAliveCount = (*s)->MaxKeepAliveCount();
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> ModifySubscription(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::ModifySubscriptionRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::ModifySubscriptionRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, status_code::BadSubscriptionIdInvalid);
    // Publishing stops before the parameters change and restarts before the result of Modify is
    // looked at, so that a failed change does not leave the subscription silent. If both steps
    // fail, the client gets BadResourceUnavailable.
    s->StopPublishing();
    velmora::Error e = s->Modify(req.RequestedPublishingInterval, req.RequestedLifetimeCount,
                                 req.RequestedMaxKeepAliveCount, req.MaxNotificationsPerPublish, req.Priority);
    // A subscription that closed meanwhile stays closed: StartPublishing does nothing then.
    // One whose thread the system refused keeps its new parameters without publishing; a
    // later Modify starts it again.
    if (!s->StartPublishing()) return Fault(r, c.Header, status_code::BadResourceUnavailable);
    if (e) return Fault(r, c.Header, status_code::BadInternalError);
    auto res = std::make_shared<tns::ModifySubscriptionResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, status_code::Good);
    res->RevisedPublishingInterval = s->PublishingInterval();
    res->RevisedLifetimeCount = s->LifetimeCount();
    res->RevisedMaxKeepAliveCount = s->MaxKeepAliveCount();
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> DeleteSubscriptions(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::DeleteSubscriptionsRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::DeleteSubscriptionsRequest>(r);
    auto res = std::make_shared<tns::DeleteSubscriptionsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, status_code::Good);
    res->Results.emplace();
    // A null list counts as an empty one and gives a Good reply with empty Results, where
    // SetPublishingMode would fault. An id listed twice gets Good and then BadNoSubscription,
    // since the first pass has already deleted it.
    for (uint32_t id : req.SubscriptionIds.value_or(std::vector<uint32_t>{})) {
        status_code::StatusCode result = status_code::Good;
        if (auto s = c.Owned(id)) {
            // A failed Close shows only in this id's result; the subscription leaves the manager
            // all the same. An error that carries no status code becomes BadInternalError.
            if (velmora::Error e = s->Close()) {
                result = status_code::FromError(e).value_or(status_code::BadInternalError);
            }
            c.Manager->Delete(id);
        } else {
            result = status_code::BadNoSubscription;
        }
        res->Results->push_back(result);
    }
    // Its queued Publish requests are answered before this reply: a session left without
    // subscriptions has nothing to answer them with.
    subscriptions::AnswerIfNoSubscriptionLeft(*c.Manager, *c.Session);
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> SetPublishingMode(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::SetPublishingModeRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::SetPublishingModeRequest>(r);
    if (!req.SubscriptionIds || req.SubscriptionIds->empty()) return Fault(r, c.Header, status_code::BadNothingToDo);
    auto res = std::make_shared<tns::SetPublishingModeResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, status_code::Good);
    res->Results.emplace();
    for (uint32_t id : *req.SubscriptionIds) {
        auto s = c.Owned(id);
        // An id the session does not own fails alone: for 7, 99, 8 with 99 unknown, the results
        // are Good, BadSubscriptionIdInvalid, Good, and both 7 and 8 are switched.
        if (s) s->SetPublishingMode(req.PublishingEnabled);
        res->Results->push_back(s ? status_code::Good : status_code::BadSubscriptionIdInvalid);
    }
    res->DiagnosticInfos = std::nullopt;
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> Publish(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::PublishRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::PublishRequest>(r);
    std::vector<status_code::StatusCode> results;
    // Acknowledgements come first because each way of answering below carries their results, one
    // for each acknowledgement in request order. Only the BadNoSubscription fault leaves them out.
    for (const auto& a : req.SubscriptionAcknowledgements.value_or(std::vector<tns::SubscriptionAcknowledgement>{})) {
        auto s = c.Owned(a.SubscriptionId);
        if (!s) results.push_back(status_code::BadSubscriptionIdInvalid);
        else results.push_back(s->Acknowledge(a.SequenceNumber) ? status_code::Good : status_code::BadSequenceNumberUnknown);
    }
    // This comes before the search for subscriptions, so a session that has none can still be told
    // of its state change.
    if (auto change = c.Session->TakeStateChange())
        return Reply(r, session::StateChangeResponse(c.Header, std::move(*change), std::move(results)));

    // Only this session's subscriptions can answer it: another session's never will.
    auto mine = c.Manager->SubscriptionsBySession(c.Session->SessionId());
    if (mine.empty()) return Fault(r, c.Header, status_code::BadNoSubscription);
    std::vector<std::pair<uint8_t, std::shared_ptr<ui::Subscription>>> byPriority;
    byPriority.reserve(mine.size());
    // Each priority is read once, so the sort compares fixed values even if a ModifySubscription
    // changes one meanwhile. Equal priorities keep the manager's order: 10, 200, 10 becomes 200,
    // the first 10, the second 10.
    for (auto& s : mine) byPriority.emplace_back(s->Priority(), std::move(s));
    std::stable_sort(byPriority.begin(), byPriority.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto discard = line_logger::Discard();
    for (const auto& [priority, s] : byPriority) {
        // Handled means the subscription has dealt with the request, so it must not be queued as
        // well. After an error the next subscription in order is tried, and if none handles the
        // request it is queued. The results have to stay intact until the loop ends, as each
        // attempt is given them.
        ui::Subscription::LateResult late = s->HandleLatePublishRequest(r.Channel, *r.Msg, results, discard);
        if (late.Err) LateErrorLog(*c.Manager)->Println("HandleLatePublishRequest error: " + late.Err.Message());
        else if (late.Handled) return nullptr;
    }

    // The operation holds what a later answer needs once this call has returned: the channel, the
    // request id, the header and the acknowledgement results, which are moved out here and not
    // usable below.
    auto op = std::make_shared<ui::PublishOperation>();
    op->SecureChannel = r.Channel;
    op->RequestId = r.Msg->RequestId();
    op->RequestHeader = c.Header;
    op->Results = std::move(results);
    op->Logger = discard;
    // A fault that pushes out an older request is written on this connection's thread,
    // with its buffer; the request itself gets one only if a fault is written to it.
    (void)c.Session->AddPublishRequest(r.Buf.Span(), std::move(op));
    // The session's last subscription may have gone since it was looked for (its expiry, a
    // DeleteSubscriptions over another channel) without seeing this request.
    subscriptions::AnswerIfNoSubscriptionLeft(*c.Manager, *c.Session);
    return nullptr;
}

std::shared_ptr<ui::Message> Republish(const Request& r, const std::shared_ptr<ui::Session>& session) {
    SubscriptionCall c = BeginSubscriptionCall<tns::RepublishRequest>(r, session);
    if (c.Refusal) return c.Refusal;
    const auto& req = *Body<tns::RepublishRequest>(r);
    auto s = c.Owned(req.SubscriptionId);
    if (!s) return Fault(r, c.Header, status_code::BadSubscriptionIdInvalid);
    // The counter is reset before the message is looked up, so asking for a sequence number that
    // is no longer held still counts as a sign of life from the client.
    s->SetLifetimeCounter(0);
    auto m = s->Retransmission(req.RetransmitSequenceNumber);
    if (!m) return Fault(r, c.Header, status_code::BadMessageNotAvailable);
    auto res = std::make_shared<tns::RepublishResponse>();
    res->ResponseHeader = tns::NewResponseHeader(c.Header, status_code::Good);
    res->NotificationMessage = std::move(*m);
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
