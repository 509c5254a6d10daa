#include "history/hd/switcher/switcher.h"

#include <vector>

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::switcher {

namespace {

// One call of `read` per node, each with a copy of the request that holds only that node.
template <class Read>
tns::HistoryReadResponse PerNode(const HistoryDatabase& sw, const tns::HistoryReadRequest& req, Read read) {
    tns::HistoryReadResponse resp;
    const size_t n = req.NodesToRead ? req.NodesToRead->size() : 0;
    resp.Results.emplace();
    resp.Results->reserve(n);
    resp.DiagnosticInfos.emplace();
    resp.DiagnosticInfos->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& node = (*req.NodesToRead)[i];
        tns::HistoryReadRequest sub;
        sub.RequestHeader = req.RequestHeader;
        sub.HistoryReadDetails = req.HistoryReadDetails;
        sub.TimestampsToReturn = req.TimestampsToReturn;
        sub.ReleaseContinuationPoints = req.ReleaseContinuationPoints;
        sub.NodesToRead.emplace(1, node);
        auto db = sw.For(node.NodeId.String());
        if (!db) {
            // No back end for the node: it still gets a result, so the results keep
            // lining up with the nodes.
            auto none = hd::ResultPerNode(sub, status_code::Bad);
            resp.Results->insert(resp.Results->end(), none.Results->begin(), none.Results->end());
            continue;
        }
        tns::HistoryReadResponse part = read(*db, sub);
        if (part.Results) resp.Results->insert(resp.Results->end(), part.Results->begin(), part.Results->end());
        if (part.DiagnosticInfos) {
            resp.DiagnosticInfos->insert(resp.DiagnosticInfos->end(), part.DiagnosticInfos->begin(),
                                         part.DiagnosticInfos->end());
        }
    }
    return resp;
}

}  // namespace

std::shared_ptr<ui::HistoryDatabase> HistoryDatabase::For(const std::string& nodeId) const {
    auto it = Map.find(nodeId);
    if (it == Map.end()) return Default;
    if (it->second || form_ == Kind::Assembly) return it->second;
    return Default;
}

template <class Step>
velmora::Error HistoryDatabase::inOrder(Step step) const {
    if (form_ == Kind::Project && Default) {
        if (auto e = step(*Default)) return e;
    }
    for (const auto& [id, db] : Map) {
        if (!db) continue;
        if (auto e = step(*db)) return e;
    }
    if (form_ == Kind::Assembly && Default) {
        if (auto e = step(*Default)) return e;
    }
    return {};
}

velmora::Error HistoryDatabase::Init(std::stop_token ctx, const ui::ApplicationRef& app) {
    return inOrder([&](ui::HistoryDatabase& db) { return db.Init(ctx, app); });
}

velmora::Error HistoryDatabase::Open(std::stop_token ctx) {
    return inOrder([&](ui::HistoryDatabase& db) { return db.Open(ctx); });
}

velmora::Error HistoryDatabase::Close() {
    std::vector<velmora::Error> errs;
    // The assembly's form closes only the mapped back ends; its Default stays open.
    if (form_ == Kind::Project && Default) errs.push_back(Default->Close());
    for (const auto& [id, db] : Map) {
        if (db) errs.push_back(db->Close());
    }
    return velmora::Error::Join(std::move(errs));
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(std::stop_token ctx, const ui::ApplicationRef& app,
                                                           const tns::HistoryUpdateRequest& req,
                                                           const tns::DeleteRawModifiedDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->DeleteRawModified(ctx, app, req, details) : hd::UpdateResult(status_code::Bad);
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(std::stop_token ctx, const ui::ApplicationRef& app,
                                                    const tns::HistoryUpdateRequest& req,
                                                    const tns::UpdateDataDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->UpdateData(ctx, app, req, details) : hd::UpdateResult(status_code::Bad);
}

#define VELMORA_SWITCH_READ(Name, Details)                                                                     \
    tns::HistoryReadResponse HistoryDatabase::Name(std::stop_token ctx, const ui::ApplicationRef& app,        \
                                                   const tns::HistoryReadRequest& req, const Details& details) { \
        return PerNode(*this, req, [&](ui::HistoryDatabase& db, const tns::HistoryReadRequest& sub) {          \
            return db.Name(ctx, app, sub, details);                                                            \
        });                                                                                                    \
    }
VELMORA_SWITCH_READ(ReadAnnotationData, tns::ReadAnnotationDataDetails)
VELMORA_SWITCH_READ(ReadAtTime, tns::ReadAtTimeDetails)
VELMORA_SWITCH_READ(ReadEvent, tns::ReadEventDetails)
VELMORA_SWITCH_READ(ReadProcessed, tns::ReadProcessedDetails)
VELMORA_SWITCH_READ(ReadRawModified, tns::ReadRawModifiedDetails)
#undef VELMORA_SWITCH_READ

}  // namespace velmora::hd::switcher
