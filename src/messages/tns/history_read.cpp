/*
 * Builds the log text of the HistoryRead records and compiles their codecs. A message's String()
 * joins its header, its own values and its lists, taking nested text from the members' own
 * String() and from ListText, so one call on a message covers the records inside it.
 */
#include "messages/tns/history_read.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

// ContinuationPoint goes through the same opc::Text as in HistoryReadResult, so a point handed out
// by a result can be matched in the log with the request that returns it.
std::string HistoryReadValueId::String() const {
    return "HRVI{" + NodeId.String() + " " + opc::Text(IndexRange) + " " + DataEncoding.String() + " " +
           opc::Text(ContinuationPoint) + "}";
}

std::string HistoryReadRequest::String() const {
    return "HisReaReq " + RequestHeader.String() + " " + HistoryReadDetails.String() + " " +
           std::to_string(TimestampsToReturn) + " " + opc::Text(ReleaseContinuationPoints) + " " +
           ListText(NodesToRead);
}

std::string HistoryReadResult::String() const {
    return "HRR{" + StatusCode.String() + " " + opc::Text(ContinuationPoint) + " " + HistoryData.String() + "}";
}

std::string HistoryReadResponse::String() const {
    return "HisReaRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string HistoryData::String() const { return "HD{" + ListText(DataValues) + "}"; }

template class Record<HistoryReadValueId>;
template class Record<HistoryReadRequest>;
template class Record<HistoryReadResult>;
template class Record<HistoryReadResponse>;
template class Record<ReadEventDetails>;
template class Record<ReadRawModifiedDetails>;
template class Record<AggregateConfiguration>;
template class Record<ReadProcessedDetails>;
template class Record<ReadAtTimeDetails>;
template class Record<ReadAnnotationDataDetails>;
template class Record<HistoryData>;

}  // namespace velmora::tns
