#include "history/hd/switcher/switcher.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::switcher {

namespace {

// One call of `read` per back end, with a copy of the request that holds that back end's
// nodes in their order, so a back end whose server answers many nodes in one round trip
// sees the whole of its share at once. The back ends are called in the order of their
// first node. The j-th result (and diagnostic info) of a back end belongs to its j-th
// node; the merged lists follow the request's nodes, and a node its back end gave no
// entry has none. Entries beyond a back end's nodes go last, in call order.
template <class Read>
tns::HistoryReadResponse PerBackEnd(const HistoryDatabase& sw, const tns::HistoryReadRequest& req, Read read) {
    tns::HistoryReadResponse resp;
    const size_t n = req.NodesToRead ? req.NodesToRead->size() : 0;
    resp.Results.emplace();
    resp.Results->reserve(n);
    resp.DiagnosticInfos.emplace();
    resp.DiagnosticInfos->reserve(n);
    if (n == 0) return resp;

    struct Share {
        std::shared_ptr<ui::HistoryDatabase> Db;
        std::vector<size_t> At;  // its nodes' places in the request
    };
    std::vector<Share> shares;
    std::vector<size_t> shareOf(n, SIZE_MAX);  // SIZE_MAX: the node has no back end
    for (size_t i = 0; i < n; ++i) {
        auto db = sw.For((*req.NodesToRead)[i].NodeId.String());
        if (!db) continue;
        auto same = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.Db == db; });
        if (same == shares.end()) same = shares.insert(shares.end(), Share{std::move(db), {}});
        same->At.push_back(i);
        shareOf[i] = static_cast<size_t>(same - shares.begin());
    }

    std::vector<std::optional<tns::HistoryReadResult>> results(n);
    std::vector<std::optional<ua::DiagnosticInfo>> infos(n);
    std::vector<tns::HistoryReadResult> extraResults;
    std::vector<ua::DiagnosticInfo> extraInfos;
    for (const Share& share : shares) {
        tns::HistoryReadRequest sub;
        sub.RequestHeader = req.RequestHeader;
        sub.HistoryReadDetails = req.HistoryReadDetails;
        sub.TimestampsToReturn = req.TimestampsToReturn;
        sub.ReleaseContinuationPoints = req.ReleaseContinuationPoints;
        sub.NodesToRead.emplace();
        sub.NodesToRead->reserve(share.At.size());
        for (size_t i : share.At) sub.NodesToRead->push_back((*req.NodesToRead)[i]);
        tns::HistoryReadResponse part = read(*share.Db, sub);
        if (part.Results) {
            for (size_t j = 0; j < part.Results->size(); ++j) {
                if (j < share.At.size()) results[share.At[j]] = std::move((*part.Results)[j]);
                else extraResults.push_back(std::move((*part.Results)[j]));
            }
        }
        if (part.DiagnosticInfos) {
            for (size_t j = 0; j < part.DiagnosticInfos->size(); ++j) {
                if (j < share.At.size()) infos[share.At[j]] = std::move((*part.DiagnosticInfos)[j]);
                else extraInfos.push_back(std::move((*part.DiagnosticInfos)[j]));
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (shareOf[i] == SIZE_MAX) {
            // No back end for the node: it still gets a result, so the results keep
            // lining up with the nodes.
            tns::HistoryReadRequest one;
            one.NodesToRead.emplace(1, (*req.NodesToRead)[i]);
            auto none = hd::ResultPerNode(one, status_code::Bad);
            resp.Results->insert(resp.Results->end(), none.Results->begin(), none.Results->end());
            continue;
        }
        if (results[i]) resp.Results->push_back(std::move(*results[i]));
        if (infos[i]) resp.DiagnosticInfos->push_back(std::move(*infos[i]));
    }
    for (auto& r : extraResults) resp.Results->push_back(std::move(r));
    for (auto& d : extraInfos) resp.DiagnosticInfos->push_back(std::move(d));
    return resp;
}

}  // namespace

std::shared_ptr<ui::HistoryDatabase> HistoryDatabase::For(const std::string& nodeId) const {
    auto it = Map.find(nodeId);
    if (it == Map.end()) return Default;
    if (it->second || !rules_.EmptyEntryIsDefault) return it->second;
    return Default;
}

template <class Step>
velmora::Error HistoryDatabase::inOrder(Step step) const {
    if (rules_.DefaultFirst && Default) {
        if (auto e = step(*Default)) return e;
    }
    for (const auto& [id, db] : Map) {
        if (!db) continue;
        if (auto e = step(*db)) return e;
    }
    if (!rules_.DefaultFirst && Default) {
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

ui::HistoryCapabilities HistoryDatabase::Capabilities() const {
    ui::HistoryCapabilities caps = Default ? Default->Capabilities() : ui::HistoryCapabilities{};
    for (const auto& [node, db] : Map)
        if (db) caps |= db->Capabilities();
    return caps;
}

velmora::Error HistoryDatabase::Close() {
    std::vector<velmora::Error> errs;
    // The assembly's form closes only the mapped back ends; its Default stays open.
    if (rules_.ClosesDefault && Default) errs.push_back(Default->Close());
    for (const auto& [id, db] : Map) {
        if (db) errs.push_back(db->Close());
    }
    return velmora::Error::Join(std::move(errs));
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext& ctx,
                                                           const ui::ApplicationRef& app,
                                                           const tns::HistoryUpdateRequest& req,
                                                           const tns::DeleteRawModifiedDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->DeleteRawModified(ctx, app, req, details) : hd::UpdateResult(status_code::Bad);
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                    const tns::HistoryUpdateRequest& req,
                                                    const tns::UpdateDataDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->UpdateData(ctx, app, req, details) : hd::UpdateResult(status_code::Bad);
}

#define VELMORA_SWITCH_READ(Name, Details)                                                                       \
    tns::HistoryReadResponse HistoryDatabase::Name(const ui::RequestContext& ctx, const ui::ApplicationRef& app, \
                                                   const tns::HistoryReadRequest& req, const Details& details) { \
        return PerBackEnd(*this, req, [&](ui::HistoryDatabase& db, const tns::HistoryReadRequest& sub) {         \
            return db.Name(ctx, app, sub, details);                                                              \
        });                                                                                                      \
    }
VELMORA_SWITCH_READ(ReadAnnotationData, tns::ReadAnnotationDataDetails)
VELMORA_SWITCH_READ(ReadAtTime, tns::ReadAtTimeDetails)
VELMORA_SWITCH_READ(ReadEvent, tns::ReadEventDetails)
VELMORA_SWITCH_READ(ReadProcessed, tns::ReadProcessedDetails)
VELMORA_SWITCH_READ(ReadRawModified, tns::ReadRawModifiedDetails)
#undef VELMORA_SWITCH_READ

}  // namespace velmora::hd::switcher
