/*
 * Prints a HistoryUpdate result for the log and compiles the codecs of the HistoryUpdate records.
 */
#include "messages/tns/history_update.h"

#include "messages/tns/text.h"

namespace velmora::tns {

std::string HistoryUpdateResult::String() const {
    // Handed to ListText as the printer of one element, so the operation results show reason texts
    // like the entry's own status.
    auto reason = [](const status_code::StatusCode& s) { return s.Reason(); };
    return "HUR{" + StatusCode.Reason() + " " + ListText(OperationResults, reason) + " " + ListText(DiagnosticInfos) +
           "}";
}

template class Record<HistoryUpdateRequest>;
template class Record<HistoryUpdateResult>;
template class Record<HistoryUpdateResponse>;
// Instantiated by its final type, since UpdateDataFields passes R on to Record.
template class Record<UpdateDataDetails>;
template class Record<UpdateStructureDataDetails>;
template class Record<HistoryEventFieldList>;
template class Record<UpdateEventDetails>;
template class Record<DeleteRawModifiedDetails>;
template class Record<DeleteAtTimeDetails>;
template class Record<DeleteEventDetails>;

}  // namespace velmora::tns
