#pragma once
// The node builder: puts the project's time-series data into the address space (one
// folder per server below Objects, one object per base, one variable per series) and
// joins each series variable to its series with a read and a write hook on its Value.
//
// The tree is made by the time-series back end's one builder (hd::korvid::MakeTree),
// which an assembly's form of that back end calls too; the project names each variable
// by its series document and puts the switcher's choice around the series hooks
// (hd/korvid/series_hook.h). A series whose node the switcher hands to the PostgreSQL
// back end reads its newest row from that back end's table instead, and a write inserts
// the value there.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "address_space/ui/application.h"
#include "history/hd/korvid/korvid.h"
#include "history/hd/switcher/switcher.h"
#include "platform/error.h"
#include "types/ua/variant.h"

namespace velmora::node_builder {

// Node id (text form) -> endpoint, base and series index.
using NodeTable = hd::korvid::NodeSeriesMap;

// The variant type identifier of a series type name (1 ... 12), 0 for a name that is not
// a series type.
uint8_t VariantTypeOf(std::string_view seriesType);
// The access level of an access code: 0 -> 13, 1 -> 15, 2 -> 14, any other -> 12.
uint8_t AccessLevelOf(int64_t access);

// Makes the nodes and hooks of every endpoint's bases and series in `app`'s address
// space and event manager, gives the back end the node table (its NodeSeries, where the
// hooks look a Read's nodes up) and returns it too. Fails, leaving nodes already
// made in place, when the application has no address space or event manager, or when
// two nodes would get one node id.
[[nodiscard]] std::expected<NodeTable, Error> Init(ui::Application& app,
                                                   const std::shared_ptr<hd::korvid::HistoryDatabase>& backEnd,
                                                   const std::shared_ptr<hd::switcher::HistoryDatabase>& switcher);

}  // namespace velmora::node_builder
