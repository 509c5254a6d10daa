#pragma once
// HistoryUpdate: the request and the response, the result of one details entry, and the
// update and delete details that travel inside the request.
//
// The request's details entries stay raw extension objects: a body that is not a valid
// details record must not fail the whole request, only that entry's result, so the
// History Update service decodes each body itself.
#include <string>

#include "messages/enums/perform_update_type.h"
#include "messages/tns/headers.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"
#include "types/ua/variant.h"

namespace velmora::tns {

// No debug text: the message log prints no body for these two messages.
struct HistoryUpdateRequest : Record<HistoryUpdateRequest> {
    static constexpr std::string_view TypeName = "HistoryUpdateRequest";
    tns::RequestHeader RequestHeader;
    opc::List<ua::ExtensionObject> HistoryUpdateDetails;  // each raw; each body one details record

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryUpdateRequest::RequestHeader), F(&HistoryUpdateRequest::HistoryUpdateDetails)};
    }
};

// The outcome of one details entry.
struct HistoryUpdateResult : Record<HistoryUpdateResult> {
    static constexpr std::string_view TypeName = "HistoryUpdateResult";
    status_code::StatusCode StatusCode;
    opc::List<status_code::StatusCode> OperationResults;  // one per value or time of the entry
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryUpdateResult::StatusCode), F(&HistoryUpdateResult::OperationResults),
                          F(&HistoryUpdateResult::DiagnosticInfos)};
    }
    // The status codes print as their reason texts, not their coloured names.
    std::string String() const override;
};

struct HistoryUpdateResponse : Record<HistoryUpdateResponse> {
    static constexpr std::string_view TypeName = "HistoryUpdateResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<HistoryUpdateResult> Results;  // one per details entry, in request order
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryUpdateResponse::ResponseHeader), F(&HistoryUpdateResponse::Results),
                          F(&HistoryUpdateResponse::DiagnosticInfos)};
    }
};

// UpdateDataDetails and UpdateStructureDataDetails share their fields and wire form; only
// the type (its encoding ids, error words and the service's handling) tells them apart.
template <class R>
struct UpdateDataFields : Record<R> {
    ua::NodeId NodeId;
    perform_update_type::PerformUpdateType PerformInsertReplace{};
    opc::List<ua::DataValue> UpdateValues;

    static constexpr auto Fields() {
        return std::tuple{F(&R::NodeId), F(&R::PerformInsertReplace), F(&R::UpdateValues)};
    }
};

struct UpdateDataDetails : UpdateDataFields<UpdateDataDetails> {
    static constexpr std::string_view TypeName = "UpdateDataDetails";
};

struct UpdateStructureDataDetails : UpdateDataFields<UpdateStructureDataDetails> {
    static constexpr std::string_view TypeName = "UpdateStructureDataDetails";
};

// The fields of one event.
struct HistoryEventFieldList : Record<HistoryEventFieldList> {
    static constexpr std::string_view TypeName = "HistoryEventFieldList";
    opc::List<ua::Variant> EventFields;

    static constexpr auto Fields() { return std::tuple{F(&HistoryEventFieldList::EventFields)}; }
};

struct UpdateEventDetails : Record<UpdateEventDetails> {
    static constexpr std::string_view TypeName = "UpdateEventDetails";
    ua::NodeId NodeId;
    perform_update_type::PerformUpdateType PerformInsertReplace{};
    EventFilter Filter;  // written in place, not as an extension object
    opc::List<HistoryEventFieldList> EventData;

    static constexpr auto Fields() {
        return std::tuple{F(&UpdateEventDetails::NodeId), F(&UpdateEventDetails::PerformInsertReplace),
                          F(&UpdateEventDetails::Filter), F(&UpdateEventDetails::EventData)};
    }
};

// Always 17 bytes more than its node id.
struct DeleteRawModifiedDetails : Record<DeleteRawModifiedDetails> {
    static constexpr std::string_view TypeName = "DeleteRawModifiedDetails";
    ua::NodeId NodeId;
    bool IsDeleteModified = false;
    opc::DateTime StartTime;
    opc::DateTime EndTime;

    static constexpr auto Fields() {
        return std::tuple{F(&DeleteRawModifiedDetails::NodeId), F(&DeleteRawModifiedDetails::IsDeleteModified),
                          F(&DeleteRawModifiedDetails::StartTime), F(&DeleteRawModifiedDetails::EndTime)};
    }
};

struct DeleteAtTimeDetails : Record<DeleteAtTimeDetails> {
    static constexpr std::string_view TypeName = "DeleteAtTimeDetails";
    ua::NodeId NodeId;
    opc::List<opc::DateTime> ReqTimes;

    static constexpr auto Fields() { return std::tuple{F(&DeleteAtTimeDetails::NodeId), F(&DeleteAtTimeDetails::ReqTimes)}; }
};

struct DeleteEventDetails : Record<DeleteEventDetails> {
    static constexpr std::string_view TypeName = "DeleteEventDetails";
    ua::NodeId NodeId;
    opc::List<opc::ByteString> EventIds;

    static constexpr auto Fields() { return std::tuple{F(&DeleteEventDetails::NodeId), F(&DeleteEventDetails::EventIds)}; }
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<HistoryUpdateRequest>;
extern template class Record<HistoryUpdateResult>;
extern template class Record<HistoryUpdateResponse>;
extern template class Record<UpdateDataDetails>;
extern template class Record<UpdateStructureDataDetails>;
extern template class Record<HistoryEventFieldList>;
extern template class Record<UpdateEventDetails>;
extern template class Record<DeleteRawModifiedDetails>;
extern template class Record<DeleteAtTimeDetails>;
extern template class Record<DeleteEventDetails>;

}  // namespace velmora::tns
