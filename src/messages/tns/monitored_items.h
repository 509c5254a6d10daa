/*
 * Declares each message and nested structure as a plain struct whose Fields() tuple hands its
 * members to the shared Record codec, so a member left out of the tuple is not part of the wire
 * form. Requests name one subscription and carry a list of items or item ids; responses carry a
 * list of results beside the diagnostics. MonitoringParameters serves both create and modify, so a
 * change to it alters both messages. EventFilter is built up from the operand and content filter
 * records, and the history event details embed it, so its layout matters outside this service set
 * too.
 */
#pragma once
// The MonitoredItem service set: creating, modifying, re-moding and deleting the items of
// a subscription, their sampling settings, and the filters a client may attach to them.
#include <string>

#include "messages/enums/data_change_trigger.h"
#include "messages/enums/filter_operator.h"
#include "messages/enums/monitoring_mode.h"
#include "messages/tns/headers.h"
#include "messages/tns/read_write.h"
#include "messages/tns/record.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

// Sampling settings of one item. The services read a DataChangeFilter body out of Filter
// themselves; the record keeps it raw.
struct MonitoringParameters : Record<MonitoringParameters> {
    static constexpr std::string_view TypeName = "MonitoringParameters";
    // Chosen by the client, which gets it back in notifications to tell its items apart. The id
    // the server assigns is MonitoredItemId in the create result.
    uint32_t ClientHandle = 0;
    // A wish, not a promise: the result records answer with a RevisedSamplingInterval. In OPC UA a
    // negative value asks for the publishing interval and 0 for the fastest practical rate, so the
    // default 0 is a real request too.
    double SamplingInterval = 0;  // milliseconds
    ua::ExtensionObject Filter;
    // Also a wish, answered by RevisedQueueSize.
    uint32_t QueueSize = 0;
    // In OPC UA this picks the loser when the queue is full: a queue of two holding 10 and 20 that
    // receives 30 ends as 20, 30 when true and as 10, 30 when false.
    bool DiscardOldest = false;

    // The order of the tuple is the order on the wire, so swapping two entries still compiles but
    // breaks the exchange with every peer. The fixed fields take 4 + 8 + 4 + 1 = 17 bytes; the
    // rest is Filter.
    static constexpr auto Fields() {
        return std::tuple{F(&MonitoringParameters::ClientHandle), F(&MonitoringParameters::SamplingInterval),
                          F(&MonitoringParameters::Filter), F(&MonitoringParameters::QueueSize),
                          F(&MonitoringParameters::DiscardOldest)};
    }
    std::string String() const override;
};

// Asks for one new item. It carries no item id, because the server assigns one and returns it in
// MonitoredItemCreateResult.
struct MonitoredItemCreateRequest : Record<MonitoredItemCreateRequest> {
    static constexpr std::string_view TypeName = "MonitoredItemCreateRequest";
    ReadValueId ItemToMonitor;
    // The braces set the enum to its zero value; without them a fresh record would hold an
    // indeterminate mode.
    monitoring_mode::MonitoringMode MonitoringMode{};
    MonitoringParameters RequestedParameters;

    static constexpr auto Fields() {
        return std::tuple{F(&MonitoredItemCreateRequest::ItemToMonitor), F(&MonitoredItemCreateRequest::MonitoringMode),
                          F(&MonitoredItemCreateRequest::RequestedParameters)};
    }
    std::string String() const override;
};

struct CreateMonitoredItemsRequest : Record<CreateMonitoredItemsRequest> {
    static constexpr std::string_view TypeName = "CreateMonitoredItemsRequest";
    // Written with tns:: because the member takes the name of its type; the unqualified name would
    // change its meaning inside the class, which C++ does not allow.
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    // Kept as the number the client sent: the service, not the codec, refuses values
    // above 3, and the log shows exactly what arrived.
    uint32_t TimestampsToReturn = 0;
    // Items have no key of their own here, so a client pairs each with its result by position: the
    // item at index 2 is answered by Results[2]. The order must therefore survive any processing.
    opc::List<MonitoredItemCreateRequest> ItemsToCreate;

