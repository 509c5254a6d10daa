#pragma once
// History kept in one PostgreSQL table: the statements, the value conversions and the
// pool behind them. The PostgreSQL back end answers the history interface with it, and
// the node builder's hooks use it to read a node's history with a query of their own.
//
// The table, created when missing and never emptied:
//   node_id text, source_timestamp timestamptz, value bigint, primary key (node_id,
//   source_timestamp): one value per node and time.
//
// Every value travels as a bound, untyped text parameter, so the bigint column decides
// what it takes: 2.5, true and a missing value are refused and reported Bad. Times are
// sent in UTC with an explicit offset and read back with theirs. The table name comes
// from the server's configuration and must be a plain (optionally schema-qualified) SQL
// identifier; Open refuses anything else, since it is spliced into the statements.
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "address_space/ui/namespace.h"
#include "history/hd/postgres/pool.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"

namespace velmora::hd::postgres {

// A read's outcome for one node: the result as it goes to the client, and the values
// read, also those gathered before a failure.
struct ReadResult {
    tns::HistoryReadResult Result;
    std::vector<ua::DataValue> Values;
};

class HistoryDatabase {
public:
    std::string DriverName;      // "postgres" (or empty): libpq is the one driver
    std::string DataSourceName;  // a libpq connection string or URI
    std::string TableName;

    HistoryDatabase() = default;
    HistoryDatabase(std::string driverName, std::string dataSourceName, std::string tableName)
        : DriverName(std::move(driverName)), DataSourceName(std::move(dataSourceName)), TableName(std::move(tableName)) {}
    ~HistoryDatabase();

    // Opens the pool, checks the database answers (a statement under `ctx`) and creates
    // the table when it is missing, keeping its rows. The first failure is returned and
    // leaves the record closed. An open record is closed first.
    [[nodiscard]] Error Open(std::stop_token ctx);
    // Closes the pool; statements still running finish on their connections first.
    [[nodiscard]] Error Close();

    // Runs the caller's `query` with the node id as its only parameter; the query gives
    // (time, value) rows in the order they are to be returned. A failed query gives the
    // status Bad and no values. The node's DataType in `ns` decides the values' type.
    ReadResult ReadRawModifiedOperation(std::stop_token ctx, const ui::AttributeProvider& ns, const std::string& query,
                                        const tns::HistoryReadValueId& node,
                                        const tns::ReadRawModifiedDetails& details);

    // One statement per update value, as the details' PerformInsertReplace asks
    // (hd::StepOf); a value the table refuses is Bad; the overall status is Good, or
    // BadInvalidArgument for another mode, with nothing stored.
    tns::HistoryUpdateResult UpdateData(std::stop_token ctx, const tns::UpdateDataDetails& details);

    // One page of the node's rows (hd/raw_pages.h: the range, direction and limit of the
    // details, at most `maxValues` (0: no cap), going on after the node's resume bytes),
    // read as values of `dataType`, with resume bytes while more remain. The rows are found by a keyset on the time
    // with a LIMIT, so a page costs the same wherever it lies. Invalid resume bytes give
    // BadContinuationPointInvalid and no statement; any failure gives Bad and no data.
    tns::HistoryReadResult ReadRange(std::stop_token ctx, const tns::HistoryReadValueId& node,
                                     const ua::NodeId& dataType, const tns::ReadRawModifiedDetails& details,
                                     uint32_t maxValues = 0);

    // Deletes the node's rows that a raw read of the same times returns (hd::DeleteSpan).
    // Good when rows went, BadNoData when none were there, Bad when the statement failed;
    // no operation results.
    tns::HistoryUpdateResult DeleteRange(std::stop_token ctx, const tns::DeleteRawModifiedDetails& details);

private:
    std::shared_ptr<Pool> pool() const;

    // Lock order: a leaf lock guarding only the pool pointer.
    mutable std::mutex mu_;
    std::shared_ptr<Pool> pool_;
};

// Decodes (time, value) rows as values of `dataType`: mask 7 (value, status and source
// time-stamp), status Good, the row's time as source time-stamp. On success the result
// is Good and holds the values as history data ("i=658"); on a failure it carries only
// the status Bad, and the values decoded before the failure are returned all the same.
ReadResult ReadRawModifiedRows(const Rows& rows, const ua::NodeId& dataType);

// Whether `name` is a plain identifier ([A-Za-z_][A-Za-z0-9_$]*), optionally one
// schema name and a dot in front.
bool ValidTableName(std::string_view name);

}  // namespace velmora::hd::postgres
