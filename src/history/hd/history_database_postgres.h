#pragma once
// The back end that keeps history in one PostgreSQL table (see hd/postgres for the table
// and the conversions). Raw reads page as every back end does
// (ui::HistoryDatabase::ReadRawModified, hd/raw_pages.h), as values of the node's
// DataType, bounding values included; updates insert, replace or update as asked, in one
// statement, the values the table gives back exactly; deletes remove what a read of their
// range returns. Every statement of a request runs within the request's deadline
// (hd/postgres/pool.h: the back end's time-out from its arrival, or its TimeoutHint when
// shorter). Every other read kind answers each node BadHistoryOperationUnsupported.
#include <string>

#include "address_space/ui/history_database.h"
#include "address_space/ui/application.h"
#include "history/hd/postgres/postgres.h"
#include "messages/tns/read_write.h"

namespace velmora::history_database_postgres {

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    HistoryDatabase(std::string driverName, std::string dataSourceName, std::string tableName)
        : db_(std::move(driverName), std::move(dataSourceName), std::move(tableName)) {}

    const std::string& DriverName() const { return db_.DriverName; }
    const std::string& DataSourceName() const { return db_.DataSourceName; }
    const std::string& TableName() const { return db_.TableName; }
    // The record behind this back end.
    hd::postgres::HistoryDatabase& Table() { return db_; }

    // The newest row of the node in the table, stored as its Value with the current time
    // as server time-stamp. A failed read leaves the node its status alone; no row at all
    // leaves it Bad; an application without an address space fails the read.
    velmora::Error ReadNewest(const ui::RequestContext& ctx, ui::Application& app, const ua::NodeId& node) override;
    // The written value inserted as a row, stamped now (to the microsecond the table
    // keeps) when it carries no source time. A refused insert fails the write.
    velmora::Error InsertWritten(const ui::RequestContext& ctx, const tns::WriteValue& wv) override;

    // Reads, updates in each mode and deletes of ranges.
    ui::HistoryCapabilities Capabilities() const override {
        return {.AccessData = true, .InsertData = true, .ReplaceData = true, .UpdateData = true, .DeleteRaw = true};
    }
    velmora::Error Close() override { return db_.Close(); }
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;
    // Creates the table when it is missing and keeps the rows of earlier runs.
    velmora::Error Open(std::stop_token ctx) override { return db_.Open(ctx); }
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryUpdateRequest& req,
                                        const tns::UpdateDataDetails& details) override;

    // The read with the node store and the server's cap given directly, as
    // ReadRawModified does it once it has the application's; a null namespace answers
    // every node Bad, a cap of 0 caps nothing.
    tns::HistoryReadResponse ReadRawModifiedIn(const ui::RequestContext& ctx, const ui::AttributeProvider* ns,
                                               const tns::HistoryReadRequest& req,
                                               const tns::ReadRawModifiedDetails& details, uint32_t maxValues = 0);

private:
    hd::postgres::HistoryDatabase db_;
};

}  // namespace velmora::history_database_postgres
