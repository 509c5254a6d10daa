#pragma once
// Requests, node stores and result decoding shared by the history back-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/history_database.h"
#include "history/hd/history_database_memory.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_test {

inline tns::HistoryReadRequest ReadOf(const std::vector<std::string>& nodes) {
    tns::HistoryReadRequest req;
    std::vector<tns::HistoryReadValueId> ids;
    for (const auto& n : nodes) {
        tns::HistoryReadValueId id;
        id.NodeId = ua::NodeId(n);
        ids.push_back(std::move(id));
    }
    req.NodesToRead = std::move(ids);
    return req;
}

inline opc::DateTime At(int64_t sec, int64_t nsec = 0) { return opc::DateTime::FromUnix(1'700'000'000 + sec, nsec); }

inline tns::ReadRawModifiedDetails Range(opc::DateTime from, opc::DateTime to) {
    tns::ReadRawModifiedDetails d;
    d.StartTime = from;
    d.EndTime = to;
    return d;
}

inline ua::DataValue Value(ua::Variant v, opc::DateTime t) {
    ua::DataValue dv;
    dv.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
    dv.Value = std::move(v);
    dv.SourceTimestamp = t;
    return dv;
}

inline tns::UpdateDataDetails Update(const std::string& node, std::vector<ua::DataValue> values) {
    tns::UpdateDataDetails d;
    d.NodeId = ua::NodeId(node);
    d.PerformInsertReplace = perform_update_type::PerformUpdateType(1);
    d.UpdateValues = std::move(values);
    return d;
}

// The values inside a result's history data; a failure when it holds none.
inline std::vector<ua::DataValue> ValuesOf(const tns::HistoryReadResult& r) {
    EXPECT_EQ(r.HistoryData.TypeId.Text, "i=658");
    tns::HistoryData hd;
    if (!r.HistoryData.Body) {
        ADD_FAILURE() << "no history data body";
        return {};
    }
    auto ok = hd.UnmarshalDefaultBinary(*r.HistoryData.Body, 0);
    EXPECT_TRUE(ok.has_value());
    return hd.DataValues ? *hd.DataValues : std::vector<ua::DataValue>{};
}

inline int64_t IntOf(const ua::DataValue& dv) {
    if (!dv.Value) return -999;
    if (auto* p = dv.Value->First<int64_t>()) return *p;
    if (auto* p = dv.Value->First<int32_t>()) return *p;
    return -998;
}

// An application whose address space knows each node's DataType.
inline std::shared_ptr<ui::Application> AppWith(const std::vector<std::pair<std::string, std::string>>& dataTypes) {
    auto ns = node_provider_static::New(16);
    for (const auto& [node, type] : dataTypes)
        node_attribute_provider::set::DataType(*ns, ua::NodeId(node), ua::NodeId(type));
    auto app = application::New();
    app->SetAddressSpace(address_space::New(ns));
    return app;
}

}  // namespace velmora::history_test

namespace velmora::history_test {

// Every read kind of `db` answers a read of `nodes` with one result per node; the kinds
// other than raw reads with BadHistoryOperationUnsupported each, and raw reads with
// `raw` (the status expected of each node, in node order).
inline void ExpectOneResultPerNode(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                                   const std::vector<std::string>& nodes,
                                   const std::vector<status_code::StatusCode>& raw,
                                   const tns::ReadRawModifiedDetails& rawDetails) {
    auto req = ReadOf(nodes);
    struct Kind {
        const char* name;
        tns::HistoryReadResponse resp;
    } kinds[] = {
        {"ReadRawModified", db.ReadRawModified({}, app, req, rawDetails)},
        {"ReadEvent", db.ReadEvent({}, app, req, {})},
        {"ReadProcessed", db.ReadProcessed({}, app, req, {})},
        {"ReadAtTime", db.ReadAtTime({}, app, req, {})},
        {"ReadAnnotationData", db.ReadAnnotationData({}, app, req, {})},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.resp.Results.has_value());
        ASSERT_EQ(k.resp.Results->size(), nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            auto want = std::string(k.name) == "ReadRawModified" ? raw[i] : status_code::BadHistoryOperationUnsupported;
            EXPECT_EQ((*k.resp.Results)[i].StatusCode.Code, want.Code) << "node " << i;
        }
    }
}

}  // namespace velmora::history_test

