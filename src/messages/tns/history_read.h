#pragma once
// HistoryRead: the request and the response, the per-node records, the read details that
// travel inside the request and the history data that travels inside each result.
//
// The details record of a request stays a raw extension object here; the History Read
// service makes the matching details record from the body's type id and decodes it
// itself, so an unknown or broken body never fails the request's own decoding.
#include <string>

#include "messages/tns/headers.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

// One node whose history is read.
struct HistoryReadValueId : Record<HistoryReadValueId> {
    static constexpr std::string_view TypeName = "HistoryReadValueId";
    ua::NodeId NodeId;
    opc::String IndexRange;
    ua::QualifiedName DataEncoding;
    opc::ByteString ContinuationPoint;  // from an earlier result that had more to give

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryReadValueId::NodeId), F(&HistoryReadValueId::IndexRange),
                          F(&HistoryReadValueId::DataEncoding), F(&HistoryReadValueId::ContinuationPoint)};
    }
    std::string String() const override;
};

struct HistoryReadRequest : Record<HistoryReadRequest> {
    static constexpr std::string_view TypeName = "HistoryReadRequest";
    tns::RequestHeader RequestHeader;
    ua::ExtensionObject HistoryReadDetails;  // raw; the body is one of the read details below
    // The standard's TimestampsToReturn code, kept as a number: the service refuses values
    // it does not know, the codec passes every value through.
    uint32_t TimestampsToReturn = 0;
    bool ReleaseContinuationPoints = false;
    opc::List<HistoryReadValueId> NodesToRead;

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryReadRequest::RequestHeader), F(&HistoryReadRequest::HistoryReadDetails),
                          F(&HistoryReadRequest::TimestampsToReturn),
                          F(&HistoryReadRequest::ReleaseContinuationPoints), F(&HistoryReadRequest::NodesToRead)};
    }
    std::string String() const override;
};

// The outcome for one node.
struct HistoryReadResult : Record<HistoryReadResult> {
    static constexpr std::string_view TypeName = "HistoryReadResult";
    status_code::StatusCode StatusCode;
    opc::ByteString ContinuationPoint;
    ua::ExtensionObject HistoryData;  // raw; the history back ends put a HistoryData here

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryReadResult::StatusCode), F(&HistoryReadResult::ContinuationPoint),
                          F(&HistoryReadResult::HistoryData)};
    }
    // The status prints as its coloured name.
    std::string String() const override;
};

struct HistoryReadResponse : Record<HistoryReadResponse> {
    static constexpr std::string_view TypeName = "HistoryReadResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<HistoryReadResult> Results;  // one per node, in request order
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&HistoryReadResponse::ResponseHeader), F(&HistoryReadResponse::Results),
                          F(&HistoryReadResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// The read details have no debug text of their own: in the log they appear only as the
// raw body of the request's extension object.

struct ReadEventDetails : Record<ReadEventDetails> {
    static constexpr std::string_view TypeName = "ReadEventDetails";
    uint32_t NumValuesPerNode = 0;
    opc::DateTime StartTime;
    opc::DateTime EndTime;
    EventFilter Filter;  // written in place, not as an extension object

    static constexpr auto Fields() {
        return std::tuple{F(&ReadEventDetails::NumValuesPerNode), F(&ReadEventDetails::StartTime),
                          F(&ReadEventDetails::EndTime), F(&ReadEventDetails::Filter)};
    }
};

// Fixed width: always 22 bytes.
struct ReadRawModifiedDetails : Record<ReadRawModifiedDetails> {
    static constexpr std::string_view TypeName = "ReadRawModifiedDetails";
    bool IsReadModified = false;
    opc::DateTime StartTime;
    opc::DateTime EndTime;
    uint32_t NumValuesPerNode = 0;
    bool ReturnBounds = false;

    static constexpr auto Fields() {
        return std::tuple{F(&ReadRawModifiedDetails::IsReadModified), F(&ReadRawModifiedDetails::StartTime),
                          F(&ReadRawModifiedDetails::EndTime), F(&ReadRawModifiedDetails::NumValuesPerNode),
                          F(&ReadRawModifiedDetails::ReturnBounds)};
    }
};

// Fixed width: always 5 bytes.
struct AggregateConfiguration : Record<AggregateConfiguration> {
    static constexpr std::string_view TypeName = "AggregateConfiguration";
    bool UseServerCapabilitiesDefaults = false;
    bool TreatUncertainAsBad = false;
    uint8_t PercentDataBad = 0;
    uint8_t PercentDataGood = 0;
    bool UseSlopedExtrapolation = false;

    static constexpr auto Fields() {
        return std::tuple{F(&AggregateConfiguration::UseServerCapabilitiesDefaults),
                          F(&AggregateConfiguration::TreatUncertainAsBad), F(&AggregateConfiguration::PercentDataBad),
                          F(&AggregateConfiguration::PercentDataGood),
                          F(&AggregateConfiguration::UseSlopedExtrapolation)};
    }
};

struct ReadProcessedDetails : Record<ReadProcessedDetails> {
    static constexpr std::string_view TypeName = "ReadProcessedDetails";
    opc::DateTime StartTime;
    opc::DateTime EndTime;
    double ProcessingInterval = 0;  // milliseconds
    opc::List<ua::NodeId> AggregateType;
    tns::AggregateConfiguration AggregateConfiguration;  // in place

    static constexpr auto Fields() {
        return std::tuple{F(&ReadProcessedDetails::StartTime), F(&ReadProcessedDetails::EndTime),
                          F(&ReadProcessedDetails::ProcessingInterval), F(&ReadProcessedDetails::AggregateType),
                          F(&ReadProcessedDetails::AggregateConfiguration)};
    }
};

struct ReadAtTimeDetails : Record<ReadAtTimeDetails> {
    static constexpr std::string_view TypeName = "ReadAtTimeDetails";
    opc::List<opc::DateTime> ReqTimes;
    bool UseSimpleBounds = false;

    static constexpr auto Fields() {
        return std::tuple{F(&ReadAtTimeDetails::ReqTimes), F(&ReadAtTimeDetails::UseSimpleBounds)};
    }
};

struct ReadAnnotationDataDetails : Record<ReadAnnotationDataDetails> {
    static constexpr std::string_view TypeName = "ReadAnnotationDataDetails";
    opc::List<opc::DateTime> ReqTimes;

    static constexpr auto Fields() { return std::tuple{F(&ReadAnnotationDataDetails::ReqTimes)}; }
};

// The values of one node, sent as the body of a result's extension object; never made
// from an encoding id, the history back ends build it directly.
struct HistoryData : Record<HistoryData> {
    static constexpr std::string_view TypeName = "HistoryData";
    opc::List<ua::DataValue> DataValues;

    static constexpr auto Fields() { return std::tuple{F(&HistoryData::DataValues)}; }
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<HistoryReadValueId>;
extern template class Record<HistoryReadRequest>;
extern template class Record<HistoryReadResult>;
extern template class Record<HistoryReadResponse>;
extern template class Record<ReadEventDetails>;
extern template class Record<ReadRawModifiedDetails>;
extern template class Record<AggregateConfiguration>;
extern template class Record<ReadProcessedDetails>;
extern template class Record<ReadAtTimeDetails>;
extern template class Record<ReadAnnotationDataDetails>;
extern template class Record<HistoryData>;

}  // namespace velmora::tns
