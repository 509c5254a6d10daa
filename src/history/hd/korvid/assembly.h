#pragma once
// The time-series back end as a server assembly makes it from its record
// "history_database_korvid": the same servers, bases, caches, workers, reads and deletes
// as the project's (korvid.h), with the work the project's build does before a run done
// in Init instead. Init builds the series tree with the project's one builder (MakeTree,
// nodes.h) and the series hooks as they are, each series named by AssemblySeriesName,
// and starts one worker per base; Open only connects the servers and opens their bases.
// Its workers write no DEBUG lines.
#include <memory>
#include <stop_token>

#include "history/hd/korvid/korvid.h"

namespace velmora::hd::korvid {

class AssemblyForm final : public HistoryDatabase {
public:
    AssemblyForm() : AssemblyForm(Options{}) {}
    // `options` as for the project's form; its DEBUG logger is not written to.
    explicit AssemblyForm(Options options);

    // Joins the workers of a run before, makes the series tree in `app` once per
    // application (a server run again initialises the same application, whose nodes
    // exist already) and fills NodeSeries from it, then starts one worker per base with
    // `ctx`.
    [[nodiscard]] velmora::Error Init(std::stop_token ctx, const ui::ApplicationRef& app) override;
    // Connects each server and opens its bases, in order; starts no worker.
    [[nodiscard]] velmora::Error Open(std::stop_token ctx) override;

private:
    // The application whose nodes Init made; Init runs only on the thread that runs the
    // server.
    std::weak_ptr<ui::Application> madeFor_;
};

}  // namespace velmora::hd::korvid