namespace velmora::history_test {

// A raw read of one node followed page by page through its resume bytes, as the service
// does for a client: every value in the order the pages gave them, the number of pages,
// the largest page, and the first status that was not Good. `between` runs before each
// page after the first (to write rows meanwhile, say).
struct Paged {
    std::vector<int64_t> Values;
    size_t Pages = 0;
    size_t Largest = 0;
    status_code::StatusCode Status;
};
inline Paged PageThrough(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app, const std::string& node,
                         const tns::ReadRawModifiedDetails& d, const std::function<void(size_t)>& between = {}) {
    Paged out;
    auto req = ReadOf({node});
    for (;;) {
        if (out.Pages > 0 && between) between(out.Pages);
        auto resp = db.ReadRawModified({}, app, req, d);
        ++out.Pages;
        if (!resp.Results || resp.Results->size() != 1) {
            ADD_FAILURE() << "not one result";
            return out;
        }
        auto& r = resp.Results->front();
        if (r.StatusCode != status_code::Good) {
            out.Status = r.StatusCode;
            return out;
        }
        auto values = ValuesOf(r);
        out.Largest = std::max(out.Largest, values.size());
        for (const auto& v : values) out.Values.push_back(IntOf(v));
        if (!r.ContinuationPoint || r.ContinuationPoint->empty()) return out;
        if (out.Pages > 100000) {
            ADD_FAILURE() << "no last page";
            return out;
        }
        (*req.NodesToRead)[0].ContinuationPoint = std::move(r.ContinuationPoint);
    }
}

// The reads every paging back end is checked with, over rows of value i at At(i) for i
// in [0, rows): what each gives, in order, whatever the page size.
struct PagingCase {
    std::string Name;
    opc::DateTime Start, End;
    uint32_t Limit;
    std::vector<int64_t> Want;  // empty with a Bad `Status`
    status_code::StatusCode Status;
};
inline std::vector<int64_t> Span(int64_t from, int64_t to) {  // from..to, either way, both included
    std::vector<int64_t> v;
    for (int64_t i = from;; i += from <= to ? 1 : -1) {
        v.push_back(i);
        if (i == to) break;
    }
    return v;
}
inline std::vector<PagingCase> PagingCases(int64_t rows) {
    const int64_t last = rows - 1;
    const opc::DateTime unset = opc::ZeroDate;
    std::vector<PagingCase> cases;
    // The start time is in the range and the end time is not, whichever way it is read
    // (OPC UA Part 11 3.1.8): a forward range below ends a row past the last row it is to
    // return, a reverse one at the row before the last.
    for (uint32_t limit : {7u, 1u, 0u}) {
        const std::string l = " limit " + std::to_string(limit);
        cases.push_back({"forward" + l, At(0), At(rows), limit, Span(0, last), {}});
        cases.push_back({"end before start" + l, At(rows), At(0), limit, Span(last, 1), {}});
        cases.push_back({"inner range forward" + l, At(100, 1), At(151), limit, Span(101, 150), {}});
        cases.push_back({"inner range reverse" + l, At(151), At(100, 1), limit, Span(151, 101), {}});
    }
    cases.push_back({"the later bound left out", At(0), At(last), 7, Span(0, last - 1), {}});
    cases.push_back({"the end left out, reverse", At(last), At(0), 7, Span(last, 1), {}});
    cases.push_back({"an exact number of pages", At(10), At(24), 7, Span(10, 23), {}});
    cases.push_back({"start only", At(rows - 30), unset, 7, Span(rows - 30, last), {}});
    cases.push_back({"end only, newest first", unset, At(29), 7, Span(29, 0), {}});
    cases.push_back({"start only without a count", At(0), unset, 0, {}, status_code::Bad});
    cases.push_back({"end only without a count", unset, At(5), 0, {}, status_code::Bad});
    cases.push_back({"start equal to end", At(42), At(42), 7, {42}, {}});
    cases.push_back({"nothing in range", At(rows + 5), At(rows + 9), 7, {}, {}});
    return cases;
}

// Every paging case against `db` over such rows of `node`.
inline void ExpectPaging(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                         const std::string& node, int64_t rows) {
    for (const auto& c : PagingCases(rows)) {
        tns::ReadRawModifiedDetails d = Range(c.Start, c.End);
        d.NumValuesPerNode = c.Limit;
        Paged got = PageThrough(db, app, node, d);
        EXPECT_EQ(got.Status, c.Status) << c.Name;
        EXPECT_EQ(got.Values, c.Want) << c.Name;
        if (c.Status != status_code::Good) continue;
        const size_t pages = c.Limit == 0 || c.Want.empty() ? 1 : (c.Want.size() + c.Limit - 1) / c.Limit;
        EXPECT_EQ(got.Pages, pages) << c.Name;
        EXPECT_LE(got.Largest, c.Limit == 0 ? c.Want.size() : c.Limit) << c.Name;
    }
}

// Resume bytes that the back end did not make for the read, each refused with
// BadContinuationPointInvalid.
inline void ExpectForeignResumeBytesRefused(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                                            const std::string& node) {
    tns::ReadRawModifiedDetails forward = Range(At(0), At(100));
    forward.NumValuesPerNode = 7;
    auto req = ReadOf({node});
    auto first = db.ReadRawModified({}, app, req, forward);
    ASSERT_TRUE(first.Results->at(0).ContinuationPoint);
    const opc::Bytes good = *first.Results->at(0).ContinuationPoint;
    auto with = [&](auto change) {
        opc::Bytes b = good;
        change(b);
        return b;
    };
    tns::ReadRawModifiedDetails reverse = Range(At(100), At(0));
    reverse.NumValuesPerNode = 7;
    tns::ReadRawModifiedDetails later = Range(At(50), At(100));
    later.NumValuesPerNode = 7;
    struct Case {
        const char* name;
        opc::Bytes bytes;
        tns::ReadRawModifiedDetails details;
    } cases[] = {
        {"one byte short", with([](opc::Bytes& b) { b.pop_back(); }), forward},
        {"one byte long", with([](opc::Bytes& b) { b.push_back(0); }), forward},
        {"another version", with([](opc::Bytes& b) { b[0] = 2; }), forward},
        {"another direction byte", with([](opc::Bytes& b) { b[1] = 7; }), forward},
        {"a forward position in a reverse read", good, reverse},
        {"a position outside the range", good, later},
        {"no rows at the position", with([](opc::Bytes& b) { std::fill(b.begin() + 10, b.end(), 0); }), forward},
        {"a one-byte point", opc::Bytes{1}, forward},
    };
    for (const auto& c : cases) {
        (*req.NodesToRead)[0].ContinuationPoint = c.bytes;
        auto resp = db.ReadRawModified({}, app, req, c.details);
        EXPECT_EQ(resp.Results->at(0).StatusCode, status_code::BadContinuationPointInvalid) << c.name;
        EXPECT_FALSE(resp.Results->at(0).ContinuationPoint) << c.name;
    }
}

}  // namespace velmora::history_test

