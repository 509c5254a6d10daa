#pragma once
// The read and write hooks of a series variable, the same for the project's back end
// (the node builder puts the switcher's choice of back end around them) and an assembly's
// (AssemblyForm puts them on as they are); MakeTree (nodes.h) puts them on the variables.
//
// The read hook asks the series' server for its newest row and stores it as the node's
// value; when that fails the node keeps its value with status Bad. A String series asks for
// its row as a text (class 1), every other series as 8 value bytes (class 0). Which request it makes
// depends on the request context it runs in:
// - a Read (or the first samples of a monitored-item request): the context's Batch. The
//   first series read of the request asks, one batch per server and the servers at once,
//   for every series of the batch, and keeps the rows in the request's shares for the
//   rest of it; a node the batch did not hold is asked for on its own.
// - a poll pass (PollPass): the first sample of a server in a pass asks at once for every
//   series of that server the group sampled in its last pass, kept in the shares the group
//   keeps from one pass to the next; a series new in the pass is asked for on its own. A
//   pass never waits for a reconnect (its next tick asks again), and a server that gave the
//   pass no answer is not asked again within it. The hook notes its server's connection as
//   the sample's source (RequestContext::Source), so the poll group samples each server's
//   series apart and a slow server holds up no other server's samples.
// - anything else: the series alone.
// Every request of one context ends by one deadline, the context's own (Begun).
//
// The stored value carries the time its run of answers was read as server time-stamp.
//
// The write hook turns a written value into one row of the base's cache, which the base's
// worker sends; a value whose type does not fit the series is refused with
// BadTypeMismatch rather than stored as bits that would read back as another number.
// What each series type reads and writes is the table of series_types.h.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/event_manager.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/korvid/series_types.h"
#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::hd::korvid {

// What the series hooks of one build share; made once the build's node table is complete
// and never changed afterwards.
struct SeriesBuild {
    SeriesBuild() = default;
    // Table may point into the build itself: never copied.
    SeriesBuild(const SeriesBuild&) = delete;
    SeriesBuild& operator=(const SeriesBuild&) = delete;

    // The back end's servers as the build made them: the connections and the bases the
    // hooks read and write are the back end's own.
    std::vector<Endpoint> Endpoints;
    // Node id (text form) -> series: the nodes a Read or a poll pass fetches together.
    // The back end's own index, kept alive by TableOwner, so that a build of many series
    // keeps one index and not two; or OwnTable, a copy of it, where the build cannot keep
    // its back end.
    const NodeSeriesMap* Table = &OwnTable;
    std::shared_ptr<const void> TableOwner;
    NodeSeriesMap OwnTable;
    // Whether the time-series back end serves a node of the table at the time of a call
    // (the project's switcher may hand a node to another back end); empty: every node.
    std::function<bool(const std::string& nodeId)> Serves;
};

// The hook data of one series of a build.
struct SeriesHook {
    std::shared_ptr<const SeriesBuild> Build;
    SeriesIndex At;
    const SeriesType* Type = nullptr;  // the series' row of the type table, resolved once
};

// The hook of the series at `at` of the build.
std::shared_ptr<const SeriesHook> NewSeriesHook(std::shared_ptr<const SeriesBuild> build, SeriesIndex at);

// The read hook: stores the series' newest row (or the row last written here, when the
// server holds none as new) as the value of node `id`, fetched as the context says (see
// the top of this file).
[[nodiscard]] Error ReadSeries(const std::shared_ptr<const SeriesHook>& hook, const ui::RequestContext& ctx,
                               ui::Application& app, const tns::ReadValueId& id);
// The write hook: appends the written value to the base's cache as one row, stamped with
// its source time-stamp (RowTimeOf; BadOutOfRange and nothing appended for a time the
// database cannot hold) and its status as quality (Good when it carries none).
[[nodiscard]] Error WriteSeries(const SeriesHook& hook, const tns::WriteValue& wv);

// The two hooks as the event manager takes them.
ui::ReadEvent SeriesReadEvent(std::shared_ptr<const SeriesHook> hook);
ui::WriteEvent SeriesWriteEvent(std::shared_ptr<const SeriesHook> hook);

}  // namespace velmora::hd::korvid
