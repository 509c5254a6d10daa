/*
 * Prints the request and response headers and fills the header of a reply. NewResponseHeader makes
 * a default header and hands it to SetNewResponseHeader, so both ways of building one share the
 * same assignments.
 */
#include "messages/tns/headers.h"

#include "messages/tns/text.h"

namespace velmora::tns {

std::string RequestHeader::String() const {
    ua::DiagnosticInfo mask;
    // Only the low byte fits the mask, so 0x0103 prints as 0x03 would. The DiagnosticInfo is there
    // just for its mask text.
    mask.EncodingMask = static_cast<uint8_t>(ReturnDiagnostics & 0xFF);
    return "{" + Timestamp.RFC3339() + " " + std::to_string(RequestHandle) + " " + mask.EncodingMaskString() + " " +
           opc::Text(AuditEntryId) + " " + std::to_string(TimeoutHint) + " " + AdditionalHeader.String() + "}";
}

std::string ResponseHeader::String() const {
    std::string s = "{" + Timestamp.RFC3339() + " " + std::to_string(RequestHandle);
    // A plain success keeps the short form "{time handle}"; any one of these conditions prints all
    // four parts.
    bool detail = ServiceResult.Code != 0 || ServiceDiagnostics.EncodingMask != 0 ||
                  (StringTable && !StringTable->empty()) ||
                  AdditionalHeader.Encoding != extension_object_encoding::Empty;
    if (detail) {
        s += " " + ServiceResult.String() + " " + ServiceDiagnostics.String() + " " + ListText(StringTable) + " " +
             AdditionalHeader.String();
    }
    return s + "}";
}

ResponseHeader NewResponseHeader(const RequestHeader& req, status_code::StatusCode sc) {
    ResponseHeader h;
    SetNewResponseHeader(h, req, sc);
    return h;
}

void SetNewResponseHeader(ResponseHeader& fresh, const RequestHeader& req, status_code::StatusCode sc) {
    // ServiceDiagnostics and StringTable are not written, so a reused header would keep its old
    // ones.
    fresh.Timestamp = opc::DateTime::Now();
    fresh.RequestHandle = req.RequestHandle;
    fresh.ServiceResult = sc;
    fresh.AdditionalHeader = ua::NewExtensionObjectEmpty();
}

template class Record<RequestHeader>;
template class Record<ResponseHeader>;
template class Record<ServiceFault>;

}  // namespace velmora::tns
