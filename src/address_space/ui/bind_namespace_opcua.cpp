#include "address_space/ui/bind_namespace_opcua.h"

#include <string>
#include <vector>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/ui/block_cache.h"
#include "address_space/ui/history_database.h"
#include "address_space/node_attribute_provider/set.h"
#include "messages/tns/read_write.h"

namespace velmora::ui {
namespace {

namespace get = node_attribute_provider::get;
namespace set = node_attribute_provider::set;

// What the bound values are taken from, copied once at binding.
struct Source {
    tns::ServerStatusDataType Status;
    ui::ServerCapabilities Caps;
    tns::ServerDiagnosticsSummaryDataType Summary;
    bool DiagnosticsEnabled = false;
};

template <class T>
ua::Variant Eo(const char* typeId, const T& record) {
    return ua::Variant::Scalar(ua::NewExtensionObjectDefaultBinary(typeId, extension_object_encoding::ByteString, record));
}

// One element per entry, in order; an absent or empty list gives an empty array.
ua::Variant Strings(const opc::List<opc::String>& list) {
    return ua::Variant::Array(list ? *list : std::vector<opc::String>{});
}

using MakeValue = ua::Variant (*)(const Source&);

// The read hooks; each writes the Value of the node it serves, found through the
// application it is called with. The history capabilities are asked of the history
// database the application holds at the read: the project's build replaces the one the
// assembly made, and they must say what the one serving does.
enum class Hook {
    None,
    NamespaceArray,
    ServerArray,
    CurrentTime,
    ServerStatus,
    AccessHistoryData,
    InsertData,
    ReplaceData,
    UpdateData,
    DeleteRaw,
    DeleteAtTime
};

struct Row {
    const char* NodeId;
    MakeValue Value;  // nullptr for a row only its hook fills
    Hook HookKind = Hook::None;
};

const Row kRows[] = {
    {"i=2994", [](const Source&) { return ua::Variant::Scalar(false); }},
    {"i=2267", [](const Source&) { return ua::Variant::Scalar(uint8_t{255}); }},
    {"i=3709", [](const Source&) { return ua::Variant::Scalar(int32_t{0}); }},  // RedundancySupport None
    {"i=2255", nullptr, Hook::NamespaceArray},
    {"i=2254", nullptr, Hook::ServerArray},
    {"i=2259", [](const Source& s) { return ua::Variant::Scalar(static_cast<int32_t>(s.Status.State)); }},
    {"i=2258", nullptr, Hook::CurrentTime},
    {"i=2992", [](const Source& s) { return ua::Variant::Scalar(s.Status.SecondsTillShutdown); }},
    // The whole record, made at every read from the time and the components beside it,
    // so that a client reading the structure sees what reading its parts shows.
    {"i=2256", [](const Source& s) { return Eo("i=864", s.Status); }, Hook::ServerStatus},
    {"i=2993", [](const Source& s) { return ua::Variant::Scalar(s.Status.ShutdownReason); }},
    {"i=2257", [](const Source& s) { return ua::Variant::Scalar(s.Status.StartTime); }},
    {"i=2260", [](const Source& s) { return Eo("i=340", s.Status.BuildInfo); }},
    {"i=2262", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.ProductUri); }},
    {"i=2263", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.ManufacturerName); }},
    {"i=2261", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.ProductName); }},
    {"i=2264", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.SoftwareVersion); }},
    {"i=2265", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.BuildNumber); }},
    {"i=2266", [](const Source& s) { return ua::Variant::Scalar(s.Status.BuildInfo.BuildDate); }},
    {"i=2271", [](const Source& s) { return Strings(s.Caps.LocaleIdArray); }},
    {"i=11703", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxStringLength); }},
    {"i=11702", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxArrayLength); }},
    {"i=12911", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxByteStringLength); }},
    {"i=2735", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxBrowseContinuationPoints); }},
    {"i=2737", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxHistoryContinuationPoints); }},
    {"i=2736", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxQueryContinuationPoints); }},
    {"i=2272", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MinSupportedSampleRate); }},
    // The limits the session and subscription services hold clients to.
    {"i=24095", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxSessions); }},
    {"i=24096", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxSubscriptions); }},
    {"i=24097", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxMonitoredItems); }},
    {"i=24098", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxSubscriptionsPerSession); }},
    {"i=24104", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxMonitoredItemsPerSubscription); }},
    {"i=2269", [](const Source& s) { return Strings(s.Caps.ServerProfileArray); }},
    {"i=11193", nullptr, Hook::AccessHistoryData},
    {"i=11196", nullptr, Hook::InsertData},
    {"i=11197", nullptr, Hook::ReplaceData},
    {"i=11198", nullptr, Hook::UpdateData},
    {"i=11199", nullptr, Hook::DeleteRaw},
    {"i=11200", nullptr, Hook::DeleteAtTime},
    {"i=11242", [](const Source&) { return ua::Variant::Scalar(false); }},
    // The raw reads' cap per node and answer (0: none).
    {"i=11273", [](const Source& s) { return ua::Variant::Scalar(s.Caps.MaxReturnDataValues); }},
    {"i=11274", [](const Source&) { return ua::Variant::Scalar(uint32_t{0}); }},  // MaxReturnEventValues: no limit
    {"i=11281", [](const Source&) { return ua::Variant::Scalar(false); }},
    {"i=11282", [](const Source&) { return ua::Variant::Scalar(false); }},
    {"i=11283", [](const Source&) { return ua::Variant::Scalar(false); }},
    {"i=11714", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxMonitoredItemsPerCall); }},
    {"i=11710", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerBrowse); }},
    {"i=12165", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerHistoryReadData); }},
    {"i=12166", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerHistoryReadEvents); }},
    {"i=12167", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerHistoryUpdateData); }},
    {"i=12168", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerHistoryUpdateEvents); }},
    {"i=11709", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerMethodCall); }},
    {"i=11713", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerNodeManagement); }},
    {"i=11705", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerRead); }},
    {"i=11711", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerRegisterNodes); }},
    {"i=11712", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerTranslateBrowsePathsToNodeIds); }},
    {"i=11707", [](const Source& s) { return ua::Variant::Scalar(s.Caps.OperationLimits.MaxNodesPerWrite); }},
    {"i=2294", [](const Source& s) { return ua::Variant::Scalar(s.DiagnosticsEnabled); }},
    {"i=2275", [](const Source& s) { return Eo("i=861", s.Summary); }},
    {"i=2278", [](const Source& s) { return ua::Variant::Scalar(s.Summary.CumulatedSessionCount); }},
    {"i=2286", [](const Source& s) { return ua::Variant::Scalar(s.Summary.CumulatedSubscriptionCount); }},
    {"i=2277", [](const Source& s) { return ua::Variant::Scalar(s.Summary.CurrentSessionCount); }},
    {"i=2285", [](const Source& s) { return ua::Variant::Scalar(s.Summary.CurrentSubscriptionCount); }},
    {"i=2276", [](const Source& s) { return ua::Variant::Scalar(s.Summary.ServerViewCount); }},
    {"i=3705", [](const Source& s) { return ua::Variant::Scalar(s.Summary.RejectedSessionCount); }},
    {"i=2282", [](const Source& s) { return ua::Variant::Scalar(s.Summary.SessionAbortCount); }},
    {"i=2284", [](const Source& s) { return ua::Variant::Scalar(s.Summary.PublishingIntervalCount); }},
    {"i=2287", [](const Source& s) { return ua::Variant::Scalar(s.Summary.SecurityRejectedRequestsCount); }},
    {"i=2288", [](const Source& s) { return ua::Variant::Scalar(s.Summary.RejectedRequestsCount); }},
    {"i=2281", [](const Source& s) { return ua::Variant::Scalar(s.Summary.SessionTimeoutCount); }},
};

