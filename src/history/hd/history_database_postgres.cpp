/*
 * Serves history requests from one PostgreSQL table by handing each to db_ together with a time
 * budget taken from the request context. Raw reads pass through ReadRawModifiedIn, which asks db_
 * node by node, while deletes and updates are a single call each. ReadNewest and InsertWritten
 * connect the table to live nodes: one copies the latest row into a node's Value attribute, the
 * other turns a written value into a one-value insert.
 */
#include "history/hd/history_database_postgres.h"

#include "address_space/node_attribute_provider/get.h"
#include "history/hd/app_namespace.h"
#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_postgres {

namespace sc = status_code;
namespace dvm = data_value_encoding_mask;

tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest& req,
                                                            const tns::DeleteRawModifiedDetails& details) {
    return db_.DeleteRange(db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint), details);
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails& details) {
    // The local stays in scope for the whole read, since only a raw pointer goes down; a null one
    // is answered there.
    auto ns = hd::NamespaceOf(app);
    return ReadRawModifiedIn(ctx, ns.get(), req, details, hd::MaxValuesOf(app));
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModifiedIn(const ui::RequestContext& ctx,
                                                            const ui::AttributeProvider* ns,
                                                            const tns::HistoryReadRequest& req,
                                                            const tns::ReadRawModifiedDetails& details,
                                                            uint32_t maxValues) {
    // Decided before a budget is made or a statement run, so a request without a node store costs
    // the database nothing.
    if (!ns) return hd::ResultPerNode(req, sc::Bad);
    tns::HistoryReadResponse resp;
    std::vector<tns::HistoryReadResult> results;
    // One budget for all the nodes: a node read after a slow one has only what is left.
    const hd::postgres::Budget b = db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint);
    if (req.NodesToRead) {
        results.reserve(req.NodesToRead->size());
        // Results are appended in request order, one per node, because the caller matches them to
        // its nodes by position.
        for (const auto& n : *req.NodesToRead)
            results.push_back(
                db_.ReadRange(b, n, node_attribute_provider::get::DataType(*ns, n.NodeId), details, maxValues));
    }
    // Set even when the request names no nodes, so the response then carries an empty list.
    resp.Results = std::move(results);
    return resp;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                     const tns::HistoryUpdateRequest& req,
                                                     const tns::UpdateDataDetails& details) {
    // The values must read back as the node's DataType when the address space knows it.
    std::optional<ua::NodeId> dataType;
    if (auto ns = hd::NamespaceOf(app)) dataType = node_attribute_provider::get::DataType(*ns, details.NodeId);
    // Without a namespace the type pointer is null and the update goes ahead without a DataType,
    // as it does from InsertWritten.
    return db_.UpdateData(db_.BudgetOf(ctx, req.RequestHeader.TimeoutHint), details,
                          dataType ? &*dataType : nullptr);
}

velmora::Error HistoryDatabase::ReadNewest(const ui::RequestContext& ctx, ui::Application& app, const ua::NodeId& node) {
    auto as = app.AddressSpace();
    auto space = as ? as->Namespace() : nullptr;
    if (!space) return velmora::Error::Text("series read: the application has no address space");
    ui::Namespace& ns = *space;
    // The table name was checked to be a plain identifier when the back end was opened;
    // a back end that is not open fails the read before the statement is run.
    const std::string query = "SELECT source_timestamp, value FROM " + TableName() +
                              " WHERE node_id = $1 ORDER BY source_timestamp DESC LIMIT 1;";
    // The node reaches the statement as parameter $1; only the table name is joined into the text.
    tns::HistoryReadValueId toRead;
    toRead.NodeId = node;
    auto read = db_.ReadRawModifiedOperation(db_.BudgetOf(ctx), ns, query, toRead, {});
    ui::SharedDataValue dv;
    const bool failed = read.Result.StatusCode != status_code::Good;
    if (failed || read.Values.empty()) {
        // Assigning the mask, not adding to it, marks the status as the one field present, so no
        // earlier value appears beside it.
        dv.EncodingMask = dvm::Status;
        // The node shows the read's own status after a failure, whereas the returned error carries
        // Bad in both cases.
        dv.Status = failed ? read.Result.StatusCode : status_code::Bad;
        ns.SetAttribute(node, ui::AttributeId::Value, std::move(dv));
        const std::string why = failed ? " could not be read from " : " has no row in ";
        return velmora::Error::Status(status_code::Bad.Code, "series read: " + node.String() + why + TableName());
    }
    dv = ui::SharedDataValue::FromDataValue(std::move(read.Values.front()));
    // The bit is added to those the row already set: a mask of 0x05, value and source time-stamp,
    // becomes 0x0D. Without it the time-stamp assigned next would count as absent.
    dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | dvm::ServerTimestamp);
    dv.ServerTimestamp = opc::DateTime::NowUTC();
    ns.SetAttribute(node, ui::AttributeId::Value, std::move(dv));
    return {};
}

velmora::Error HistoryDatabase::InsertWritten(const ui::RequestContext& ctx, const tns::WriteValue& wv) {
    ua::DataValue dv = wv.Value;
    // A time-stamp counts as missing when its mask bit is clear or when it holds the zero date.
    if (!dv.EncodingMask.Has(dvm::SourceTimestamp) || dv.SourceTimestamp.Ticks() == 0) {
        dv.EncodingMask = static_cast<uint8_t>(dv.EncodingMask.Bits | dvm::SourceTimestamp);
        dv.SourceTimestamp = opc::DateTime::NowUTC();
        // Cuts the time down to whole microseconds: 123456789 ns becomes 123456000. The remainder
        // would be lost in the table, and the value could not be read back exactly.
        dv.SourceTimestamp.Nsec -= dv.SourceTimestamp.Nsec % 1000;
    }
    tns::UpdateDataDetails details;
    details.NodeId = wv.NodeId;
    details.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
    details.UpdateValues = std::vector<ua::DataValue>{std::move(dv)};
    auto r = db_.UpdateData(db_.BudgetOf(ctx), details);
    const auto& ops = r.OperationResults;
    // One value was sent, so the first operation result is the one that matters; the list is
    // tested for presence and content before front() is called.
    if (r.StatusCode != status_code::Good || !ops || ops->empty() || ops->front() != status_code::Good) {
        return velmora::Error::Status(status_code::Bad.Code, "series write: " + TableName() + " refused the value of " +
                                                        wv.NodeId.String());
    }
    return {};
}

}  // namespace velmora::history_database_postgres
