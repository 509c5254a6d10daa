#include "messages/tns/history_update.h"

#include "messages/tns/text.h"

namespace velmora::tns {

std::string HistoryUpdateResult::String() const {
    auto reason = [](const status_code::StatusCode& s) { return s.Reason(); };
    return "HUR{" + StatusCode.Reason() + " " + ListText(OperationResults, reason) + " " + ListText(DiagnosticInfos) +
           "}";
}

}  // namespace velmora::tns
