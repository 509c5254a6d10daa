#include "history/hd/korvid/nodes.h"

#include <mutex>

#include "address_space/node/node.h"
#include "address_space/ui/application.h"
#include "address_space/ui/event_manager.h"
#include "address_space/ui/node_records.h"
#include "history/hd/app_namespace.h"
#include "history/hd/korvid/reads.h"
#include "history/hd/results.h"
#include "messages/tns/read_write.h"

namespace velmora::hd::korvid {

namespace {

namespace kc = korvid_connector;

constexpr uint32_t kValueAttribute = 13;
constexpr uint32_t kBad = 0x80000000;
// Value, status, source and server time-stamp present.
constexpr uint8_t kValueBit = 0x01, kStatusBit = 0x02, kSourceBit = 0x04, kServerBit = 0x08;

struct TypeRow {
    std::string_view name;
    uint32_t id;
};
constexpr TypeRow kTypes[] = {{"Boolean", 1}, {"Byte", 3},   {"Int16", 4},  {"UInt16", 5},
                              {"Int32", 6},   {"UInt32", 7}, {"Int64", 8},  {"UInt64", 9},
                              {"Float", 10},  {"Double", 11}, {"String", 12}};

// The written scalar in a form the row cache writes; monostate for a type it does not.
ua::PlainValue RowValue(const ua::DataValue& dv) {
    if (!dv.Value) return {};
    ua::PlainValue p = ua::ScalarValue(&*dv.Value);
    return std::visit(
        [&](const auto& x) -> ua::PlainValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>)
                return p;
            else
                return {};
        },
        p);
}

ui::ReadEvent ReadHook(std::shared_ptr<kc::ConnectionT> conn, std::shared_ptr<Base> base, int64_t seriesId,
                       uint32_t dataType, convert_types::ConvertT conv) {
    return [conn = std::move(conn), base = std::move(base), seriesId, dataType, conv](
               const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) -> Error {
        auto as = app.AddressSpace();
        auto ns = as ? as->Namespace() : nullptr;
        if (!ns) return Error::Text("time-series history: the application has no address space");
        auto row = conn->DataGetLastValue(ctx, base->Id, seriesId, 0);
        if (row) *row = base->NewestOf(seriesId, std::move(*row));
        std::expected<ua::Variant, Error> v = row ? NewVariantByDataType(conv, dataType, row->Value)
                                                  : std::expected<ua::Variant, Error>(std::unexpected(row.error()));
        if (!v) {
            ui::SharedDataValue cur = ns->Attribute(id.NodeId, ui::AttributeId::Value);
            cur.Status = kBad;
            ns->SetAttribute(id.NodeId, ui::AttributeId::Value, std::move(cur));
            return v.error();
        }
        ua::DataValue dv;
        dv.EncodingMask = kValueBit | kStatusBit | kSourceBit | kServerBit;
        dv.Value = std::move(*v);
        dv.Status = StatusCodeDAToUA(row->Q);
        dv.SourceTimestamp = opc::DateTime::FromUnix(0, row->T);
        dv.ServerTimestamp = opc::DateTime::NowUTC();
        ns->SetAttribute(id.NodeId, ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(std::move(dv)));
        return {};
    };
}

ui::WriteEvent WriteHook(std::shared_ptr<Base> base, int64_t seriesId) {
    return [base = std::move(base), seriesId](const ui::RequestContext&, ui::Application&,
                                              const tns::WriteValue& wv) -> Error {
        const ua::DataValue& dv = wv.Value;
        ua::PlainValue value = RowValue(dv);
        if (std::holds_alternative<std::monostate>(value))
            return Error::Text("time-series history: the written value is no number or switch");
        // A value without a source time-stamp, or with the zero date, is stamped now.
        const bool stamped = hd::HasSourceTime(dv);
        const int64_t t = hd::UnixNanos(stamped ? dv.SourceTimestamp : opc::DateTime::NowUTC());
        const uint32_t q = (dv.EncodingMask & kStatusBit) != 0 ? dv.Status.Code : 0;
        return base->AppendRow(seriesId, t, q, value);
    };
}

}  // namespace

ua::LocalizedText EnUsText(const std::string& text) {
    ua::LocalizedText t;
    t.Locale = "en-US";
    t.Text = text;
    return t;
}

tns::VariableNode SeriesVariable(const ua::NodeId& id, const std::string& name, uint32_t dataType,
                                 uint8_t accessLevel, const ua::NodeId& baseNode) {
    tns::VariableNode v;
    NameTreeNode(v, id, node_class::NodeClass::Variable, name);
    v.References->push_back(ui::NewReference("i=40", false, "i=2365"));
    v.References->push_back(ui::NewReference("i=35", true, baseNode.String()));
    v.Value = ZeroOf(dataType);
    v.DataType = ua::NewNodeIdNumeric(0, dataType);
    v.ValueRank = -1;
    v.ArrayDimensions.emplace();
    v.AccessLevel = accessLevel;
    v.UserAccessLevel = 15;
    v.MinimumSamplingInterval = 0;
    v.Historizing = true;
    v.AccessLevelEx = 15;
    return v;
}

