// A select with a condition over the 10,000 documents of one folder: the first time, with
// empty caches (listing the folder, reading and decoding every file), and repeated, with
// the caches of 1000 entries holding the listing and the last 1000 documents read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/select.h"

namespace {
using namespace velmora::pdb;

constexpr int kDocs = 10000;
const char* kWhere = "Cvalue > 50 AND Ckind IN [\"pump\", \"tank\"]";

OptionsT Options() {
    OptionsT o;
    o.Opt.PK = "refName";
    o.Opt.Encoder = &encoders::Json;
    return o;
}

// The folder's files, written once for the whole program.
const std::string& Root() {
    static const std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return std::string();
        auto db = Open(tmpl + "/main.cfg", Options());
        const char* kinds[] = {"pump", "valve", "tank"};
        for (int i = 0; i < kDocs && db; ++i) {
            std::string kind = kinds[i % 3];
            Doc d{{"refName", "d" + std::to_string(i)}, {"Cvalue", static_cast<double>(i % 100)}, {"Ckind", kind},
                  {"props", Map{{"address", "127.0.0.1:4840"}}}};
            if ((*db)->NewInsert().To("/f").Insert(d)) return std::string();
        }
        // Kept past the static destructors, which run before the exit handlers.
        static const std::string* const doomed = new std::string(tmpl);
        std::atexit([] { std::filesystem::remove_all(*doomed); });
        return tmpl;
    }();
    return root;
}

void Run(benchmark::State& state, bool fresh) {
    if (Root().empty()) {
        state.SkipWithError("cannot write the folder");
        return;
    }
    auto db = Open(Root() + "/main.cfg", Options());
    size_t got = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            db = Open(Root() + "/main.cfg", Options());
            state.ResumeTiming();
        }
        auto r = (*db)->NewSelect().From("/f").Where(kWhere).Select();
        if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            return;
        }
        got = r->size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["records"] = static_cast<double>(got);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}

void BM_SelectFirstTime(benchmark::State& state) { Run(state, true); }
void BM_SelectRepeated(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_SelectFirstTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectRepeated)->Unit(benchmark::kMillisecond);

}  // namespace
