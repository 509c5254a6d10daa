/*
 * Answers each history read and update with BadHistoryOperationUnsupported, whatever the details
 * ask for. The reads hand their request to hd::ResultPerNode, because a read is answered node by
 * node; the updates need only a single status. No state is kept and no store is reached, so the
 * calls need no lock and no order among them.
 */
#include "history/hd/history_database_default.h"

#include "history/hd/results.h"
#include "types/status_code/status_codes.h"

namespace velmora::history_database_default {

namespace sc = status_code;

// The parameters stay unnamed because the answer depends on none of them, not even on whether the
// time span is a valid one.
tns::HistoryUpdateResult HistoryDatabase::DeleteRawModified(std::stop_token, const ui::ApplicationRef&,
                                                            const tns::HistoryUpdateRequest&,
                                                            const tns::DeleteRawModifiedDetails&) {
    return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
}

tns::HistoryReadResponse HistoryDatabase::ReadAnnotationData(std::stop_token, const ui::ApplicationRef&,
                                                             const tns::HistoryReadRequest& req,
                                                             const tns::ReadAnnotationDataDetails&) {
    // The request is passed on for its node list: three nodes to read means three results, each
    // with this status.
    return hd::ResultPerNode(req, sc::BadHistoryOperationUnsupported);
}

tns::HistoryReadResponse HistoryDatabase::ReadAtTime(std::stop_token, const ui::ApplicationRef&,
                                                     const tns::HistoryReadRequest& req, const tns::ReadAtTimeDetails&) {
    return hd::ResultPerNode(req, sc::BadHistoryOperationUnsupported);
}

tns::HistoryReadResponse HistoryDatabase::ReadEvent(std::stop_token, const ui::ApplicationRef&,
                                                    const tns::HistoryReadRequest& req, const tns::ReadEventDetails&) {
    return hd::ResultPerNode(req, sc::BadHistoryOperationUnsupported);
}

tns::HistoryReadResponse HistoryDatabase::ReadProcessed(std::stop_token, const ui::ApplicationRef&,
                                                        const tns::HistoryReadRequest& req,
                                                        const tns::ReadProcessedDetails&) {
    return hd::ResultPerNode(req, sc::BadHistoryOperationUnsupported);
}

tns::HistoryReadResponse HistoryDatabase::ReadRawModified(std::stop_token, const ui::ApplicationRef&,
                                                          const tns::HistoryReadRequest& req,
                                                          const tns::ReadRawModifiedDetails&) {
    return hd::ResultPerNode(req, sc::BadHistoryOperationUnsupported);
}

tns::HistoryUpdateResult HistoryDatabase::UpdateData(std::stop_token, const ui::ApplicationRef&,
                                                     const tns::HistoryUpdateRequest&, const tns::UpdateDataDetails&) {
    // One status stands for the whole list of values; there are no operation results for the
    // single values.
    return hd::UpdateResult(sc::BadHistoryOperationUnsupported);
}

}  // namespace velmora::history_database_default
