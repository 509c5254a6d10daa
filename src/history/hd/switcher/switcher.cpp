#include "history/hd/switcher/switcher.h"

#include <vector>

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
        auto db = sw.For(node.NodeId.String());
        if (!db) {
            // No back end at all (a switcher without Default): the node still gets a
            // result, so the results keep lining up with the nodes.
            tns::HistoryReadResult r;
            r.StatusCode = status_code::Bad;
            resp.Results->push_back(std::move(r));
            continue;
        }
        tns::HistoryReadRequest sub = req;
        sub.NodesToRead.emplace(1, node);
        tns::HistoryReadResponse part = read(*db, sub);
        if (part.Results) resp.Results->insert(resp.Results->end(), part.Results->begin(), part.Results->end());
        if (part.DiagnosticInfos) {
            resp.DiagnosticInfos->insert(resp.DiagnosticInfos->end(), part.DiagnosticInfos->begin(),
                                         part.DiagnosticInfos->end());
        }
    }
    return resp;
}

tns::HistoryUpdateResult NoBackEnd() {
    tns::HistoryUpdateResult r;
    r.StatusCode = status_code::Bad;
    return r;
}

}  // namespace

std::shared_ptr<ui::HistoryDatabase> HistoryDatabase::For(const std::string& nodeId) const {
    auto it = Map.find(nodeId);
    if (it != Map.end() && it->second) return it->second;
    return Default;
}

velmora::Error HistoryDatabase::Close() {
    std::vector<velmora::Error> errs;
    if (Default) errs.push_back(Default->Close());
    for (auto& [id, db] : Map) {
        if (db) errs.push_back(db->Close());
    }
    return velmora::Error::Join(std::move(errs));
}

velmora::Error HistoryDatabase::Init(std::stop_token ctx, const ui::ApplicationRef& app) {
    if (Default) {
        if (auto e = Default->Init(ctx, app)) return e;
    }
    for (auto& [id, db] : Map) {
        if (!db) continue;
        if (auto e = db->Init(ctx, app)) return e;
    }
    return {};
}

velmora::Error HistoryDatabase::Open(std::stop_token ctx) {
    if (Default) {
        if (auto e = Default->Open(ctx)) return e;
    }
    for (auto& [id, db] : Map) {
        if (!db) continue;
        if (auto e = db->Open(ctx)) return e;
    }
    return {};
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(std::stop_token ctx, const ui::ApplicationRef& app,
                                                           const tns::HistoryUpdateRequest& req,
                                                           const tns::DeleteRawModifiedDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->DeleteRawModified(ctx, app, req, details) : NoBackEnd();
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(std::stop_token ctx, const ui::ApplicationRef& app,
                                                    const tns::HistoryUpdateRequest& req,
                                                    const tns::UpdateDataDetails& details) {
    auto db = For(details.NodeId.String());
    return db ? db->UpdateData(ctx, app, req, details) : NoBackEnd();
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
