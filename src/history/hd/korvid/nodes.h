#pragma once
// The address-space side of the assembly's form of the time-series back end: one folder
// per server below Objects, one object per base, and the node index of the series.
#include <vector>

#include "history/hd/korvid/korvid.h"
#include "history/ui/history_database.h"
#include "platform/error.h"

namespace velmora::hd::korvid {

// For each endpoint in order: the folder "s=" + server name organized by Objects (i=85);
// for each of its bases the base's object, organized by the folder; and for each series
// the index entry "s=" + server + "_" + base + "_" + series. An application without an
// address space is an error.
[[nodiscard]] Error MakeNodes(const ui::ApplicationRef& app, const std::vector<Endpoint>& endpoints,
                              NodeSeriesMap& index);

}  // namespace velmora::hd::korvid