    static constexpr auto Fields() {
        return std::tuple{F(&CreateMonitoredItemsRequest::RequestHeader), F(&CreateMonitoredItemsRequest::SubscriptionId),
                          F(&CreateMonitoredItemsRequest::TimestampsToReturn),
                          F(&CreateMonitoredItemsRequest::ItemsToCreate)};
    }
    std::string String() const override;
};

struct MonitoredItemCreateResult : Record<MonitoredItemCreateResult> {
    static constexpr std::string_view TypeName = "MonitoredItemCreateResult";
    // The outcome of this item alone, so one item can be refused while others in the same request
    // are created.
    status_code::StatusCode StatusCode;
    // The handle for everything that follows: modify, set-mode and delete requests name the item
    // by this number, together with its subscription.
    uint32_t MonitoredItemId = 0;
    double RevisedSamplingInterval = 0;  // milliseconds
    uint32_t RevisedQueueSize = 0;
    // The server's answer to the requested Filter, kept raw just like the filter itself.
    ua::ExtensionObject FilterResult;

    // Status code, id, interval and queue size take 4 + 4 + 8 + 4 = 20 bytes, and FilterResult
    // follows with its own length.
    static constexpr auto Fields() {
        return std::tuple{F(&MonitoredItemCreateResult::StatusCode), F(&MonitoredItemCreateResult::MonitoredItemId),
                          F(&MonitoredItemCreateResult::RevisedSamplingInterval),
                          F(&MonitoredItemCreateResult::RevisedQueueSize), F(&MonitoredItemCreateResult::FilterResult)};
    }
    // Shows the status code's coloured name, unlike MonitoredItemModifyResult.
    std::string String() const override;
};

struct CreateMonitoredItemsResponse : Record<CreateMonitoredItemsResponse> {
    static constexpr std::string_view TypeName = "CreateMonitoredItemsResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<MonitoredItemCreateResult> Results;
    // Per-item diagnostics, apart from those in the response header. In OPC UA the list stays
    // empty when the client asked for none.
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&CreateMonitoredItemsResponse::ResponseHeader), F(&CreateMonitoredItemsResponse::Results),
                          F(&CreateMonitoredItemsResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// The next three records print no text of their own.
struct DeleteMonitoredItemsRequest : Record<DeleteMonitoredItemsRequest> {
    static constexpr std::string_view TypeName = "DeleteMonitoredItemsRequest";
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    // Ids from earlier create results. The response holds bare status codes without ids, so the
    // position in this list is what links a code to its item.
    opc::List<uint32_t> MonitoredItemIds;

    static constexpr auto Fields() {
        return std::tuple{F(&DeleteMonitoredItemsRequest::RequestHeader), F(&DeleteMonitoredItemsRequest::SubscriptionId),
                          F(&DeleteMonitoredItemsRequest::MonitoredItemIds)};
    }
};

struct DeleteMonitoredItemsResponse : Record<DeleteMonitoredItemsResponse> {
    static constexpr std::string_view TypeName = "DeleteMonitoredItemsResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<status_code::StatusCode> Results;  // one per item
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&DeleteMonitoredItemsResponse::ResponseHeader), F(&DeleteMonitoredItemsResponse::Results),
                          F(&DeleteMonitoredItemsResponse::DiagnosticInfos)};
    }
};

// The same layout as DeleteMonitoredItemsResponse, a type of its own.
struct SetMonitoringModeResponse : Record<SetMonitoringModeResponse> {
    static constexpr std::string_view TypeName = "SetMonitoringModeResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<status_code::StatusCode> Results;  // one per item
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&SetMonitoringModeResponse::ResponseHeader), F(&SetMonitoringModeResponse::Results),
                          F(&SetMonitoringModeResponse::DiagnosticInfos)};
    }
};

// Changes an existing item, found by its id. There is no node and no monitoring mode here: another
// node needs a new item, and the mode goes through SetMonitoringModeRequest.
struct MonitoredItemModifyRequest : Record<MonitoredItemModifyRequest> {
    static constexpr std::string_view TypeName = "MonitoredItemModifyRequest";
    uint32_t MonitoredItemId = 0;
    // The full set, with no way to mark a value as unchanged: a sender that leaves QueueSize at
    // its default sends 0, not "keep the old size". Every setting, ClientHandle and Filter
    // included, has to be filled in again.
    MonitoringParameters RequestedParameters;

