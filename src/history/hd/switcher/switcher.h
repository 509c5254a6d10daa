#pragma once
// The history database that hands each node to the back end mapped for it, or else to
// the default. A read calls each back end once, with all of the request's nodes it serves,
// so a back end whose server answers many nodes in one round trip fetches them together;
// a node without any back end still gets a result (Bad), so the merged results line up
// with the request's nodes whenever every back end answers one result per node.
// Map and Default are set when the server is built and only read afterwards, so the
// switcher takes no lock; the back ends must be safe for concurrent calls.
//
// Two forms share this type, told apart by three rules (Rules) and nothing else:
// - Kind::Project, installed by the project's build over the time-series back end: an
//   empty Map entry falls back to Default; Init and Open take Default first; Close closes
//   Default and every mapped back end.
// - Kind::Assembly, made by the server assembly from one record per back end: Init and
//   Open take the mapped back ends first and Default last; Close closes only the mapped
//   back ends, never Default; an empty Map entry means no back end (Default is not asked).
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "address_space/ui/history_database.h"

namespace velmora::hd::switcher {

class HistoryDatabase final : public ui::HistoryDatabase {
public:
    enum class Kind : uint8_t { Project, Assembly };

    // What sets the forms apart.
    struct Rules {
        bool EmptyEntryIsDefault = true;  // a node whose Map entry is empty goes to Default
        bool DefaultFirst = true;         // Init and Open take Default before the mapped ones
        bool ClosesDefault = true;        // Close closes Default too
    };
    static constexpr Rules RulesOf(Kind form) {
        if (form == Kind::Project) return {};
        return {.EmptyEntryIsDefault = false, .DefaultFirst = false, .ClosesDefault = false};
    }

    HistoryDatabase() = default;
    explicit HistoryDatabase(Kind form) : form_(form), rules_(RulesOf(form)) {}

    // Node id (text form) -> its back end.
    std::unordered_map<std::string, std::shared_ptr<ui::HistoryDatabase>> Map;
    // The back end of every node without an entry in Map.
    std::shared_ptr<ui::HistoryDatabase> Default;

    Kind Form() const { return form_; }

    // The back end that serves the node: its non-empty Map entry, otherwise Default (the
    // assembly's form: nothing for a node whose entry is empty). May be empty.
    std::shared_ptr<ui::HistoryDatabase> For(const std::string& nodeId) const;

    // What any of its back ends does (Default and every mapped one).
    ui::HistoryCapabilities Capabilities() const override;
    // Every back end the form closes is closed whatever the others return; the failures
    // are joined one per line, Default's first.
    [[nodiscard]] velmora::Error Close() override;
    // In the form's order; the first error returns at once, leaving the later back ends
    // untouched and the earlier ones initialised or open.
    [[nodiscard]] velmora::Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override;
    [[nodiscard]] velmora::Error Open(std::stop_token ctx) override;

    // The back end of the details' node answers with the context, request and details
    // unchanged; Bad (0x80000000) with no operation results when the node has none.
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                               const tns::HistoryUpdateRequest& req,
                                               const tns::DeleteRawModifiedDetails& details) override;
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryUpdateRequest& req,
                                        const tns::UpdateDataDetails& details) override;

    // Every read kind: one call per back end, in the order of its first node, with a copy
    // of the request holding that back end's nodes in their order, the unchanged details
    // and the request's one context; the sub-responses' Results and DiagnosticInfos merged
    // back in node order (a back end's j-th entry is its j-th node's) into lists that are
    // never null. A node without a back end gets a Bad (0x80000000) result.
    tns::HistoryReadResponse ReadAnnotationData(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                                const tns::HistoryReadRequest& req,
                                                const tns::ReadAnnotationDataDetails& details) override;
    tns::HistoryReadResponse ReadAtTime(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                        const tns::HistoryReadRequest& req,
                                        const tns::ReadAtTimeDetails& details) override;
    tns::HistoryReadResponse ReadEvent(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                       const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails& details) override;
    tns::HistoryReadResponse ReadProcessed(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                           const tns::HistoryReadRequest& req,
                                           const tns::ReadProcessedDetails& details) override;
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext& ctx, const ui::ApplicationRef& app,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& details) override;

private:
    // Calls `step` for every back end Init and Open take, in the form's order, until one
    // fails.
    template <class Step>
    velmora::Error inOrder(Step step) const;

    Kind form_ = Kind::Project;
    Rules rules_;
};

}  // namespace velmora::hd::switcher
