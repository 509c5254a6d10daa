#include "history/hd/postgres/postgres.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <unordered_set>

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
// The values of one update in one statement: the times ($2) and numbers ($3) as arrays,
// each time once; the answer names, by their places in the arrays (from 1), the values
// the statement changed. Insert leaves a value already stored (its place is not named);
// Replace touches only stored ones; Update says of each place whether it inserted (xmax
// is 0 only in a row this statement inserted).
constexpr const char* kInsert =
    "WITH v AS (SELECT t, x, i FROM unnest($2::timestamptz[], $3::bigint[]) WITH ORDINALITY AS v(t, x, i)), "
    "stored AS (INSERT INTO %s (node_id, source_timestamp, value) SELECT $1::text, t, x FROM v "
    "ON CONFLICT DO NOTHING RETURNING source_timestamp) "
    "SELECT v.i FROM v JOIN stored ON stored.source_timestamp = v.t;";
constexpr const char* kReplace =
    "WITH v AS (SELECT t, x, i FROM unnest($2::timestamptz[], $3::bigint[]) WITH ORDINALITY AS v(t, x, i)), "
    "stored AS (UPDATE %s AS d SET value = v.x FROM v WHERE d.node_id = $1::text AND d.source_timestamp = v.t "
    "RETURNING d.source_timestamp) "
    "SELECT v.i FROM v JOIN stored ON stored.source_timestamp = v.t;";
constexpr const char* kUpsert =
    "WITH v AS (SELECT t, x, i FROM unnest($2::timestamptz[], $3::bigint[]) WITH ORDINALITY AS v(t, x, i)), "
    "stored AS (INSERT INTO %s (node_id, source_timestamp, value) SELECT $1::text, t, x FROM v "
    "ON CONFLICT (node_id, source_timestamp) DO UPDATE SET value = EXCLUDED.value "
    "RETURNING source_timestamp, (xmax = 0) AS inserted) "
    "SELECT v.i, stored.inserted FROM v JOIN stored ON stored.source_timestamp = v.t;";
// Both times included: the span of a raw read's time domain (hd::DeleteSpan).
constexpr const char* kDelete =
    "DELETE FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND source_timestamp <= $3 RETURNING 1;";
// A page: the keyset is the time, bounded on both sides ($2, $3; infinity for an open
// side), ordered as the key is, and a LIMIT ($4) ends it, so no page reads the rows
// before it. Without the table's statistics the planner takes such a range for a few
// rows and would read all of it to sort it; the pool's connections plan without sorts
// (pool.cpp), so the key in its order serves the page and stops at the LIMIT.
constexpr const char* kSelectUp =
    "SELECT source_timestamp, value FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND "
    "source_timestamp <= $3 ORDER BY node_id ASC, source_timestamp ASC LIMIT $4;";
constexpr const char* kSelectDown =
    "SELECT source_timestamp, value FROM %s WHERE node_id = $1 AND source_timestamp >= $2 AND "
    "source_timestamp <= $3 ORDER BY node_id DESC, source_timestamp DESC LIMIT $4;";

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

tns::HistoryReadResult BadResult(sc::StatusCode status = sc::Bad) {
    tns::HistoryReadResult r;
    r.StatusCode = status;
    r.HistoryData = ua::NewExtensionObjectEmpty();
    return r;
}

// The status of a statement's failure: BadTimeout when it ran out of its budget.
sc::StatusCode FailureStatus(const Error& e) { return TimedOut(e) ? sc::BadTimeout : sc::Bad; }

// A value as the table stores it: its time as Unix nanoseconds and as text, and its
// number; nothing when the table would not give it back exactly.
struct StoredRow {
    int64_t Nanos = 0;
    std::string Time;
    int64_t Number = 0;
};