void AddSeriesVariable(ui::Namespace& ns, const tns::VariableNode& v, const ua::NodeId& baseNode) {
    ui::SetVariableNode(ns, v);
    // The value starts as the type's zero, Good, with value and status present.
    ua::DataValue initial;
    initial.EncodingMask = kValueBit | kStatusBit;
    initial.Value = v.Value;
    ns.SetAttribute(v.NodeId, ui::AttributeId::Value, ui::SharedDataValue::FromDataValue(initial));
    const tns::ReferenceNode toVar = ui::NewReference("i=35", false, v.NodeId.String());
    ns.AppendReferences(baseNode, std::span(&toVar, 1));
}

ua::Variant ZeroOf(uint32_t dataType) {
    switch (dataType) {
        case 1: return ua::Variant::Scalar(false);
        case 3: return ua::Variant::Scalar(uint8_t{0});
        case 4: return ua::Variant::Scalar(int16_t{0});
        case 5: return ua::Variant::Scalar(uint16_t{0});
        case 6: return ua::Variant::Scalar(int32_t{0});
        case 7: return ua::Variant::Scalar(uint32_t{0});
        case 8: return ua::Variant::Scalar(int64_t{0});
        case 9: return ua::Variant::Scalar(uint64_t{0});
        case 10: return ua::Variant::Scalar(0.0f);
        case 11: return ua::Variant::Scalar(0.0);
        default: return ua::Variant::Scalar(opc::String(std::string()));
    }
}

uint32_t DataTypeOf(std::string_view seriesType) {
    for (const auto& t : kTypes)
        if (t.name == seriesType) return t.id;
    return 0;
}

std::expected<ua::Variant, Error> NewVariantByDataType(const convert_types::ConvertT& conv, uint32_t dataType,
                                                       std::span<const uint8_t> value) {
    if (dataType == 12) return ua::Variant::Scalar(opc::String(std::string(value.begin(), value.end())));
    if (value.size() != 8) return std::unexpected(Error::Text("time-series history: a value of other than 8 bytes"));
    std::span<const uint8_t, 8> b(value.data(), 8);
    switch (dataType) {
        case 1: return ua::Variant::Scalar(conv.ByteSliceToBool(b));
        case 2: return ua::Variant::Scalar(conv.ByteSliceToInt8(b));
        case 3: return ua::Variant::Scalar(conv.ByteSliceToUInt8(b));
        case 4: return ua::Variant::Scalar(conv.ByteSliceToInt16(b));
        case 5: return ua::Variant::Scalar(conv.ByteSliceToUInt16(b));
        case 6: return ua::Variant::Scalar(conv.ByteSliceToInt32(b));
        case 7: return ua::Variant::Scalar(conv.ByteSliceToUInt32(b));
        case 8: return ua::Variant::Scalar(conv.ByteSliceToInt64(b));
        case 9: return ua::Variant::Scalar(conv.ByteSliceToUInt64(b));
        case 10: return ua::Variant::Scalar(conv.ByteSliceToFloat32(b));
        case 11: return ua::Variant::Scalar(conv.ByteSliceToFloat64(b));
        default: return std::unexpected(Error::Text("time-series history: unknown data type"));
    }
}

Error MakeNodes(const ui::ApplicationRef& app, const std::vector<Endpoint>& endpoints, NodeSeriesMap& index) {
    auto ns = hd::NamespaceOf(app);
    if (!ns) return Error::Text("time-series history: the application has no address space");
    auto events = app->EventManager();
    if (!events) return Error::Text("time-series history: the application has no event manager");
    index.reserve(16);
    const ua::NodeId objects = ua::NewNodeIdNumeric(0, 85);  // the Objects folder
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& ep = endpoints[i];
        const std::string server = ep.BrowseName.Name.value_or(std::string());
        tns::ObjectNode folder = node::NewFolder(ep.BrowseName);
        ui::SetObjectNode(*ns, folder);
        ui::Organize(*ns, objects, folder.NodeId);
        for (size_t j = 0; j < ep.Bases.size(); ++j) {
            const auto& base = ep.Bases[j];
            tns::ObjectNode obj = base->ObjectNode(server);
            ui::SetObjectNode(*ns, obj);
            const tns::ReferenceNode toBase = ui::NewReference("i=35", false, obj.NodeId.String());
            ns->AppendReferences(folder.NodeId, std::span(&toBase, 1));
            for (size_t k = 0; k < base->Series.size(); ++k) {
                const Series& s = base->Series[k];
                const uint32_t dataType = DataTypeOf(s.Type);
                if (dataType == 0)
                    return Error::Text("time-series history: series " + s.Name + " has the unknown type " + s.Type);
                // Every series of this form is readable and writable, current value and history.
                tns::VariableNode v = SeriesVariable(ua::NewNodeIdString(0, server + "_" + base->Name + "_" + s.Name),
                                                     s.Name, dataType, 15, obj.NodeId);
                AddSeriesVariable(*ns, v, obj.NodeId);
                events->SetWriteEvent(v.NodeId, kValueAttribute, WriteHook(base, s.Id));
                events->SetReadEvent(v.NodeId, kValueAttribute, ReadHook(ep.Conn, base, s.Id, dataType, s.Convert));
                index[v.NodeId.String()] = SeriesIndex{i, j, k};
            }
        }
    }
    return {};
}

}  // namespace velmora::hd::korvid