    static constexpr auto Fields() {
        return std::tuple{F(&MonitoredItemModifyRequest::MonitoredItemId),
                          F(&MonitoredItemModifyRequest::RequestedParameters)};
    }
    std::string String() const override;
};

struct ModifyMonitoredItemsRequest : Record<ModifyMonitoredItemsRequest> {
    static constexpr std::string_view TypeName = "ModifyMonitoredItemsRequest";
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    uint32_t TimestampsToReturn = 0;  // the number as sent, as in CreateMonitoredItemsRequest
    opc::List<MonitoredItemModifyRequest> ItemsToModify;

    static constexpr auto Fields() {
        return std::tuple{F(&ModifyMonitoredItemsRequest::RequestHeader), F(&ModifyMonitoredItemsRequest::SubscriptionId),
                          F(&ModifyMonitoredItemsRequest::TimestampsToReturn),
                          F(&ModifyMonitoredItemsRequest::ItemsToModify)};
    }
    std::string String() const override;
};

// Unlike the create result it has no item id, since the client already sent it; the position in
// Results tells which item is meant.
struct MonitoredItemModifyResult : Record<MonitoredItemModifyResult> {
    static constexpr std::string_view TypeName = "MonitoredItemModifyResult";
    status_code::StatusCode StatusCode;
    double RevisedSamplingInterval = 0;  // milliseconds
    uint32_t RevisedQueueSize = 0;
    ua::ExtensionObject FilterResult;

    // One id shorter than the create result: 4 + 8 + 4 = 16 bytes before FilterResult.
    static constexpr auto Fields() {
        return std::tuple{F(&MonitoredItemModifyResult::StatusCode), F(&MonitoredItemModifyResult::RevisedSamplingInterval),
                          F(&MonitoredItemModifyResult::RevisedQueueSize), F(&MonitoredItemModifyResult::FilterResult)};
    }
    // Shows the status code's reason text.
    std::string String() const override;
};

// No text of its own.
struct ModifyMonitoredItemsResponse : Record<ModifyMonitoredItemsResponse> {
    static constexpr std::string_view TypeName = "ModifyMonitoredItemsResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<MonitoredItemModifyResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&ModifyMonitoredItemsResponse::ResponseHeader), F(&ModifyMonitoredItemsResponse::Results),
                          F(&ModifyMonitoredItemsResponse::DiagnosticInfos)};
    }
};

// One mode applies to the whole id list, so putting some items into one mode and others into
// another takes two requests.
struct SetMonitoringModeRequest : Record<SetMonitoringModeRequest> {
    static constexpr std::string_view TypeName = "SetMonitoringModeRequest";
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    monitoring_mode::MonitoringMode MonitoringMode{};
    opc::List<uint32_t> MonitoredItemIds;

    static constexpr auto Fields() {
        return std::tuple{F(&SetMonitoringModeRequest::RequestHeader), F(&SetMonitoringModeRequest::SubscriptionId),
                          F(&SetMonitoringModeRequest::MonitoringMode), F(&SetMonitoringModeRequest::MonitoredItemIds)};
    }
    std::string String() const override;
};

// The filter body of a data-change item: always 16 bytes. The services decode it from
// the item's Filter body directly; a longer body reads its first 16 bytes and the rest
// is left alone.
struct DataChangeFilter : Record<DataChangeFilter> {
    static constexpr std::string_view TypeName = "DataChangeFilter";
    data_change_trigger::DataChangeTrigger Trigger{};
    // A plain UInt32 on the wire; printed by its deadband_type name.
    uint32_t DeadbandType = 0;
    // How it is read depends on DeadbandType. As an absolute deadband of 0.5, a move from 10.0 to
    // 10.4 is not reported, while one to 10.6 is; as a percent deadband it is a share of the
    // item's value range.
    double DeadbandValue = 0;