std::optional<StoredRow> StoredRowOf(const ua::DataValue& dv, uint8_t readAs) {
    namespace dvm = data_value_encoding_mask;
    // The table keeps no status: only Good reads back as it was written.
    if (dv.EncodingMask.Has(dvm::Status) && dv.Status != sc::Good) return std::nullopt;
    // No source time has no place in the table (the zero date is no instant a read
    // finds); timestamptz keeps whole microseconds, and reads page by 64-bit nanoseconds.
    if (!HasSourceTime(dv) || dv.SourceTimestamp.Nsec % 1000 != 0) return std::nullopt;
    if (dv.EncodingMask.Has(dvm::SourcePicoseconds) && dv.SourcePicoseconds != 0) return std::nullopt;
    auto nanos = UnixNanosExact(dv.SourceTimestamp);
    if (!nanos || !dv.Value) return std::nullopt;
    auto number = StoredInteger(*dv.Value, readAs);
    if (!number) return std::nullopt;
    return StoredRow{*nanos, TimeText(dv.SourceTimestamp), *number};
}

}  // namespace

bool StorableNodeId(const std::string& text) {
    return text.size() <= kMaxNodeIdBytes && text.find('\0') == std::string::npos;
}

std::string PageStatement(const std::string& table, bool reverse) {
    return WithTable(reverse ? kSelectDown : kSelectUp, table);
}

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
        const Budget b = Budget::From(ctx, TimeOut);
        auto lease = pool->Acquire(b);
        if (!lease) return lease.error();
        // The ping: one round trip under the run context.
        if (auto r = lease->Exec(b, ""); !r) return Error::Wrap("postgres: ping: ", r.error());
        if (auto r = lease->Exec(b, WithTable(kCreate, TableName)); !r)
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

ReadResult HistoryDatabase::ReadRawModifiedOperation(const Budget& b, const ui::AttributeProvider& ns,
                                                     const std::string& query, const tns::HistoryReadValueId& node,
                                                     const tns::ReadRawModifiedDetails&) {
    if (!StorableNodeId(node.NodeId.Text)) return {BadResult(sc::BadNodeIdInvalid), {}};
    auto p = pool();
    if (!p) return {BadResult(), {}};
    const std::optional<std::string> params[] = {node.NodeId.Text};
    auto rows = p->Read(b, query, params);
    if (!rows) return {BadResult(FailureStatus(rows.error())), {}};
    return ReadRawModifiedRows(*rows, node_attribute_provider::get::DataType(ns, node.NodeId));
}

