#include "services/service/history_services.h"

#include "address_space/ui/application.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/type_queries.h"
#include "history/hd/results.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/registry.h"
#include "services/service/session_check.h"
#include "services/ui/history_read_node.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

namespace sc = status_code;

// The result of one details entry of a HistoryUpdate request.
tns::HistoryUpdateResult UpdateOne(const Request& r, ui::AddressSpace& as, ui::HistoryDatabase& db,
                                   const tns::HistoryUpdateRequest& req, const ua::ExtensionObject& eo) {
    ui::UnexpandedResult typeId = ui::Unexpanded(as, eo.TypeId);
    if (!typeId.Found) return hd::UpdateResult(sc::BadNodeIdUnknown);
    auto made = tns::New(typeId.NodeId);
    if (!made) return hd::UpdateResult(sc::BadHistoryOperationInvalid);
    static const opc::Bytes kNoBody;
    if (!(*made)->UnmarshalDefaultBinary(eo.Body ? *eo.Body : kNoBody, 0))
        return hd::UpdateResult(sc::BadHistoryOperationInvalid);
    const opc::UA* details = made->get();
    if (const auto* d = dynamic_cast<const tns::UpdateDataDetails*>(details))
        return db.UpdateData(r.Ctx.StopToken(), r.App, req, *d);
    if (const auto* d = dynamic_cast<const tns::DeleteRawModifiedDetails*>(details))
        return db.DeleteRawModified(r.Ctx.StopToken(), r.App, req, *d);
    if (dynamic_cast<const tns::UpdateStructureDataDetails*>(details) ||
        dynamic_cast<const tns::UpdateEventDetails*>(details) ||
        dynamic_cast<const tns::DeleteAtTimeDetails*>(details) || dynamic_cast<const tns::DeleteEventDetails*>(details))
        return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
    return hd::UpdateResult(sc::BadHistoryOperationInvalid);
}

}  // namespace

std::shared_ptr<ui::Message> HistoryRead(const Request& r) {
    const auto* req = Body<tns::HistoryReadRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    auto session = OpenSessionCall(r, h);
    if (!session) return session.error();
    if (!req) return Fault(r, h, sc::BadInternalError);
    if (req->TimestampsToReturn > 3) return Fault(r, h, sc::BadTimestampsToReturnInvalid);

    auto read = ui::HistoryReadNode(r.Ctx.StopToken(), r.App, *req);
    if (!read) {
        // Only an error that is itself a status code names the fault; a wrapped one does not.
        const velmora::Error& e = read.error();
        std::optional<uint32_t> code = e.GetKind() == velmora::Error::Kind::Status ? e.AsStatus() : std::nullopt;
        return Fault(r, h, code ? sc::StatusCode(*code) : sc::BadInternalError);
    }
    auto res = std::make_shared<tns::HistoryReadResponse>(std::move(*read));
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    return Reply(r, "i=667", std::move(res));
}

std::shared_ptr<ui::Message> HistoryUpdate(const Request& r) {
    const auto* req = Body<tns::HistoryUpdateRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    auto session = OpenSessionCall(r, h);
    if (!session) return session.error();
    if (!req) return Fault(r, h, sc::BadInternalError);
    if (!req->HistoryUpdateDetails || req->HistoryUpdateDetails->empty()) return Fault(r, h, sc::BadNothingToDo);
    std::shared_ptr<ui::HistoryDatabase> db = r.App->GetHistoryDatabase();
    if (!db) return Fault(r, h, sc::BadHistoryOperationUnsupported);
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    if (!as) return Fault(r, h, sc::BadInternalError);

    std::vector<tns::HistoryUpdateResult> results;
    results.reserve(req->HistoryUpdateDetails->size());
    for (const auto& eo : *req->HistoryUpdateDetails) results.push_back(UpdateOne(r, *as, *db, *req, eo));
    auto res = std::make_shared<tns::HistoryUpdateResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    res->Results = std::move(results);
    return Reply(r, "i=703", std::move(res));
}

}  // namespace velmora::service
