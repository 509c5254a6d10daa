#pragma once
// The history database the project installs: it hands each node to the back end mapped
// for it, or else to the default. Reads are split into one-node requests, so every back
// end sees one node at a time and the merged results line up with the request's nodes.
// Map and Default are set when the project is built and only read afterwards, so the
// switcher takes no lock.
#include <memory>
#include <string>
#include <unordered_map>

#include "history/ui/history_database.h"

namespace velmora::hd::switcher {

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    // Node id (text form) -> its back end.
    std::unordered_map<std::string, std::shared_ptr<ui::HistoryDatabase>> Map;
    // The back end of every node without an entry in Map.
    std::shared_ptr<ui::HistoryDatabase> Default;

    // The mapped back end of the node when it has a non-empty one, otherwise Default.
    std::shared_ptr<ui::HistoryDatabase> For(const std::string& nodeId) const;

    // Default first, then every mapped back end; every one is closed, the failures
    // joined, Default's first.
    [[nodiscard]] velmora::Error Close() override;
    // Default first, then the mapped back ends; the first error returns at once.
    [[nodiscard]] velmora::Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override;
    [[nodiscard]] velmora::Error Open(std::stop_token ctx) override;

    tns::HistoryUpdateResult DeleteRawModified(std::stop_token ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;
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

}  // namespace velmora::hd::switcher