tns::HistoryReadResult HistoryDatabase::ReadRange(const Budget& b, const tns::HistoryReadValueId& node,
                                                  const ua::NodeId& dataType,
                                                  const tns::ReadRawModifiedDetails& details, uint32_t maxValues) {
    PageRules rules;
    rules.MaxValues = maxValues;
    rules.Grain = 1000;  // timestamptz keeps whole microseconds
    auto page = PlanRawPage(details, node.ContinuationPoint, rules);
    if (!page) return BadResult(page.error());
    if (!StorableNodeId(node.NodeId.Text)) return BadResult(sc::BadNodeIdInvalid);
    auto p = pool();
    if (!p) return BadResult();
    if (page->FindBounds) {
        // The bounding rows: the nearest one within each probe's times, or none.
        std::optional<int64_t> found[2];
        const BoundProbes probes = ProbesOf(*page, rules.Grain);
        const std::optional<BoundProbe>* asked[2] = {&probes.Start, &probes.End};
        for (int k = 0; k < 2; ++k) {
            if (!*asked[k]) continue;
            const BoundProbe& bp = **asked[k];
            const std::optional<std::string> probe[] = {node.NodeId.Text, NanosText(bp.Lower, "-infinity"),
                                                        NanosText(bp.Upper, "infinity"), "1"};
            auto rows = p->Read(b, PageStatement(TableName, bp.Reverse), probe);
            if (!rows) return BadResult(FailureStatus(rows.error()));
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
    auto rows = p->Read(b, PageStatement(TableName, page->Reverse), params);
    if (!rows) return BadResult(FailureStatus(rows.error()));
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

tns::HistoryUpdateResult HistoryDatabase::UpdateData(const Budget& b, const tns::UpdateDataDetails& details,
                                                     const ua::NodeId* dataType) {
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
    if (!StorableNodeId(details.NodeId.Text)) return UpdateResult(sc::BadNodeIdInvalid);
    const auto& values = *details.UpdateValues;
    ops.assign(values.size(), sc::Bad);
    const uint8_t readAs = dataType ? ui::DataTypeToUAType(*dataType).TypeId() : 0;
    // The values the table holds exactly, in two array literals; a time given twice is
    // sent once, from its first value, as the key would have it.
    std::vector<size_t> sent;  // the place in `values` of each element of the arrays
    std::vector<size_t> again;  // the places of times given before in this update
    std::unordered_set<int64_t> times;
    std::string timeArray = "{", numberArray = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        auto row = StoredRowOf(values[i], readAs);
        if (!row) continue;
        if (!times.insert(row->Nanos).second) {
            again.push_back(i);
            continue;
        }
        if (!sent.empty()) {
            timeArray += ',';
            numberArray += ',';
        }
        timeArray += '"' + row->Time + '"';
        numberArray += std::to_string(row->Number);
        sent.push_back(i);
    }
    timeArray += '}';
    numberArray += '}';
    auto p = pool();
    if (!sent.empty() && p) {
        const std::optional<std::string> params[] = {details.NodeId.Text, std::move(timeArray),
                                                     std::move(numberArray)};
        const std::string sql = WithTable(mode == M::Insert ? kInsert : mode == M::Replace ? kReplace : kUpsert,
                                          TableName);
        auto rows = p->Transaction(b, [&](Lease& l) { return l.Exec(b, sql, params); });
        if (rows) {
            // A place the statement did not name: Insert found a value there, Replace none.
            if (mode != M::Update)
                for (size_t i : sent) ops[i] = StepOf(mode, mode == M::Insert).Status;
            // An Insert of a time this update gives again finds the first one there.
            if (mode == M::Insert)
                for (size_t i : again) ops[i] = sc::BadEntryExists;
            for (int k = 0; k < rows->Count(); ++k) {
                const std::string_view t = rows->Text(k, 0);
                size_t place = 0;
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), place);
                if (ec != std::errc{} || end != t.data() + t.size() || place < 1 || place > sent.size()) continue;
                const bool wasStored = mode == M::Update ? rows->Text(k, 1) != "t" : mode == M::Replace;
                ops[sent[place - 1]] = StepOf(mode, wasStored).Status;
            }
        } else if (TimedOut(rows.error())) {
            r.StatusCode = sc::BadTimeout;
            for (size_t i : sent) ops[i] = sc::BadTimeout;
        }
    }
    r.OperationResults = std::move(ops);
    return r;
}

tns::HistoryUpdateResult HistoryDatabase::DeleteRange(const Budget& b, const tns::DeleteRawModifiedDetails& details) {
    if (!StorableNodeId(details.NodeId.Text)) return UpdateResult(sc::BadNodeIdInvalid);
    const TimeSpan span = DeleteSpan(details, 1000);  // timestamptz keeps whole microseconds
    if (span.Lower > span.Upper) return UpdateResult(sc::BadNoData);
    auto p = pool();
    if (!p) return UpdateResult(sc::Bad);
    const std::optional<std::string> params[] = {details.NodeId.Text, NanosText(span.Lower, "-infinity"),
                                                 NanosText(span.Upper, "infinity")};
    const std::string sql = WithTable(kDelete, TableName);
    auto rows = p->Transaction(b, [&](Lease& l) { return l.Exec(b, sql, params); });
    if (!rows) return UpdateResult(TimedOut(rows.error()) ? sc::BadTimeout : sc::Bad);
    return UpdateResult(rows->Count() > 0 ? sc::Good : sc::BadNoData);
}

}  // namespace velmora::hd::postgres