HistoryCapabilities HistoryCapabilitiesOf(const Application& app) {
    const std::shared_ptr<HistoryDatabase> db = app.GetHistoryDatabase();
    return db ? db->Capabilities() : HistoryCapabilities{};
}

ua::Variant HookValue(Hook kind, Application& app, const AddressSpace& as) {
    switch (kind) {
        case Hook::NamespaceArray: {
            const NamespaceTable table = as.NamespaceArray();
            return ua::Variant::Array(std::vector<opc::String>(table->begin(), table->end()));
        }
        case Hook::ServerArray:
            return ua::Variant::Array(std::vector<opc::String>{app.ApplicationUri()});
        case Hook::AccessHistoryData:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).AccessData);
        case Hook::InsertData:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).InsertData);
        case Hook::ReplaceData:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).ReplaceData);
        case Hook::UpdateData:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).UpdateData);
        case Hook::DeleteRaw:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).DeleteRaw);
        case Hook::DeleteAtTime:
            return ua::Variant::Scalar(HistoryCapabilitiesOf(app).DeleteAtTime);
        case Hook::ServerStatus: {
            tns::ServerStatusDataType status = app.ServerStatusDataType();
            status.CurrentTime = app.CurrentTime();
            if (const std::shared_ptr<Namespace>& ns = as.Namespace()) {
                SharedDataValue state = ns->Attribute(ua::NodeId("i=2259"), AttributeId::Value);
                if (const int32_t* v = state.Variant() ? state.Variant()->First<int32_t>() : nullptr)
                    status.State = static_cast<decltype(status.State)>(*v);
                SharedDataValue shutdown = ns->Attribute(ua::NodeId("i=2992"), AttributeId::Value);
                if (const uint32_t* v = shutdown.Variant() ? shutdown.Variant()->First<uint32_t>() : nullptr)
                    status.SecondsTillShutdown = *v;
            }
            return Eo("i=864", status);
        }
        case Hook::CurrentTime:  // made in place by HookVariant
        case Hook::None:
            break;
    }
    return {};
}

