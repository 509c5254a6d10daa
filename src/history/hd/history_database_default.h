#pragma once
// The back end that supports nothing: the server assembly's choice for every history
// type name it does not know. Each read answers every node BadHistoryOperationUnsupported
// and each update answers that status with no operation results.
#include "address_space/ui/history_database.h"

namespace velmora::history_database_default {

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    velmora::Error Close() override { return {}; }
    tns::HistoryUpdateResult DeleteRawModified(std::stop_token ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;
    velmora::Error Init(std::stop_token, const ui::ApplicationRef&) override { return {}; }
    velmora::Error Open(std::stop_token) override { return {}; }
    tns::HistoryReadResponse ReadAnnotationData(std::stop_token ctx, const ui::ApplicationRef& app,
                                                const tns::HistoryReadRequest& req,
                                                const tns::ReadAnnotationDataDetails& details) override;
    tns::HistoryReadResponse ReadAtTime(std::stop_token ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryReadRequest& req,
                                        const tns::ReadAtTimeDetails& details) override;
    tns::HistoryReadResponse ReadEvent(std::stop_token ctx, const ui::ApplicationRef& app,
                                       const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails& details) override;
    tns::HistoryReadResponse ReadProcessed(std::stop_token ctx, const ui::ApplicationRef& app,
                                           const tns::HistoryReadRequest& req,
                                           const tns::ReadProcessedDetails& details) override;
    tns::HistoryReadResponse ReadRawModified(std::stop_token ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;
    tns::HistoryUpdateResult UpdateData(std::stop_token ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryUpdateRequest& req,
                                        const tns::UpdateDataDetails& details) override;
};

}  // namespace velmora::history_database_default
