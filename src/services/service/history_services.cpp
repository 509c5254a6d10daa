#include "services/service/history_services.h"

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/application.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/type_queries.h"
#include "history/hd/results.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/registry.h"
#include "services/service/session_check.h"
#include "services/ui/read_history.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

namespace sc = status_code;
namespace get = node_attribute_provider::get;

// Whether the node's history may be updated: it must exist, be a variable and keep
// history (Historizing, or HistoryWrite in its AccessLevel). BadNodeIdUnknown for a node
// the address space does not hold, BadNotWritable for one that keeps no history to
// update; so that no back end ever stores history of a node a client made up.
sc::StatusCode UpdatableHistory(ui::AddressSpace& as, const ua::NodeId& node) {
    constexpr uint8_t kHistoryWrite = 0x08;
    std::shared_ptr<ui::Namespace> ns = as.Namespace();
    if (!ns) return sc::BadInternalError;
    const node_class::NodeClass nodeClass = get::NodeClass(*ns, node);
    if (static_cast<uint32_t>(nodeClass) == 0) return sc::BadNodeIdUnknown;
    if (nodeClass != node_class::NodeClass::Variable) return sc::BadNotWritable;
    if (!get::Historizing(*ns, node) && (get::AccessLevel(*ns, node) & kHistoryWrite) == 0) return sc::BadNotWritable;
    return sc::Good;
}

// The result of one details entry of a HistoryUpdate request.
tns::HistoryUpdateResult UpdateOne(const Request& r, const ui::RequestContext& ctx, ui::AddressSpace& as,
                                   ui::HistoryDatabase& db, const tns::HistoryUpdateRequest& req,
                                   const ua::ExtensionObject& eo) {
    ui::UnexpandedResult typeId = ui::Unexpanded(as, eo.TypeId);
    if (!typeId.Found) return hd::UpdateResult(sc::BadNodeIdUnknown);
    auto made = tns::New(typeId.NodeId);
    if (!made) return hd::UpdateResult(sc::BadHistoryOperationInvalid);
    static const opc::Bytes kNoBody;
    if (!(*made)->UnmarshalDefaultBinary(eo.Body ? *eo.Body : kNoBody, 0))
        return hd::UpdateResult(sc::BadHistoryOperationInvalid);
    const opc::UA* details = made->get();
    if (const auto* d = dynamic_cast<const tns::UpdateDataDetails*>(details)) {
        if (sc::StatusCode s = UpdatableHistory(as, d->NodeId); s != sc::Good) return hd::UpdateResult(s);
        return db.UpdateData(ctx, r.App, req, *d);
    }
    if (const auto* d = dynamic_cast<const tns::DeleteRawModifiedDetails*>(details)) {
        if (sc::StatusCode s = UpdatableHistory(as, d->NodeId); s != sc::Good) return hd::UpdateResult(s);
        return db.DeleteRawModified(ctx, r.App, req, *d);
    }
    if (dynamic_cast<const tns::UpdateStructureDataDetails*>(details) ||
        dynamic_cast<const tns::UpdateEventDetails*>(details) ||
        dynamic_cast<const tns::DeleteAtTimeDetails*>(details) || dynamic_cast<const tns::DeleteEventDetails*>(details))
        return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
    return hd::UpdateResult(sc::BadHistoryOperationInvalid);
}

}  // namespace

namespace {

// The session's history continuation-point limit: 0 stands for 65535, as for browse.
// Looked up only when a point is added: the capabilities are a large record.
uint32_t HistoryPointLimit(const ui::Application& app) {
    const uint16_t limit = app.ServerCapabilities().MaxHistoryContinuationPoints;
    return limit == 0 ? 65535 : limit;
}

tns::HistoryReadResult EmptyResult(sc::StatusCode status) {
    tns::HistoryReadResult r;
    r.StatusCode = status;
    r.HistoryData = hd::WrapHistoryData(std::vector<ua::DataValue>{});
    return r;
}

// A release: every point named is freed, each node answered Good with no values, and
// the back end is not asked.
std::shared_ptr<ui::Message> Release(const Request& r, const tns::RequestHeader& h, const tns::HistoryReadRequest& req,
                                     ui::HistoryContinuationPoints& points) {
    auto res = std::make_shared<tns::HistoryReadResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    std::vector<tns::HistoryReadResult> results;
    if (req.NodesToRead) {
        results.reserve(req.NodesToRead->size());
        for (const auto& id : *req.NodesToRead) {
            if (id.ContinuationPoint && !id.ContinuationPoint->empty())
                (void)points.Take(*id.ContinuationPoint, id.NodeId);
            results.push_back(EmptyResult(sc::Good));
        }
    }
    res->Results = std::move(results);
    return Reply(r, std::move(res));
}

}  // namespace

