#include "history/hd/postgres/postgres.h"

#include <cstdio>
#include <limits>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/type_queries.h"
#include "history/hd/postgres/sql_text.h"
#include "history/hd/raw_pages.h"
#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::hd::postgres {

namespace sc = status_code;

namespace {

std::string WithTable(const char* pattern, const std::string& table) {
    std::string s = pattern;
    s.replace(s.find("%s"), 2, table);
    return s;
}

constexpr const char* kCreate =
    "create table IF NOT EXISTS %s\n(\n    node_id          text        not null,\n"
    "    source_timestamp timestamptz not null,\n    value            bigint      not null,\n"
    "    constraint data_pk\n        primary key (node_id, source_timestamp)\n);";
// The update modes, one statement per value; each returns a row when it changed one.
// Insert leaves a value already stored; Replace touches only one stored; Update says
// which it did (xmax is 0 only in a row this statement inserted).
constexpr const char* kInsertNew =
    "INSERT INTO %s (node_id, source_timestamp, value) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING RETURNING 1;";
constexpr const char* kReplace =
    "UPDATE %s SET value = $3 WHERE node_id = $1 AND source_timestamp = $2 RETURNING 1;";
constexpr const char* kUpsert =
    "INSERT INTO %s (node_id, source_timestamp, value) VALUES ($1, $2, $3) ON CONFLICT (node_id, source_timestamp) "
    "DO UPDATE SET value = EXCLUDED.value RETURNING (xmax = 0);";
// Both times included: the span of a raw read's time domain (hd::DeleteSpan).
constexpr const char* kDelete =
    "DELETE FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND source_timestamp <= $3 RETURNING 1;";
// A page: the keyset is the time, bounded on both sides ($2, $3; infinity for an open
// side), and a LIMIT ($4) ends it, so no page reads the rows before it.
constexpr const char* kSelectUp =
    "SELECT source_timestamp, value FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND "
    "source_timestamp <= $3 ORDER BY source_timestamp ASC LIMIT $4;";
constexpr const char* kSelectDown =
    "SELECT source_timestamp, value FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND "
    "source_timestamp <= $3 ORDER BY source_timestamp DESC LIMIT $4;";

bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool ValidIdent(std::string_view s) {
    if (s.empty() || s.size() > 63 || !IdentStart(s[0])) return false;
    for (char c : s)
        if (!IdentPart(c)) return false;
    return true;
}

// A bound of a page as a timestamptz text; the ends of the 64-bit range stand for an
// open side.
std::string NanosText(int64_t ns, const char* open) {
    if (ns == std::numeric_limits<int64_t>::min() || ns == std::numeric_limits<int64_t>::max()) return open;
    int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    return TimeText(opc::DateTime::FromUnix(sec, nsec));
}

tns::HistoryReadResult BadResult() {
    tns::HistoryReadResult r;
    r.StatusCode = sc::Bad;
    r.HistoryData = ua::NewExtensionObjectEmpty();
    return r;
}

}  // namespace

bool ValidTableName(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return ValidIdent(name);
    return ValidIdent(name.substr(0, dot)) && ValidIdent(name.substr(dot + 1));
}

HistoryDatabase::~HistoryDatabase() {
    if (auto p = pool()) (void)p->Close();
}

std::shared_ptr<Pool> HistoryDatabase::pool() const {
    std::lock_guard lock(mu_);
    return pool_;
}

Error HistoryDatabase::Open(std::stop_token ctx) {
    if (Error e = Close()) return e;
    if (!DriverName.empty() && DriverName != "postgres")
        return Error::Text("sql: unknown driver \"" + DriverName + "\"");
    if (!ValidTableName(TableName)) return Error::Text("postgres: invalid table name \"" + TableName + "\"");
    auto pool = Pool::New(DataSourceName);
    {
        auto lease = pool->Acquire();
        if (!lease) return lease.error();
        // The ping: one round trip under the run context.
        if (auto r = lease->Exec(ctx, ""); !r) return Error::Wrap("postgres: ping: ", r.error());
        if (auto r = lease->Exec(ctx, WithTable(kCreate, TableName)); !r)
            return Error::Wrap("postgres: create table: ", r.error());
    }
    std::lock_guard lock(mu_);
    pool_ = std::move(pool);
    return {};
}

