#pragma once
// Read and Write: the requests, the responses and the per-node records ReadValueId and
// WriteValue.
#include <string>

#include "messages/enums/attribute_id.h"
#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

// One attribute of one node to read.
struct ReadValueId : Record<ReadValueId> {
    static constexpr std::string_view TypeName = "ReadValueId";
    ua::NodeId NodeId;
    attribute_id::AttributeId AttributeId{};
    opc::String IndexRange;
    ua::QualifiedName DataEncoding;

    static constexpr auto Fields() {
        return std::tuple{F(&ReadValueId::NodeId), F(&ReadValueId::AttributeId), F(&ReadValueId::IndexRange),
                          F(&ReadValueId::DataEncoding)};
    }
    // The range and the encoding are printed only when one of them says something, so a
    // plain read stays short in the log.
    std::string String() const override;
};

struct ReadRequest : Record<ReadRequest> {
    static constexpr std::string_view TypeName = "ReadRequest";
    tns::RequestHeader RequestHeader;
    double MaxAge = 0;  // milliseconds
    // The standard's TimestampsToReturn code (0 source, 1 server, 2 both, 3 neither), kept
    // as a number: the Read service interprets it.
    uint32_t TimestampsToReturn = 0;
    opc::List<ReadValueId> NodesToRead;

    static constexpr auto Fields() {
        return std::tuple{F(&ReadRequest::RequestHeader), F(&ReadRequest::MaxAge), F(&ReadRequest::TimestampsToReturn),
                          F(&ReadRequest::NodesToRead)};
    }
    std::string String() const override;
};

struct ReadResponse : Record<ReadResponse> {
    static constexpr std::string_view TypeName = "ReadResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<ua::DataValue> Results;  // one per ReadValueId, in request order
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&ReadResponse::ResponseHeader), F(&ReadResponse::Results), F(&ReadResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// One value to write into one attribute of one node.
struct WriteValue : Record<WriteValue> {
    static constexpr std::string_view TypeName = "WriteValue";
    ua::NodeId NodeId;
    // A plain number here, unlike ReadValueId's: the same four bytes on the wire, but it
    // prints in decimal.
    uint32_t AttributeId = 0;
    opc::String IndexRange;
    ua::DataValue Value;

    static constexpr auto Fields() {
        return std::tuple{F(&WriteValue::NodeId), F(&WriteValue::AttributeId), F(&WriteValue::IndexRange),
                          F(&WriteValue::Value)};
    }
    std::string String() const override;
};

struct WriteRequest : Record<WriteRequest> {
    static constexpr std::string_view TypeName = "WriteRequest";
    tns::RequestHeader RequestHeader;
    opc::List<WriteValue> NodesToWrite;

    static constexpr auto Fields() { return std::tuple{F(&WriteRequest::RequestHeader), F(&WriteRequest::NodesToWrite)}; }
    std::string String() const override;
};

struct WriteResponse : Record<WriteResponse> {
    static constexpr std::string_view TypeName = "WriteResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<status_code::StatusCode> Results;  // one per WriteValue, in request order
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&WriteResponse::ResponseHeader), F(&WriteResponse::Results), F(&WriteResponse::DiagnosticInfos)};
    }
    // The results print as their coloured names, run together.
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<ReadValueId>;
extern template class Record<ReadRequest>;
extern template class Record<ReadResponse>;
extern template class Record<WriteValue>;
extern template class Record<WriteRequest>;
extern template class Record<WriteResponse>;

}  // namespace velmora::tns
