#include "services/service/attribute_services.h"

#include "address_space/ui/application.h"
#include "address_space/ui/event_manager.h"
#include "address_space/ui/request_context.h"
#include "address_space/ui/sessions.h"
#include "messages/tns/read_write.h"
#include "services/ui/attribute.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace sc = status_code;

bool IsMaxAgeInvalid(double maxAge) {
    // Truncation toward zero keeps (-1, 2^63) non-negative and in range; NaN fails both.
    return !(maxAge > -1.0 && maxAge < 9223372036854775808.0);
}

std::optional<sc::StatusCode> NothingToRead(const Request& r) {
    const auto* req = Body<tns::ReadRequest>(r);
    if (!req || !req->NodesToRead || req->NodesToRead->empty()) return sc::BadNothingToDo;
    return std::nullopt;
}

std::shared_ptr<ui::Message> Read(const Request& r, const std::shared_ptr<ui::Session>& session) {
    // The row's early refusal (NothingToRead) has turned away a request with nothing to read.
    const auto* req = Body<tns::ReadRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    if (!as || !as->Namespace()) return Fault(r, h, sc::BadInternalError);
    // Held through `as`: no second reference to move on every read.
    const ui::Namespace& ns = *as->Namespace();
    if (req->NodesToRead->size() > r.App->OperationLimits().MaxNodesPerRead)
        return Fault(r, h, sc::BadTooManyOperations);
    if (IsMaxAgeInvalid(req->MaxAge)) return Fault(r, h, sc::BadMaxAgeInvalid);

    std::shared_ptr<ui::EventManager> events = r.App->EventManager();
    // The results share the stored Variants: a value goes to the wire without a copy.
    // One reply a request: its block comes from the thread's cache, not the heap.
    auto res = std::allocate_shared<ui::SharedReadResponse>(ui::BlockCacheAllocator<ui::SharedReadResponse>{});
    res->Results.reserve(req->NodesToRead->size());
    // Hooks of one source may fetch the request's nodes together, and keep what they
    // fetched in the request's shares.
    ui::ContextShares shares;
    ui::RequestContext ctx = ContextOf(r);
    ctx.Batch = *req->NodesToRead;
    ctx.Shares = &shares;
    // The request reads its nodes at one instant: one look at the clock, and none when no
    // server time-stamp is asked for.
    const opc::DateTime readTime =
        ui::AsksServerTimestamp(req->TimestampsToReturn) ? opc::DateTime::NowUTC() : opc::ZeroDate;
    // The session's roles, taken at the first read of what they decide.
    std::optional<std::vector<ua::NodeId>> roles;
    for (const auto& id : *req->NodesToRead) {
        // The hook stores the current value into the node; whatever it answers, the read
        // returns what the node holds afterwards.
        if (events) events->RunReadEvent(ctx, *r.App, id);
        res->Results.push_back(ui::ReadNodeShared(ns, req->TimestampsToReturn, id, readTime));
        if (id.AttributeId == ui::AttributeId::UserAccessLevel ||
            id.AttributeId == ui::AttributeId::UserWriteMask) [[unlikely]] {
            if (!roles) roles = session ? session->UserRoles() : std::vector<ua::NodeId>{};
            ui::SetUserRights(ns, id, *roles, res->Results.back());
        }
    }
    tns::SetNewResponseHeader(res->ResponseHeader, h, sc::Good);
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> Write(const Request& r, const std::shared_ptr<ui::Session>& session) {
    const auto* req = Body<tns::WriteRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    if (!req || !r.App->AddressSpace()) return Fault(r, h, sc::BadInternalError);

    // One context for the request: every write hook and history insert it runs sees it.
    // What the session may write is its roles' (none without a session).
    const std::vector<ua::NodeId> roles = session ? session->UserRoles() : std::vector<ua::NodeId>{};
    ui::RequestContext ctx = ContextOf(r);
    ctx.Roles = &roles;
    auto res = std::make_shared<tns::WriteResponse>(ui::Write(ctx, r.App, *req));
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