// The hooked node's new Value, made once in its shared block. A Read of many values of a
// hooked node makes one block per value and frees them all when the reply goes; the
// blocks come from the thread's own cache.
std::shared_ptr<const ua::Variant> HookVariant(Hook kind, Application& app, const AddressSpace& as) {
    const BlockCacheAllocator<ua::Variant> blocks;
    if (kind == Hook::CurrentTime) {
        // Read many times a second: the time goes straight into the block, with no
        // Variant built and moved first.
        return std::allocate_shared<const ua::Variant>(blocks, std::in_place_index<uatype::DateTime>, app.CurrentTime());
    }
    return std::allocate_shared<const ua::Variant>(blocks, HookValue(kind, app, as));
}

ReadEvent MakeHook(ua::NodeId id, Hook kind) {
    return [id = std::move(id), kind](const RequestContext&, Application& app, const tns::ReadValueId&) -> velmora::Error {
        const auto as = app.AddressSpace();
        if (!as) return {};
        // Held through `as`: no second reference to move on every read.
        const std::shared_ptr<Namespace>& ns = as->Namespace();
        if (!ns) return {};
        ns->SetAttributeValue(id, AttributeId::Value, HookVariant(kind, app, *as));
        return {};
    };
}

}  // namespace

void BindNamespaceOPCUA(Application& app) {
    const auto as = app.AddressSpace();
    if (!as) return;
    const auto ns = as->Namespace();
    if (!ns) return;
    const auto events = app.EventManager();
    const Source src{app.ServerStatusDataType(), app.ServerCapabilities(), app.ServerDiagnosticsSummary(),
                     app.ServerDiagnosticsEnabledFlag()};
    for (const Row& row : kRows) {
        const ua::NodeId id(row.NodeId);
        if (get::NodeClass(*ns, id) == node_class::NodeClass::Unspecified) continue;
        // A row may have both: its value stands until the hook's first read.
        if (row.Value) set::Attribute(*ns, id, AttributeId::Value, row.Value(src));
        if (row.HookKind != Hook::None && events)
            events->SetReadEvent(id, static_cast<uint32_t>(AttributeId::Value), MakeHook(id, row.HookKind));
    }
}

}  // namespace velmora::ui
