/*
 * Builds the log text of the Read and Write records and compiles their codecs. The requests and
 * responses print a tag, then the header, then their other fields in wire order.
 */
#include "messages/tns/read_write.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

std::string ReadValueId::String() const {
    std::string s = "RVI{" + NodeId.String() + " " + attribute_id::String(AttributeId);
    // A null range and an empty one count alike as unset. The null test has to come first, since
    // the second test dereferences the range. A nonzero namespace index alone is enough to show
    // the encoding.
    bool detail = (IndexRange && !IndexRange->empty()) || DataEncoding.NamespaceIndex != 0 ||
                  (DataEncoding.Name && !DataEncoding.Name->empty());
    // One set part prints both, so the range keeps its place before the encoding.
    if (detail) {
        s += ' ';
        s += opc::Text(IndexRange);
        s += ' ';
        s += DataEncoding.String();
    }
    s += '}';
    return s;
}

std::string ReadRequest::String() const {
    return "ReaReq " + RequestHeader.String() + " " + opc::FormatDouble(MaxAge) + " " +
           std::to_string(TimestampsToReturn) + " " + ListText(NodesToRead);
}

std::string ReadResponse::String() const {
    return "ReaRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string WriteValue::String() const {
    return "WV{" + NodeId.String() + " " + std::to_string(AttributeId) + " " + opc::Text(IndexRange) + " " +
           Value.String() + "}";
}

std::string WriteRequest::String() const { return "WriReq " + RequestHeader.String() + " " + ListText(NodesToWrite); }

std::string WriteResponse::String() const {
    return "WriRes " + ResponseHeader.String() + " " + status_code::StatusCodesToString(Results) + " " +
           ListText(DiagnosticInfos);
}

// Each extern template line of the header needs its definition here to link.
template class Record<ReadValueId>;
template class Record<ReadRequest>;
template class Record<ReadResponse>;
template class Record<WriteValue>;
template class Record<WriteRequest>;
template class Record<WriteResponse>;

}  // namespace velmora::tns
