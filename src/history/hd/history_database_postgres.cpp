#include "history/hd/history_database_postgres.h"

#include "address_space/node_attribute_provider/get.h"
#include "history/hd/app_namespace.h"
#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_postgres {

namespace sc = status_code;

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest& req,
                                                            const tns::DeleteRawModifiedDetails& details) {
    return db_.DeleteRange(db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint), details);
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    auto ns = hd::NamespaceOf(app);
    return ReadRawModifiedIn(ctx, ns.get(), req, details, hd::MaxValuesOf(app));
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModifiedIn(const ui::RequestContext& ctx,
                                                            const ui::AttributeProvider* ns,
                                                            const tns::HistoryReadRequest& req,
                                                            const tns::ReadRawModifiedDetails& details,
                                                            uint32_t maxValues) {
    if (!ns) return hd::ResultPerNode(req, sc::Bad);
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    // One budget for all the nodes: a node read after a slow one has only what is left.
    const hd::postgres::Budget b = db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint);
    if (req.NodesToRead) {
        results.reserve(req.NodesToRead->size());
        for (const auto& n : *req.NodesToRead)
            results.push_back(
                db_.ReadRange(b, n, node_attribute_provider::get::DataType(*ns, n.NodeId), details, maxValues));
    }
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                     const tns::HistoryUpdateRequest& req,
                                                     const tns::UpdateDataDetails& details) {
    // The values must read back as the node's DataType when the address space knows it.
    std::optional<ua::NodeId> dataType;
    if (auto ns = hd::NamespaceOf(app)) dataType = node_attribute_provider::get::DataType(*ns, details.NodeId);
    return db_.UpdateData(db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint), details,
                          dataType ? &*dataType : nullptr);
}

}  // namespace velmora::history_database_postgres