Error HistoryDatabase::Close() {
    std::shared_ptr<Pool> p;
    {
        std::lock_guard lock(mu_);
        p.swap(pool_);
    }
    // Borrowed connections keep the pool alive and are freed as their statements end.
    return p ? p->Close() : Error{};
}

namespace {

// Appends the rows decoded as values of `dataType` to `out`; false at the first row
// that does not decode, with the values before it kept.
bool DecodeRows(const Rows& rows, const ua::NodeId& dataType, std::vector<ua::DataValue>& out) {
    const uint8_t type = ui::DataTypeToUAType(dataType).TypeId();
    if (rows.Count() > 0 && rows.Columns() < 2) return false;
    out.reserve(out.size() + static_cast<size_t>(rows.Count()));
    for (int i = 0; i < rows.Count(); ++i) {
        if (rows.IsNull(i, 0) || rows.IsNull(i, 1)) return false;
        auto t = ParseTime(rows.Text(i, 0));
        if (!t) return false;
        auto v = ParseValue(rows.Text(i, 1), type);
        if (!v) return false;
        ua::DataValue& dv = out.emplace_back();
        dv.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::Status |
                          data_value_encoding_mask::SourceTimestamp;
        dv.Value = std::move(*v);
        dv.Status = sc::Good;
        dv.SourceTimestamp = *t;
        dv.ServerTimestamp = opc::ZeroDate;
    }
    return true;
}

}  // namespace

ReadResult ReadRawModifiedRows(const Rows& rows, const ua::NodeId& dataType) {
    ReadResult out;
    if (!DecodeRows(rows, dataType, out.Values)) {
        out.Result = BadResult();
        return out;
    }
    out.Result.StatusCode = sc::Good;
    out.Result.HistoryData = WrapHistoryData(out.Values);
    return out;
}

ReadResult HistoryDatabase::ReadRawModifiedOperation(std::stop_token ctx, const ui::AttributeProvider& ns,
                                                     const std::string& query, const tns::HistoryReadValueId& node,
                                                     const tns::ReadRawModifiedDetails&) {
    auto p = pool();
    if (!p) return {BadResult(), {}};
    auto lease = p->Acquire();
    if (!lease) return {BadResult(), {}};
    const std::optional<std::string> params[] = {node.NodeId.Text};
    auto rows = lease->Exec(ctx, query, params);
    if (!rows) return {BadResult(), {}};
    return ReadRawModifiedRows(*rows, node_attribute_provider::get::DataType(ns, node.NodeId));
}