    // Trigger sits at byte 0, DeadbandType at 4 and DeadbandValue at 8, which gives 4 + 4 + 8 =
    // 16. An added field would change that fixed size, on which the services' direct decoding
    // relies.
    static constexpr auto Fields() {
        return std::tuple{F(&DataChangeFilter::Trigger), F(&DataChangeFilter::DeadbandType),
                          F(&DataChangeFilter::DeadbandValue)};
    }
    std::string String() const override;
};

// The event filter records carry no text of their own.
struct SimpleAttributeOperand : Record<SimpleAttributeOperand> {
    static constexpr std::string_view TypeName = "SimpleAttributeOperand";
    // The event type at which BrowsePath starts.
    ua::NodeId TypeDefinitionId;
    // One name per step down from the type, so the order of the names is the path itself.
    opc::List<ua::QualifiedName> BrowsePath;
    // A plain integer id here, unlike the AttributeId enumeration of ReadValueId.
    uint32_t AttributeId = 0;
    opc::String IndexRange;

    static constexpr auto Fields() {
        return std::tuple{F(&SimpleAttributeOperand::TypeDefinitionId), F(&SimpleAttributeOperand::BrowsePath),
                          F(&SimpleAttributeOperand::AttributeId), F(&SimpleAttributeOperand::IndexRange)};
    }
};

// One operator with its operands. How many operands are right depends on the operator, and the
// record does not check it.
struct ContentFilterElement : Record<ContentFilterElement> {
    static constexpr std::string_view TypeName = "ContentFilterElement";
    filter_operator::FilterOperator FilterOperator{};
    // Raw: nothing in the server looks into the operand bodies.
    opc::List<ua::ExtensionObject> FilterOperands;

    static constexpr auto Fields() {
        return std::tuple{F(&ContentFilterElement::FilterOperator), F(&ContentFilterElement::FilterOperands)};
    }
};

struct ContentFilter : Record<ContentFilter> {
    static constexpr std::string_view TypeName = "ContentFilter";
    // A flat list that stands for a tree: in OPC UA an operand can point to another element by its
    // index. For "A and B", element 0 holds the And and its operands point to elements 1 and 2, so
    // reordering or dropping elements would change the meaning.
    opc::List<ContentFilterElement> Elements;

    static constexpr auto Fields() { return std::tuple{F(&ContentFilter::Elements)}; }
};

// Written in place (not as an extension object) inside the history event details.
struct EventFilter : Record<EventFilter> {
    static constexpr std::string_view TypeName = "EventFilter";
    // The order matters beyond this record: in UpdateEventDetails the values of each event line up
    // with these clauses, the third clause describing EventFields[2].
    opc::List<SimpleAttributeOperand> SelectClauses;
    ContentFilter WhereClause;

    // WhereClause adds no header of its own, so its element list follows straight after
    // SelectClauses. With both lists empty the filter still takes 4 + 4 = 8 bytes, the two list
    // lengths.
    static constexpr auto Fields() { return std::tuple{F(&EventFilter::SelectClauses), F(&EventFilter::WhereClause)}; }
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<MonitoringParameters>;
// A new record needs a line here and its partner in monitored_items.cpp. This one only declares
// the instantiation and keeps including files from making their own; the partner supplies the
// code.
extern template class Record<MonitoredItemCreateRequest>;
extern template class Record<CreateMonitoredItemsRequest>;
extern template class Record<MonitoredItemCreateResult>;
extern template class Record<CreateMonitoredItemsResponse>;
extern template class Record<DeleteMonitoredItemsRequest>;
extern template class Record<DeleteMonitoredItemsResponse>;
extern template class Record<SetMonitoringModeResponse>;
extern template class Record<MonitoredItemModifyRequest>;
extern template class Record<ModifyMonitoredItemsRequest>;
extern template class Record<MonitoredItemModifyResult>;
extern template class Record<ModifyMonitoredItemsResponse>;
extern template class Record<SetMonitoringModeRequest>;
extern template class Record<DataChangeFilter>;
extern template class Record<SimpleAttributeOperand>;
extern template class Record<ContentFilterElement>;
extern template class Record<ContentFilter>;
extern template class Record<EventFilter>;

}  // namespace velmora::tns
