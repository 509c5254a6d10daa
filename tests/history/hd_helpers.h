#pragma once
// Requests, node stores and result decoding shared by the history back-end tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/history_database.h"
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
