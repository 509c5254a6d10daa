/*
 * Turns the monitored item messages into log texts and compiles the codecs of the records the
 * header declares. Each text is put together from the inside out: a create or modify request asks
 * ListText for its items, an item asks its MonitoringParameters, and those ask the raw filter
 * object. Values print in the order of Fields(), so a log entry can be read against the wire
 * layout.
 */
#include "messages/tns/monitored_items.h"

#include "messages/enums/deadband_type.h"
#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

std::string MonitoringParameters::String() const {
    // Filter prints as an extension object, not as a DataChangeFilter, because this record does
    // not decode it; DataChangeFilter has its own String() for code that has decoded the body.
    return "MP{" + std::to_string(ClientHandle) + " " + opc::FormatDouble(SamplingInterval) + " " + Filter.String() + " " +
           std::to_string(QueueSize) + " " + opc::Text(DiscardOldest) + "}";
}

std::string MonitoredItemCreateRequest::String() const {
    // The monitoring_mode:: prefix is needed: a bare String here would find this member function,
    // which takes no argument, and hide the free one.
    return "MonIteCreReq{" + ItemToMonitor.String() + " " + monitoring_mode::String(MonitoringMode) + " " +
           RequestedParameters.String() + "}";
}

std::string CreateMonitoredItemsRequest::String() const {
    return "CreMonIteReq " + RequestHeader.String() + " " + std::to_string(SubscriptionId) + " " +
           std::to_string(TimestampsToReturn) + " " + ListText(ItemsToCreate);
}

std::string MonitoredItemCreateResult::String() const {
    return "MICR " + StatusCode.String() + " " + std::to_string(MonitoredItemId) + " " +
           opc::FormatDouble(RevisedSamplingInterval) + " " + std::to_string(RevisedQueueSize) + " " + FilterResult.String();
}

std::string CreateMonitoredItemsResponse::String() const {
    return "CreMonIteRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string MonitoredItemModifyRequest::String() const {
    return "MonIteModReq{" + std::to_string(MonitoredItemId) + " " + RequestedParameters.String() + "}";
}

std::string ModifyMonitoredItemsRequest::String() const {
    return "ModMonIteReq " + RequestHeader.String() + " " + std::to_string(SubscriptionId) + " " +
           std::to_string(TimestampsToReturn) + " " + ListText(ItemsToModify);
}

std::string MonitoredItemModifyResult::String() const {
    return "MIMR{" + StatusCode.Reason() + " " + opc::FormatDouble(RevisedSamplingInterval) + " " +
           std::to_string(RevisedQueueSize) + " " + FilterResult.String() + "}";
}

std::string SetMonitoringModeRequest::String() const {
    return "SetMonModReq " + RequestHeader.String() + " " + std::to_string(SubscriptionId) + " " +
           monitoring_mode::String(MonitoringMode) + " " + ListText(MonitoredItemIds);
}

std::string DataChangeFilter::String() const {
    // DeadbandType is a bare uint32_t as received, so it is cast to the enum before it can be
    // named. Inside this class the plain word DeadbandType means the field, hence the qualified
    // type name in the cast.
    return "DCF{" + data_change_trigger::String(Trigger) + " " +
           deadband_type::String(static_cast<deadband_type::DeadbandType>(DeadbandType)) + " " +
           opc::FormatDouble(DeadbandValue) + "}";
}

// These definitions answer the extern template lines of the header; drop one and code that needs
// that codec no longer links.
template class Record<MonitoringParameters>;
template class Record<MonitoredItemCreateRequest>;
template class Record<CreateMonitoredItemsRequest>;
template class Record<MonitoredItemCreateResult>;
template class Record<CreateMonitoredItemsResponse>;
template class Record<DeleteMonitoredItemsRequest>;
template class Record<DeleteMonitoredItemsResponse>;
template class Record<SetMonitoringModeResponse>;
template class Record<MonitoredItemModifyRequest>;
template class Record<ModifyMonitoredItemsRequest>;
template class Record<MonitoredItemModifyResult>;
template class Record<ModifyMonitoredItemsResponse>;
template class Record<SetMonitoringModeRequest>;
template class Record<DataChangeFilter>;
template class Record<SimpleAttributeOperand>;
template class Record<ContentFilterElement>;
template class Record<ContentFilter>;
template class Record<EventFilter>;

}  // namespace velmora::tns
