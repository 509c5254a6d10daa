/*
 * Matches an object known only by its base pointer against a list of concrete types and fills it
 * with sample data, so a test can treat each registry result alike. As does the cast for one type;
 * FillSample tries it along the Registered tuple until one fits, then hands the object to Fill. A
 * type that the registry can make but the tuple lacks is reported as false, so the two have to
 * grow together.
 */
#pragma once
// The concrete type behind every registered encoding id, and a sample of each.
#include <tuple>
#include <typeinfo>

#include "messages/tns/browse.h"
#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/identity.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "messages/tns/server_status.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "messages/tns/translate.h"
#include "sample.h"
#include "types/opc/boxed.h"

namespace velmora::tns::testing {

// Every type the registry makes: records directly, built-in values boxed.
using Registered = std::tuple<
    bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double, opc::String,
    opc::DateTime, ua::Guid, opc::ByteString, opc::XmlElement, ua::NodeId, ua::ExpandedNodeId, status_code::StatusCode,
    ua::QualifiedName, ua::LocalizedText, ua::DataValue, ua::DiagnosticInfo, GetEndpointsRequest, GetEndpointsResponse,
    OpenSecureChannelRequest, OpenSecureChannelResponse, CloseSecureChannelRequest, CloseSecureChannelResponse,
    CreateSessionRequest, CreateSessionResponse, ActivateSessionRequest, ActivateSessionResponse, CloseSessionRequest,
    CloseSessionResponse, AddNodesRequest, AddNodesResponse, BrowseRequest, BrowseResponse, BrowseNextRequest,
    BrowseNextResponse, TranslateBrowsePathsToNodeIdsRequest, TranslateBrowsePathsToNodeIdsResponse, ReadRequest,
    ReadResponse, HistoryReadRequest, HistoryReadResponse, WriteRequest, WriteResponse, HistoryUpdateRequest,
    HistoryUpdateResponse, CreateMonitoredItemsRequest, CreateMonitoredItemsResponse, CreateSubscriptionRequest,
    CreateSubscriptionResponse, SetPublishingModeRequest, SetPublishingModeResponse, PublishRequest, PublishResponse,
    AnonymousIdentityToken, UserNameIdentityToken, X509IdentityToken, IssuedIdentityToken, ServiceFault,
    FindServersRequest, FindServersResponse, ReadRawModifiedDetails, ReadAnnotationDataDetails, UpdateDataDetails,
    UpdateEventDetails, UpdateStructureDataDetails, DeleteRawModifiedDetails, DeleteAtTimeDetails, DeleteEventDetails,
    DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse, ModifySubscriptionRequest, ModifySubscriptionResponse,
    TransferSubscriptionsRequest, TransferSubscriptionsResponse, TransferResult, DeleteSubscriptionsRequest,
    DeleteSubscriptionsResponse, RepublishRequest, RepublishResponse, ServerStatusDataType, ModifyMonitoredItemsRequest,
    ModifyMonitoredItemsResponse, SetMonitoringModeRequest, SetMonitoringModeResponse, ReadEventDetails,
    ReadProcessedDetails, ReadAtTimeDetails>;

// Gives a T* when T itself derives from opc::UA, otherwise a pointer to the box around T; null
// when v holds something else. The result type is deduced, so the branches need if constexpr: with
// both compiled, their return types would clash.
template <class T>
auto* As(opc::UA* v) {
    if constexpr (std::is_base_of_v<opc::UA, T>) {
        return dynamic_cast<T*>(v);
    } else {
        return dynamic_cast<opc::Boxed<T>*>(v);
    }
}

// Fills `v` with a deterministic sample of its concrete type; false when the type is
// not in the list above.
inline bool FillSample(opc::UA* v, std::string& typeName) {
    bool found = false;
    // The tuple only carries its types and its values are never read, yet each type must be
    // default constructible.
    std::apply(
        [&](auto... t) {
            (([&] {
                 using T = decltype(t);
                 // Leaves the lambda for this one type, not FillSample. The fold still visits the
                 // rest of the list, and this check makes them do nothing after the first match.
                 if (found) return;
                 if (auto* p = As<T>(v)) {
                     found = true;
                     // Names the inner type for boxed values, not the box. The text is up to the
                     // compiler, so use it only to tell types apart.
                     typeName = typeid(T).name();
                     uint32_t seed = 0;
                     if constexpr (std::is_base_of_v<opc::UA, T>) {
                         Fill(*p, seed);
                     } else {
                         Fill(p->Value, seed);
                     }
                 }
             }()),
             ...);
        },
        Registered{});
    return found;
}

}  // namespace velmora::tns::testing