std::shared_ptr<ui::Message> HistoryRead(const Request& r, const std::shared_ptr<ui::Session>& session) {
    const auto* req = Body<tns::HistoryReadRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    if (!req) return Fault(r, h, sc::BadInternalError);
    if (req->TimestampsToReturn > 3) return Fault(r, h, sc::BadTimestampsToReturnInvalid);
    ui::HistoryContinuationPoints& points = session->HistoryContinuationPoints();
    if (req->ReleaseContinuationPoints) return Release(r, h, *req, points);

    // The back end sees its own resume bytes in place of the client's points, and only
    // the nodes whose point this session holds for them (or that carry none): a point
    // that is not held is refused here, never read afresh as if the client had started over.
    const size_t n = req->NodesToRead ? req->NodesToRead->size() : 0;
    std::vector<tns::HistoryReadResult> results(n);
    std::vector<size_t> asked;  // the request's index of each node handed on
    asked.reserve(n);
    // The points taken for the nodes handed on, by their index in `asked`, with the
    // resume bytes they held: a node whose read fails keeps its point.
    struct Taken {
        size_t Asked;
        opc::Bytes Resume;
    };
    std::vector<Taken> taken;
    tns::HistoryReadRequest sub;
    sub.RequestHeader = req->RequestHeader;
    sub.HistoryReadDetails = req->HistoryReadDetails;
    sub.TimestampsToReturn = req->TimestampsToReturn;
    sub.ReleaseContinuationPoints = false;
    if (req->NodesToRead) {
        auto& ids = sub.NodesToRead.emplace();
        ids.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const tns::HistoryReadValueId& id = (*req->NodesToRead)[i];
            if (!id.ContinuationPoint || id.ContinuationPoint->empty()) {
                ids.push_back(id);
                asked.push_back(i);
                continue;
            }
            std::optional<opc::Bytes> resume = points.Take(*id.ContinuationPoint, id.NodeId);
            if (!resume) {
                results[i] = EmptyResult(sc::BadContinuationPointInvalid);
                continue;
            }
            taken.push_back({asked.size(), *resume});
            tns::HistoryReadValueId& swapped = ids.emplace_back(id);
            swapped.ContinuationPoint = std::move(*resume);
            asked.push_back(i);
        }
    }

    auto restore = [&](const Taken& t) {
        const tns::HistoryReadValueId& id = (*req->NodesToRead)[asked[t.Asked]];
        points.Restore(*id.ContinuationPoint, id.NodeId, t.Resume);
    };
    auto res = std::make_shared<tns::HistoryReadResponse>();
    if (!req->NodesToRead || !asked.empty()) {
        const ui::RequestContext ctx = ContextOf(r);
        auto read = ui::ReadHistoryOfNodes(ctx, r.App, sub);
        if (!read) {
            // Only an error that is itself a status code names the fault; a wrapped one does not.
            const velmora::Error& e = read.error();
            std::optional<uint32_t> code = e.GetKind() == velmora::Error::Kind::Status ? e.AsStatus() : std::nullopt;
            for (const Taken& t : taken) restore(t);
            return Fault(r, h, code ? sc::StatusCode(*code) : sc::BadInternalError);
        }
        *res = std::move(*read);
        if (asked.size() == n) {
            // Every node was asked: the back end's lists go out as it made them.
            if (res->Results) results = std::move(*res->Results);
        } else {
            // Each answer goes to the place of its node; a back end that answered fewer
            // nodes than it was given leaves the rest without data.
            std::vector<tns::HistoryReadResult> got = res->Results ? std::move(*res->Results)
                                                                   : std::vector<tns::HistoryReadResult>{};
            for (size_t j = 0; j < asked.size(); ++j)
                results[asked[j]] = j < got.size() ? std::move(got[j]) : EmptyResult(sc::BadInternalError);
            res->DiagnosticInfos = std::nullopt;  // they lined up with the nodes handed on
        }
    }

    // A node that the back end failed to read (its database stalled or went away) was not
    // read past its point: the point is held again, for the client to try once more.
    // Bytes the back end refused are spent.
    for (const Taken& t : taken) {
        const size_t at = asked[t.Asked];
        if (at < results.size()) {
            const sc::StatusCode status = results[at].StatusCode;
            if ((status.Code & 0x80000000u) == 0 || status == sc::BadContinuationPointInvalid) continue;
        }
        restore(t);
    }

    // Each back end's resume bytes stay here, behind a point of this session for the node.
    const uint64_t request = points.BeginRequest();
    std::optional<uint32_t> limit;
    for (size_t i = 0; i < results.size(); ++i) {
        tns::HistoryReadResult& result = results[i];
        if (!result.ContinuationPoint || result.ContinuationPoint->empty()) {
            result.ContinuationPoint = std::nullopt;
            continue;
        }
        opc::Bytes resume = std::move(*result.ContinuationPoint);
        result.ContinuationPoint = std::nullopt;
        if (i >= n) continue;  // an answer beyond the nodes names no node to bind it to
        if (!limit) limit = HistoryPointLimit(*r.App);
        if (auto cp = points.Add((*req->NodesToRead)[i].NodeId, std::move(resume), *limit, request)) {
            result.ContinuationPoint = std::move(*cp);
        } else {
            result.StatusCode = sc::BadNoContinuationPoints;
        }
    }
    if (req->NodesToRead || res->Results) res->Results = std::move(results);
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> HistoryUpdate(const Request& r, const std::shared_ptr<ui::Session>&) {
    const auto* req = Body<tns::HistoryUpdateRequest>(r);
    const tns::RequestHeader& h = HeaderOf(req);
    if (!req) return Fault(r, h, sc::BadInternalError);
    if (!req->HistoryUpdateDetails || req->HistoryUpdateDetails->empty()) return Fault(r, h, sc::BadNothingToDo);
    std::shared_ptr<ui::HistoryDatabase> db = r.App->GetHistoryDatabase();
    if (!db) return Fault(r, h, sc::BadHistoryOperationUnsupported);
    std::shared_ptr<ui::AddressSpace> as = r.App->AddressSpace();
    if (!as) return Fault(r, h, sc::BadInternalError);

    std::vector<tns::HistoryUpdateResult> results;
    results.reserve(req->HistoryUpdateDetails->size());
    // One context for the request: every details entry is served in it.
    const ui::RequestContext ctx = ContextOf(r);
    for (const auto& eo : *req->HistoryUpdateDetails) results.push_back(UpdateOne(r, ctx, *as, *db, *req, eo));
    auto res = std::make_shared<tns::HistoryUpdateResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, sc::Good);
    res->Results = std::move(results);
    return Reply(r, std::move(res));
}

}  // namespace velmora::service
