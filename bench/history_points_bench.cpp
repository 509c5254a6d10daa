// What a page of a paged history read costs in continuation points: the session's store
// gives a point for the page and takes back the point of the page before, as a client that
// reads a year through every point makes it do. bench/compare.sh runs this program against
// the build of another commit and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "services/session/session.h"

namespace {

using namespace velmora;

// One page: the point of the page before taken back with its resume bytes, and a point
// given for the next one.
void BM_HistoryPointAPage(benchmark::State& state) {
    session::HistoryContinuationPoints points;
    const ua::NodeId node("ns=1;s=Bench.Series");
    const opc::Bytes resume(42, 0x5a);  // as large as a raw page's resume bytes
    std::optional<opc::Bytes> held = points.Add(node, resume, 1000, points.BeginRequest());
    for (auto _ : state) {
        auto r = points.Take(*held, node);
        benchmark::DoNotOptimize(r);
        held = points.Add(node, resume, 1000, points.BeginRequest());
        benchmark::DoNotOptimize(held);
    }
    if (!held) state.SkipWithError("no point given");
}
BENCHMARK(BM_HistoryPointAPage);

}  // namespace
