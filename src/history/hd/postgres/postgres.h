#pragma once
// History kept in one PostgreSQL table: the statements, the value conversions and the
// pool behind them. The PostgreSQL back end answers the history interface with it, and
// the node builder's hooks use it to read a node's history with a query of their own.
//
// The table, created when missing and never emptied:
//   node_id text, source_timestamp timestamptz, value bigint, primary key (node_id,
//   source_timestamp): one value per node and time.
//
// Only what the table gives back exactly is stored, and it reads back Good: a value with
// a Good status, a source time-stamp on a whole microsecond within the 64-bit nanosecond
// range, and an integer the bigint holds (an integer type, or a Float or Double whose
// value is a whole number it holds exactly) which reads back as the same number in the
// node's DataType. Anything else (a status, a String, 2.5, true, a missing value, a time
// with 100-ns digits) gets its own Bad result and is not stored. Times are sent in UTC
// with an explicit offset and read back with theirs. A node id goes whole into its text
// parameter: one that the table cannot hold (a NUL byte; longer than kMaxNodeIdBytes,
// more than the key's index takes) is refused with BadNodeIdInvalid, never cut into
// another node's. The table name comes from the server's configuration and must be a
// plain (optionally schema-qualified) SQL identifier; Open refuses anything else, since
// it is spliced into the statements.
//
// Every statement runs within its request's Budget (pool.h): TimeOut after the request
// arrived, or its TimeoutHint when shorter. A node or an update that runs out of it is
// answered BadTimeout.
#include <chrono>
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

// The longest node id text the table takes: the key's index holds rows of at most 2,704
// bytes (8-kB pages), and the time and the row's header take the rest.
inline constexpr size_t kMaxNodeIdBytes = 2600;

// Whether the table can hold the node id as it is.
bool StorableNodeId(const std::string& text);

class HistoryDatabase {
public:
    std::string DriverName;      // "postgres" (or empty): libpq is the one driver
    std::string DataSourceName;  // a libpq connection string or URI
    std::string TableName;
    // What a request may spend on the database from its arrival, as much as the
    // time-series connections give a request.
    std::chrono::nanoseconds TimeOut = std::chrono::seconds(10);

    HistoryDatabase() = default;
    HistoryDatabase(std::string driverName, std::string dataSourceName, std::string tableName)
        : DriverName(std::move(driverName)), DataSourceName(std::move(dataSourceName)), TableName(std::move(tableName)) {}
    ~HistoryDatabase();

    // The budget of a request whose header carries `timeoutHintMs` (0: none).
    Budget BudgetOf(const ui::RequestContext& ctx, uint32_t timeoutHintMs = 0) const {
        return Budget::Of(ctx, TimeOut, timeoutHintMs);
    }

    // Opens the pool, checks the database answers (a statement within TimeOut, under
    // `ctx`) and creates the table when it is missing, keeping its rows. The first
    // failure is returned and leaves the record closed. An open record is closed first.
    [[nodiscard]] Error Open(std::stop_token ctx);
    // Closes the pool; statements still running finish on their connections first.
    [[nodiscard]] Error Close();

    // Runs the caller's `query` with the node id as its only parameter; the query gives
    // (time, value) rows in the order they are to be returned. A failed query gives the
    // status Bad (BadTimeout past the budget) and no values. The node's DataType in `ns`
    // decides the values' type.
    ReadResult ReadRawModifiedOperation(const Budget& b, const ui::AttributeProvider& ns, const std::string& query,
                                        const tns::HistoryReadValueId& node,
                                        const tns::ReadRawModifiedDetails& details);

    // The update values that the table holds exactly go in in one statement, inside one
    // transaction, as the details' PerformInsertReplace asks (hd::StepOf); each refused
    // one (see above; also a time given twice) is Bad. `dataType`, the node's DataType
    // when known (null otherwise), is what the values must read back as. The overall
    // status is Good; BadInvalidArgument for another mode, with nothing stored;
    // BadNodeIdInvalid with no operation results for a node id the table cannot hold;
    // BadTimeout (and each value sent BadTimeout) past the budget.
    tns::HistoryUpdateResult UpdateData(const Budget& b, const tns::UpdateDataDetails& details,
                                        const ua::NodeId* dataType = nullptr);

    // One page of the node's rows (hd/raw_pages.h: the range, direction and limit of the
    // details, at most `maxValues` (0: no cap), going on after the node's resume bytes),
    // read as values of `dataType`, with resume bytes while more remain. The rows are
    // found by a keyset on the time, read in the key's order with a LIMIT, so a page
    // costs the same wherever it lies, with or without the table's statistics. Invalid
    // resume bytes give BadContinuationPointInvalid and no statement; a node id the table
    // cannot hold BadNodeIdInvalid; running out of the budget BadTimeout; any other
    // failure Bad; none of them with data.
    tns::HistoryReadResult ReadRange(const Budget& b, const tns::HistoryReadValueId& node,
                                     const ua::NodeId& dataType, const tns::ReadRawModifiedDetails& details,
                                     uint32_t maxValues = 0);

    // Deletes the node's rows that a raw read of the same times returns (hd::DeleteSpan).
    // Good when rows went, BadNoData when none were there, BadTimeout past the budget,
    // BadNodeIdInvalid for a node id the table cannot hold, Bad when the statement failed;
    // no operation results.
    tns::HistoryUpdateResult DeleteRange(const Budget& b, const tns::DeleteRawModifiedDetails& details);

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

// The statement of one page of a node's rows in `table`: $1 the node id, $2 and $3 the
// earliest and the latest time (both included; -infinity and infinity for open sides), $4
// the most rows to give; newest first when `reverse`.
std::string PageStatement(const std::string& table, bool reverse);

// Whether `name` is a plain identifier ([A-Za-z_][A-Za-z0-9_$]*), optionally one
// schema name and a dot in front.
bool ValidTableName(std::string_view name);

}  // namespace velmora::hd::postgres