namespace velmora::history_test {

// Rows written while a read pages through rows 0..99 (value i at At(i)): one ahead of the
// read comes once, one behind it and a rewrite of the last row returned do not come
// again. The forward read goes through `nodes[0]`, the reverse one through `nodes[1]`;
// `store(node, time, value)` writes one row.
inline void ExpectWritesMeanwhileNeitherRepeatedNorSkipped(
    ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app, const std::string (&nodes)[2],
    const std::function<void(const std::string&, opc::DateTime, int64_t)>& store) {
    struct Case {
        const char* name;
        opc::DateTime start, end;
        int64_t ahead, behind, lastReturned;  // seconds after At(0)
        std::vector<int64_t> want;
    } cases[] = {
        {"forward", At(0), At(100), 50, 3, 6, {}},
        {"reverse", At(100), At(0), 20, 95, 93, {}},
    };
    cases[0].want = Span(0, 50);
    cases[0].want.push_back(100050);
    for (int64_t v : Span(51, 99)) cases[0].want.push_back(v);
    cases[1].want = Span(99, 21);
    cases[1].want.push_back(100020);
    for (int64_t v : Span(20, 1)) cases[1].want.push_back(v);  // the end time is left out
    for (size_t k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        const std::string& node = nodes[k];
        for (int64_t i = 0; i < 100; ++i) store(node, At(i), i);
        tns::ReadRawModifiedDetails d = Range(c.start, c.end);
        d.NumValuesPerNode = 7;
        Paged got = PageThrough(db, app, node, d, [&](size_t page) {
            if (page != 1) return;
            store(node, At(c.ahead, 500'000'000), 100000 + c.ahead);
            store(node, At(c.behind, 500'000'000), 100000 + c.behind);
            store(node, At(c.lastReturned), -1);
        });
        EXPECT_EQ(got.Status, status_code::Good) << c.name;
        EXPECT_EQ(got.Values, c.want) << c.name;
    }
}

}  // namespace velmora::history_test

