// Loading the standard nodeset file into a fresh namespace, as every server build does:
// the time of one whole load and the process's peak resident memory after it. The file
// is the one scripts/test installs under third_party/.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/nodeset.h"

namespace {
using namespace velmora;

constexpr const char* kPath = VELMORA_SOURCE_DIR "/third_party/Opc.Ua.NodeSet2.xml";

double PeakRssMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The namespace starts without stores, as the assembly's does, so the load sizes them
// by the file's node count.
void BM_LoadStandardNodeset(benchmark::State& state) {
    for (auto _ : state) {
        auto ns = std::make_shared<node_provider_static::Namespace>();
        if (Error e = ui::UnmarshalNodeSet(*ns, kPath)) {
            state.SkipWithError(e.Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(ns);
        state.PauseTiming();
        ns.reset();  // freeing the namespace is not part of the load
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_LoadStandardNodeset)->Unit(benchmark::kMillisecond);

}  // namespace
