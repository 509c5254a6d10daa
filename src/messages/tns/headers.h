#pragma once
// The headers that start every request and response body, and the fault reply.
#include <string>

#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

struct RequestHeader : Record<RequestHeader> {
    static constexpr std::string_view TypeName = "RequestHeader";
    ua::NodeId AuthenticationToken;
    opc::DateTime Timestamp;
    uint32_t RequestHandle = 0;
    uint32_t ReturnDiagnostics = 0;
    opc::String AuditEntryId;
    uint32_t TimeoutHint = 0;
    ua::ExtensionObject AdditionalHeader;

    static constexpr auto Fields() {
        return std::tuple{F(&RequestHeader::AuthenticationToken), F(&RequestHeader::Timestamp),
                          F(&RequestHeader::RequestHandle),       F(&RequestHeader::ReturnDiagnostics),
                          F(&RequestHeader::AuditEntryId),        F(&RequestHeader::TimeoutHint),
                          F(&RequestHeader::AdditionalHeader)};
    }
    // The authentication token is a session credential and never printed.
    std::string String() const override;
};

struct ResponseHeader : Record<ResponseHeader> {
    static constexpr std::string_view TypeName = "ResponseHeader";
    opc::DateTime Timestamp;
    uint32_t RequestHandle = 0;
    status_code::StatusCode ServiceResult;
    ua::DiagnosticInfo ServiceDiagnostics;
    opc::List<opc::String> StringTable;
    ua::ExtensionObject AdditionalHeader;

    static constexpr auto Fields() {
        return std::tuple{F(&ResponseHeader::Timestamp),          F(&ResponseHeader::RequestHandle),
                          F(&ResponseHeader::ServiceResult),      F(&ResponseHeader::ServiceDiagnostics),
                          F(&ResponseHeader::StringTable),        F(&ResponseHeader::AdditionalHeader)};
    }
    std::string String() const override;
};

struct ServiceFault : Record<ServiceFault> {
    static constexpr std::string_view TypeName = "ServiceFault";
    tns::ResponseHeader ResponseHeader;

    static constexpr auto Fields() { return std::tuple{F(&ServiceFault::ResponseHeader)}; }
    std::string String() const override { return "ServiceFault " + ResponseHeader.String(); }
};

// The header of every reply: the current local time, the request's handle and `sc`,
// empty diagnostics, no string table and the empty additional header.
ResponseHeader NewResponseHeader(const RequestHeader& req, status_code::StatusCode sc);
// The same written into a header as it was just made (default-constructed), for a reply
// record that already holds one: no header to move in after.
void SetNewResponseHeader(ResponseHeader& fresh, const RequestHeader& req, status_code::StatusCode sc);

// Each record's codec is compiled once, in its own source file.
extern template class Record<RequestHeader>;
extern template class Record<ResponseHeader>;
extern template class Record<ServiceFault>;

}  // namespace velmora::tns
