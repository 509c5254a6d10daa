// A build of a project of 10,000 series (10 bases of 1,000 on one server) into the node
// store: the store reads, the parse, the nodes and hooks. The server assembly is
// replaced by an application with an empty node store. Reports the resident memory
// after the builds as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/fake_components.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "app/config_build.h"
#include "seed_store/seed.h"
#include "store/pdb/insert.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

// Stands in for the progress reporter that a build needs: Create hands out the same fixed id every
// time and the other calls drop what they are given, so reporting adds almost nothing to the
// measured time.
class NoProgress final : public project::LongOperations {
public:
    std::string Create(int64_t, int64_t) override { return "b"; }
    void Add(const std::string&, int64_t, int64_t) override {}
    void Update(const std::string&, bool) override {}
    void Remove(const std::string&) override {}
};

// Seeds a throwaway project in a temporary directory. The constructor aborts the program on any
// failed step, so a benchmark never runs on a half-filled store.
struct Project {
    fs::path root;
    std::unique_ptr<project::ProjectT> prj;
    Project() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable
        // string, and root is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "build-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        const std::string settings = (root / "velmora.settings").string();
        const std::string file = (root / "cfg" / "main.cfg").string();
        std::ofstream(settings) << "InstallPath=.\n";
        if (seed_store::Seed(file, settings)) std::abort();
        prj = std::make_unique<project::ProjectT>();
        if (prj->Open(file, settings)) std::abort();
        // A document's children go into the folder named ".dir_" plus its refName, beside the
        // document, so each parent is inserted before its children.
        auto put = [&](const std::string& folder, const pdb::Doc& d) {
            if (prj->DB->NewInsert().To(folder).Insert(d)) std::abort();
        };
        put("/.dir_opc", pdb::Doc{{"refName", "S"},
                                  {"props", pdb::Map{{"inWork", true}, {"ip", "127.0.0.1"}, {"port", "1"},
                                                     {"login", "l"}}}});
        for (int b = 0; b < 10; ++b) {
            const std::string base = "b" + std::to_string(b);
            put("/.dir_opc/.dir_S", pdb::Doc{{"refName", base}, {"props", pdb::Map{{"inWork", true}}}});
            for (int s = 0; s < 1000; ++s) {
                // Series names and ids repeat in every base; only the folder and the nodeId tell
                // them apart. With b = 3 and s = 7 the folder is /.dir_opc/.dir_S/.dir_b3, the id
                // 8 and the nodeId "s=S/b3/s7".
                const std::string name = "s" + std::to_string(s);
                put("/.dir_opc/.dir_S/.dir_" + base,
                    pdb::Doc{{"refName", name},
                             {"props", pdb::Map{{"inWork", true}, {"id", s + 1}, {"type", 10},
                                                {"nodeId", "s=S/" + base + "/" + name}}}});
            }
        }
    }
    ~Project() {
        // The project is released before its directory is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        prj.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_Build10000Series(benchmark::State& state) {
    // Static, so the 10,000 series are inserted once, before the timed loop, however often the
    // library calls this function.
    static Project p;
    NoProgress progress;
    project::BuildEnvT env;
    env.Prj = p.prj.get();
    env.Long = &progress;
    // Every call makes a new application with an empty node store, so nodes of an earlier build
    // are not carried into the next one.
    env.Assemble = [](const project::ServerSettingsT&) -> std::expected<project::AssembledT, Error> {
        auto app = application::New();
        app->SetAddressSpace(address_space::New(node_provider_static::New(16384)));
        app->SetEventManager(event_manager::New());
        app->AppendEndpoints(
            {std::make_shared<testing::FakeEndpoint>(std::make_shared<std::vector<std::string>>(), "e")});
        return project::AssembledT{app, nullptr};
    };
    for (auto _ : state) {
        // Declared inside the loop, so destroying the finished configuration is part of the
        // measured time.
        project::ConfigT cfg;
        if (auto e = project::Build(env, cfg)) {
            state.SkipWithError(e.Message().c_str());
            break;
        }
        benchmark::DoNotOptimize(cfg.BackEnd->NodeSeries.size());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB, so 204800 is reported as 200 MiB. It is the peak of the whole
    // process, seeding included, and never falls between builds.
    state.counters["maxRSS_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Build10000Series)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