tns::HistoryReadResult HistoryDatabase::ReadRange(std::stop_token ctx, const tns::HistoryReadValueId& node,
                                                  const ua::NodeId& dataType,
                                                  const tns::ReadRawModifiedDetails& details, uint32_t maxValues) {
    PageRules rules;
    rules.MaxValues = maxValues;
    rules.Grain = 1000;  // timestamptz keeps whole microseconds
    auto page = PlanRawPage(details, node.ContinuationPoint, rules);
    if (!page) {
        tns::HistoryReadResult r = BadResult();
        r.StatusCode = page.error();
        return r;
    }
    auto p = pool();
    if (!p) return BadResult();
    auto lease = p->Acquire();
    if (!lease) return BadResult();
    if (page->FindBounds) {
        // The bounding rows: the nearest one within each probe's times, or none.
        std::optional<int64_t> found[2];
        const BoundProbes probes = ProbesOf(*page, rules.Grain);
        const std::optional<BoundProbe>* asked[2] = {&probes.Start, &probes.End};
        for (int k = 0; k < 2; ++k) {
            if (!*asked[k]) continue;
            const BoundProbe& b = **asked[k];
            const std::optional<std::string> probe[] = {node.NodeId.Text, NanosText(b.Lower, "-infinity"),
                                                        NanosText(b.Upper, "infinity"), "1"};
            auto rows = lease->Exec(ctx, WithTable(b.Reverse ? kSelectDown : kSelectUp, TableName), probe);
            if (!rows) return BadResult();
            if (rows->Count() == 0) continue;
            if (rows->IsNull(0, 0)) return BadResult();
            auto t = ParseTime(rows->Text(0, 0));
            if (!t) return BadResult();
            found[k] = UnixNanos(*t);
        }
        WithBounds(*page, found[0], found[1], rules.Grain);
    }
    const std::optional<std::string> params[] = {node.NodeId.Text, NanosText(page->Lower, "-infinity"),
                                                 NanosText(page->Upper, "infinity"),
                                                 std::to_string(RowsToRead(*page))};
    auto rows = lease->Exec(ctx, WithTable(page->Reverse ? kSelectDown : kSelectUp, TableName), params);
    if (!rows) return BadResult();
    // Only the wrapped data is wanted here, so the values are not kept beside it.
    std::vector<ua::DataValue> values;
    if (!DecodeRows(*rows, dataType, values)) return BadResult();
    std::vector<int64_t> times;
    times.reserve(values.size());
    for (const auto& v : values) times.push_back(UnixNanos(v.SourceTimestamp));
    PageCut cut = CutPage(*page, times);
    values.erase(values.begin() + static_cast<ptrdiff_t>(cut.Skip + cut.Kept), values.end());
    values.erase(values.begin(), values.begin() + static_cast<ptrdiff_t>(cut.Skip));
    if (cut.Head) values.insert(values.begin(), BoundNotFound(page->StartGiven));
    if (cut.Tail) values.push_back(BoundNotFound(page->EndGiven));
    tns::HistoryReadResult r;
    r.StatusCode = sc::Good;
    r.HistoryData = WrapHistoryData(std::move(values));
    if (!cut.Resume.empty()) r.ContinuationPoint = std::move(cut.Resume);
    return r;
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(std::stop_token ctx, const tns::UpdateDataDetails& details) {
    tns::HistoryUpdateResult r;
    r.StatusCode = sc::Good;
    std::vector<sc::StatusCode> ops;
    if (!details.UpdateValues || details.UpdateValues->empty()) {
        r.OperationResults = std::move(ops);
        return r;
    }
    using M = perform_update_type::PerformUpdateType;
    const M mode = details.PerformInsertReplace;
    if (!UpdatesValues(mode)) return UpdateResult(sc::BadInvalidArgument);
    ops.assign(details.UpdateValues->size(), sc::Bad);
    auto p = pool();
    auto lease = p ? p->Acquire() : std::unexpected(Error::Text("postgres: database is closed"));
    if (lease) {
        const std::string sql = WithTable(mode == M::Insert ? kInsertNew : mode == M::Replace ? kReplace : kUpsert,
                                          TableName);
        for (size_t i = 0; i < details.UpdateValues->size(); ++i) {
            const auto& dv = (*details.UpdateValues)[i];
            // A data value without a value sends NULL, which the not-null column refuses.
            const std::optional<std::string> params[] = {details.NodeId.Text, TimeText(dv.SourceTimestamp),
                                                         dv.Value ? ValueText(*dv.Value) : std::nullopt};
            auto rows = lease->Exec(ctx, sql, params);
            if (!rows) continue;
            // No row back: Insert found a value there, Replace none. Update's row says
            // whether it inserted.
            const bool changed = rows->Count() > 0;
            const bool stored = mode == M::Update ? changed && rows->Text(0, 0) != "t" : mode == M::Insert ? !changed : changed;
            ops[i] = StepOf(mode, stored).Status;
        }
    }
    r.OperationResults = std::move(ops);
    return r;
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRange(std::stop_token ctx, const tns::DeleteRawModifiedDetails& details) {
    const TimeSpan span = DeleteSpan(details, 1000);  // timestamptz keeps whole microseconds
    if (span.Lower > span.Upper) return UpdateResult(sc::BadNoData);
    auto p = pool();
    if (!p) return UpdateResult(sc::Bad);
    auto lease = p->Acquire();
    if (!lease) return UpdateResult(sc::Bad);
    const std::optional<std::string> params[] = {details.NodeId.Text, NanosText(span.Lower, "-infinity"),
                                                 NanosText(span.Upper, "infinity")};
    auto rows = lease->Exec(ctx, WithTable(kDelete, TableName), params);
    if (!rows) return UpdateResult(sc::Bad);
    return UpdateResult(rows->Count() > 0 ? sc::Good : sc::BadNoData);
}

}  // namespace velmora::hd::postgres
