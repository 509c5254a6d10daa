/*
 * Builds the series tree and starts the sending workers in Init, leaving Open to connect servers
 * and open bases.
 */
#include "history/hd/korvid/assembly.h"

#include <utility>

#include "address_space/ui/application.h"
#include "history/hd/korvid/nodes.h"
#include "platform/line_logger.h"

namespace velmora::hd::korvid {

namespace {

HistoryDatabase::Options WithoutDebugLines(HistoryDatabase::Options o) {
    o.Loggers.Debug = line_logger::Discard();
    return o;
}

}  // namespace

AssemblyForm::AssemblyForm(Options options) : HistoryDatabase(WithoutDebugLines(std::move(options))) {}

Error AssemblyForm::Init(std::stop_token ctx, const ui::ApplicationRef& app) {
    // Comes first, or a repeated Init would leave two workers on each base.
    joinWorkers();
    if (!app) return Error::Text("node builder: the application has no address space");
    if (madeFor_.expired() || madeFor_.lock() != app) {
        TreeRules rules;
        rules.Name = AssemblySeriesName;
        auto table = MakeTree(*app, Endpoints, rules);
        // A failed build returns before madeFor_ is set, so the next Init builds again.
        if (!table) return table.error();
        NodeSeries = std::move(*table);
        madeFor_ = app;
    }
    for (size_t i = 0; i < Endpoints.size(); ++i) {
        for (size_t j = 0; j < Endpoints[i].Bases.size(); ++j) {
            if (Error e = startWorker(ctx, i, j)) return e;
        }
    }
    return {};
}

Error AssemblyForm::Open(std::stop_token) {
    // The callback does nothing because Init has already started the workers.
    return openBases([](size_t, size_t) { return Error{}; });
}

}  // namespace velmora::hd::korvid