namespace velmora::history_test {

// `app` (made by application::New, as AppWith makes it) with the server's cap on the
// values of one answer per node.
inline std::shared_ptr<ui::Application> WithCap(std::shared_ptr<ui::Application> app, uint32_t cap) {
    auto* concrete = dynamic_cast<application::Application*>(app.get());
    if (!concrete) {
        ADD_FAILURE() << "not an application::Application";
        return app;
    }
    ui::ServerCapabilities caps = concrete->ServerCapabilities();
    caps.MaxReturnDataValues = cap;
    concrete->SetServerCapabilities(caps);
    return app;
}

// Reads past the server's cap (`app`'s, 2 or more) over rows of value i at At(i) for i in
// [0, rows), rows at least 4 times the cap: with no count, or one above the cap, every
// page stops at the cap with a continuation point and the pages join to the whole read;
// a count below the cap keeps its own pages.
inline void ExpectPagesStopAtTheCap(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                                    const std::string& node, int64_t rows) {
    const uint32_t cap = app->MaxReturnDataValues();
    ASSERT_GE(cap, 2u);
    ASSERT_GE(rows, 4 * int64_t{cap});
    const int64_t last = rows - 1;
    const opc::DateTime unset = opc::ZeroDate;
    struct Case {
        std::string name;
        opc::DateTime start, end;
        uint32_t count;
        std::vector<int64_t> want;
        size_t page;  // the values of a full page
    };
    const Case cases[] = {
        {"no count", At(0), At(rows), 0, Span(0, last), cap},
        {"no count, reverse", At(rows), At(0), 0, Span(last, 1), cap},
        {"a count above the cap", At(0), At(rows), 3 * cap, Span(0, last), cap},
        {"a count above the cap, reverse", At(rows), At(0), cap + 1, Span(last, 1), cap},
        {"a count below the cap", At(0), At(rows), cap - 1, Span(0, last), cap - 1},
        {"start only above the cap", At(1), unset, 2 * cap, Span(1, last), cap},
        {"end only above the cap", unset, At(last - 1), 2 * cap, Span(last - 1, 0), cap},
    };
    for (const auto& c : cases) {
        tns::ReadRawModifiedDetails d = Range(c.start, c.end);
        d.NumValuesPerNode = c.count;
        Paged got = PageThrough(db, app, node, d);
        EXPECT_EQ(got.Status, status_code::Good) << c.name;
        EXPECT_EQ(got.Values, c.want) << c.name;
        EXPECT_EQ(got.Largest, c.page) << c.name;
        EXPECT_EQ(got.Pages, (c.want.size() + c.page - 1) / c.page) << c.name;
    }
}

// `db`, holding rows of value i at At(i) for i in [0, rows) (rows at least 11) of `node`,
// pages as the memory back end over the same rows does: page by page the same values and
// the same continuation-point bytes, so that either resumes the other's reads. `app`'s
// cap becomes 4, for the reads without a count.
inline void ExpectTheMemoryBackEndsPoints(ui::HistoryDatabase& db, std::shared_ptr<ui::Application> app,
                                          const std::string& node, int64_t rows) {
    ASSERT_GE(rows, 11);
    app = WithCap(std::move(app), 4);
    history_database_memory::HistoryDatabase memory;
    std::vector<ua::DataValue> values;
    for (int64_t i = 0; i < rows; ++i) values.push_back(Value(ua::Variant::Scalar(i), At(i)));
    ASSERT_EQ(memory.UpdateData({}, app, {}, Update(node, std::move(values))).StatusCode, status_code::Good);
    const opc::DateTime unset = opc::ZeroDate;
    struct Case {
        const char* name;
        opc::DateTime start, end;
        uint32_t count;
    } cases[] = {
        {"forward by 3", At(0), At(rows), 3},
        {"reverse by 3", At(rows), At(0), 3},
        {"an inner range by 2", At(2, 1), At(9), 2},
        {"start only by 4", At(1), unset, 4},
        {"end only by 4", unset, At(rows - 2), 4},
        {"no count: pages of the cap", At(0), At(rows), 0},
        {"no count, reverse", At(rows - 1), At(1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tns::ReadRawModifiedDetails d = Range(c.start, c.end);
        d.NumValuesPerNode = c.count;
        auto theirs = ReadOf({node}), ours = ReadOf({node});
        for (size_t page = 0;; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            ASSERT_LT(page, 100u) << "no last page";
            const auto got = db.ReadRawModified({}, app, theirs, d).Results->at(0);
            const auto want = memory.ReadRawModified({}, app, ours, d).Results->at(0);
            ASSERT_EQ(got.StatusCode, status_code::Good);
            ASSERT_EQ(want.StatusCode, status_code::Good);
            std::vector<int64_t> a, b;
            for (const auto& v : ValuesOf(got)) a.push_back(IntOf(v));
            for (const auto& v : ValuesOf(want)) b.push_back(IntOf(v));
            EXPECT_EQ(a, b);
            ASSERT_EQ(got.ContinuationPoint, want.ContinuationPoint);
            if (!want.ContinuationPoint) break;
            (*theirs.NodesToRead)[0].ContinuationPoint = got.ContinuationPoint;
            (*ours.NodesToRead)[0].ContinuationPoint = want.ContinuationPoint;
        }
    }
}

// What `db` says it does with history is what it does, tried on `node`, whose store
// `seed(second, value)` fills directly with a row at At(second): reading stored values,
// inserting at a new time, replacing the value at a time, updating (insert or replace),
// deleting a range. No back end deletes at given times.
inline void ExpectCapabilitiesAsDone(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                                     const std::string& node,
                                     const std::function<void(int64_t, int64_t)>& seed) {
    using perform_update_type::PerformUpdateType;
    const ui::HistoryCapabilities caps = db.Capabilities();
    seed(1, 10);
    auto values = [&] {
        auto resp = db.ReadRawModified({}, app, ReadOf({node}), Range(At(0), At(10)));
        std::vector<std::pair<int64_t, int64_t>> out;
        if (!resp.Results || resp.Results->size() != 1 || resp.Results->front().StatusCode != status_code::Good)
            return out;
        for (const auto& v : ValuesOf(resp.Results->front())) out.emplace_back(v.SourceTimestamp.Sec - At(0).Sec, IntOf(v));
        return out;
    };
    using Rows = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(values() == (Rows{{1, 10}}), caps.AccessData) << "reads stored values";
    // Each update's values, all acknowledged with a Good status (Update says whether it
    // inserted or replaced), and there on the next read.
    auto updated = [&](PerformUpdateType mode, std::vector<std::pair<int64_t, int64_t>> rows) {
        std::vector<ua::DataValue> vs;
        for (auto [sec, v] : rows) vs.push_back(Value(ua::Variant::Scalar(v), At(sec)));
        tns::UpdateDataDetails d = Update(node, std::move(vs));
        d.PerformInsertReplace = mode;
        auto r = db.UpdateData({}, app, {}, d);
        bool good = r.StatusCode == status_code::Good && r.OperationResults &&
                    r.OperationResults->size() == rows.size() &&
                    std::all_of(r.OperationResults->begin(), r.OperationResults->end(),
                                [](status_code::StatusCode s) { return (s.Code & 0xC0000000u) == 0; });
        const Rows now = values();
        for (const auto& row : rows) good = good && std::find(now.begin(), now.end(), row) != now.end();
        return good;
    };
    if (!caps.AccessData) {
        // Nothing can be read back to tell what an update did.
        EXPECT_FALSE(caps.InsertData || caps.ReplaceData || caps.UpdateData || caps.DeleteRaw);
        EXPECT_FALSE(caps.DeleteAtTime);
        return;
    }
    EXPECT_EQ(updated(PerformUpdateType::Insert, {{2, 20}}), caps.InsertData) << "inserts at a new time";
    EXPECT_EQ(updated(PerformUpdateType::Replace, {{1, 11}}), caps.ReplaceData) << "replaces a stored value";
    EXPECT_EQ(updated(PerformUpdateType::Update, {{1, 12}, {3, 30}}), caps.UpdateData) << "updates";
    tns::DeleteRawModifiedDetails del;
    del.NodeId = ua::NodeId(node);
    del.StartTime = At(0);
    del.EndTime = At(10);
    const auto r = db.DeleteRawModified({}, app, {}, del);
    const bool deleted = r.StatusCode == status_code::Good &&
                         !(r.OperationResults && std::find(r.OperationResults->begin(), r.OperationResults->end(),
                                                           status_code::Bad) != r.OperationResults->end()) &&
                         values().empty();
    EXPECT_EQ(deleted, caps.DeleteRaw) << "deletes a range";
    EXPECT_FALSE(caps.DeleteAtTime);
}

}  // namespace velmora::history_test

namespace velmora::history_test {

// Each update mode of `db` on `node` (empty before): what each value is answered and
// what the node holds after, Insert never changing a stored value, Replace never storing
// a new one, Update saying which it did, any other mode refused whole.
inline void ExpectUpdateModes(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                              const std::string& node) {
    using perform_update_type::PerformUpdateType;
    namespace sc = status_code;
    using Rows = std::vector<std::pair<int64_t, int64_t>>;  // (second, value)
    auto held = [&] {
        Rows out;
        auto resp = db.ReadRawModified({}, app, ReadOf({node}), Range(At(0), At(100)));
        if (resp.Results && resp.Results->size() == 1 && resp.Results->front().StatusCode == sc::Good)
            for (const auto& v : ValuesOf(resp.Results->front()))
                out.emplace_back(v.SourceTimestamp.Sec - At(0).Sec, IntOf(v));
        return out;
    };
    struct Case {
        const char* name;
        PerformUpdateType mode;
        Rows values;
        sc::StatusCode status;
        std::vector<sc::StatusCode> results;
        Rows after;
    } cases[] = {
        {"insert at new times", PerformUpdateType::Insert, {{1, 10}, {2, 20}}, sc::Good, {sc::Good, sc::Good},
         {{1, 10}, {2, 20}}},
        {"insert at a stored time", PerformUpdateType::Insert, {{1, 99}, {3, 30}}, sc::Good,
         {sc::BadEntryExists, sc::Good}, {{1, 10}, {2, 20}, {3, 30}}},
        {"replace", PerformUpdateType::Replace, {{2, 21}, {4, 40}}, sc::Good, {sc::Good, sc::BadNoEntryExists},
         {{1, 10}, {2, 21}, {3, 30}}},
        {"update", PerformUpdateType::Update, {{3, 31}, {5, 50}}, sc::Good,
         {sc::GoodEntryReplaced, sc::GoodEntryInserted}, {{1, 10}, {2, 21}, {3, 31}, {5, 50}}},
        {"remove is no update of values", PerformUpdateType::Remove, {{1, 0}, {6, 60}}, sc::BadInvalidArgument, {},
         {{1, 10}, {2, 21}, {3, 31}, {5, 50}}},
        {"a mode of no name", PerformUpdateType(0), {{6, 60}}, sc::BadInvalidArgument, {},
         {{1, 10}, {2, 21}, {3, 31}, {5, 50}}},
    };
    for (const auto& c : cases) {
        std::vector<ua::DataValue> vs;
        for (auto [sec, v] : c.values) vs.push_back(Value(ua::Variant::Scalar(v), At(sec)));
        tns::UpdateDataDetails d = Update(node, std::move(vs));
        d.PerformInsertReplace = c.mode;
        auto r = db.UpdateData({}, app, {}, d);
        EXPECT_EQ(r.StatusCode, c.status) << c.name;
        EXPECT_EQ(r.OperationResults.value_or(std::vector<sc::StatusCode>{}), c.results) << c.name;
        EXPECT_EQ(held(), c.after) << c.name;
    }
}

// Deletes of `db` on `node`, whose store `seed(second, value)` fills with rows 0..9 (value
// i at At(i)): each removes exactly what a read of its times returned, in either
// direction and at one time, and answers BadNoData where nothing was.
inline void ExpectDeletesAsReads(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app,
                                 const std::string& node, const std::function<void(int64_t, int64_t)>& seed) {
    namespace sc = status_code;
    for (int64_t i = 0; i < 10; ++i) seed(i, i);
    auto read = [&](opc::DateTime from, opc::DateTime to) {
        std::vector<int64_t> out;
        auto resp = db.ReadRawModified({}, app, ReadOf({node}), Range(from, to));
        if (resp.Results && resp.Results->size() == 1 && resp.Results->front().StatusCode == sc::Good)
            for (const auto& v : ValuesOf(resp.Results->front())) out.push_back(IntOf(v));
        return out;
    };
    struct Case {
        const char* name;
        opc::DateTime start, end;
        std::vector<int64_t> read;  // what a read of the times returns, and the delete removes
        sc::StatusCode status;
        std::vector<int64_t> left;
    } cases[] = {
        {"forward", At(2), At(5), {2, 3, 4}, sc::Good, {0, 1, 5, 6, 7, 8, 9}},
        {"reverse: the start in, the end out", At(8), At(5), {8, 7, 6}, sc::Good, {0, 1, 5, 9}},
        {"start equal to end", At(9), At(9), {9}, sc::Good, {0, 1, 5}},
        {"within a microsecond of a row", At(4, 999'000), At(5, 1'000), {5}, sc::Good, {0, 1}},
        {"nothing there", At(2), At(5), {}, sc::BadNoData, {0, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.start, c.end), c.read) << c.name;
        tns::DeleteRawModifiedDetails del;
        del.NodeId = ua::NodeId(node);
        del.StartTime = c.start;
        del.EndTime = c.end;
        auto r = db.DeleteRawModified({}, app, {}, del);
        EXPECT_EQ(r.StatusCode, c.status) << c.name;
        EXPECT_FALSE(r.OperationResults && !r.OperationResults->empty()) << c.name;
        EXPECT_EQ(read(c.start, c.end), std::vector<int64_t>{}) << c.name;
        EXPECT_EQ(read(At(0), At(100)), c.left) << c.name;
    }
}

// Raw reads with ReturnBounds of `db` on `node`, whose store `seed(second, value)` fills
// with rows 10..30 (value i at At(i)): the bounding values at each end as OPC UA Part 11
// 4.4 gives them, BadBoundNotFound entries ("B" and the second of the time asked) past
// the data, the same whatever the page size, the bounds counted in each page.
inline void ExpectBounds(ui::HistoryDatabase& db, const std::shared_ptr<ui::Application>& app, const std::string& node,
                         const std::function<void(int64_t, int64_t)>& seed) {
    namespace sc = status_code;
    for (int64_t i = 10; i <= 30; ++i) seed(i, i);
    const opc::DateTime unset = opc::ZeroDate;
    auto text = [](const ua::DataValue& v) {
        if (v.Status == sc::BadBoundNotFound)
            return "B" + std::to_string(v.SourceTimestamp.Sec - At(0).Sec);
        return std::to_string(IntOf(v));
    };
    auto span = [](std::vector<std::string> head, int64_t from, int64_t to, std::vector<std::string> tail) {
        for (int64_t i : Span(from, to)) head.push_back(std::to_string(i));
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        opc::DateTime start, end;
        std::vector<std::string> want;
        bool paged = true;  // one-sided reads go on past their count: their first page only
        uint32_t count = 0;
    } cases[] = {
        {"between rows", At(10, 500'000'000), At(20, 500'000'000), span({"10"}, 11, 20, {"21"})},
        {"between rows, reverse", At(20, 500'000'000), At(10, 500'000'000), span({"21"}, 20, 11, {"10"})},
        {"at rows: the start is its own bound, the end is one", At(12), At(15), {"12", "13", "14", "15"}},
        {"at rows, reverse", At(15), At(12), {"15", "14", "13", "12"}},
        {"before the data", At(5), At(12), {"B5", "10", "11", "12"}},
        {"past the data", At(28), At(40), {"28", "29", "30", "B40"}},
        {"past the data, reverse", At(40), At(28), {"B40", "30", "29", "28"}},
        {"no data in range", At(40), At(50), {"30", "B50"}},
        {"start only", At(10, 500'000'000), unset, {"10", "11", "12"}, false, 3},
        {"end only, newest first", unset, At(20, 500'000'000), {"21", "20", "19"}, false, 3},
        {"start only, before the data", At(5), unset, {"B5", "10", "11"}, false, 3},
    };
    for (const auto& c : cases) {
        for (uint32_t limit : c.paged ? std::vector<uint32_t>{0, 1, 2, 3, 5} : std::vector<uint32_t>{c.count}) {
            SCOPED_TRACE(std::string(c.name) + " by " + std::to_string(limit));
            tns::ReadRawModifiedDetails d = Range(c.start, c.end);
            d.NumValuesPerNode = limit;
            d.ReturnBounds = true;
            auto req = ReadOf({node});
            std::vector<std::string> got;
            for (size_t page = 0;; ++page) {
                ASSERT_LT(page, 100u) << "no last page";
                auto resp = db.ReadRawModified({}, app, req, d);
                ASSERT_TRUE(resp.Results && resp.Results->size() == 1);
                auto& r = resp.Results->front();
                ASSERT_EQ(r.StatusCode, sc::Good);
                const auto values = ValuesOf(r);
                if (limit > 0) {
                    EXPECT_LE(values.size(), limit);
                }
                for (const auto& v : values) got.push_back(text(v));
                if (!c.paged || !r.ContinuationPoint || r.ContinuationPoint->empty()) break;
                (*req.NodesToRead)[0].ContinuationPoint = std::move(r.ContinuationPoint);
            }
            EXPECT_EQ(got, c.want);
        }
    }
}

}  // namespace velmora::history_test
