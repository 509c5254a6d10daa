// Inserts and updates of one folder's documents, plain and sealed: an insert of a new key,
// an update of a field, and an update that gives the document a new key, back and forth.
// Each write is made durable, so the folder's file system decides much of the time; run it
// with TMPDIR on the disk that matters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/update.h"

namespace {
using namespace velmora::pdb;
using velmora::Error;

OptionsT Options() {
    OptionsT o;
    o.Opt.PK = "refName";
    o.Opt.Encoder = &encoders::Json;
    OptionsInstT sealed;
    sealed.Encryption = true;
    sealed.SecureKey = "0123456789abcdefghijklmnopqrstuv";
    o.Direct["/sealed"] = sealed;
    return o;
}

// A folder of its own for each benchmark, removed with it.
struct Folder {
    Folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data())) root = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

Doc Document(const std::string& name, int64_t n) {
    return Doc{{"refName", name},
               {"Cvalue", static_cast<double>(n)},
               {"props", Map{{"address", "127.0.0.1:4840"}, {"comment", std::string(200, 'c')}}}};
}

const char* FolderOf(const benchmark::State& state) { return state.range(0) ? "/sealed" : "/plain"; }

void BM_Insert(benchmark::State& state) {
    Folder f;
    auto db = Open(f.root + "/main.cfg", Options());
    int64_t n = 0;
    for (auto _ : state) {
        if (Error e = (*db)->NewInsert().To(FolderOf(state)).Insert(Document("d" + std::to_string(n), n))) {
            state.SkipWithError(e.Message().c_str());
            return;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Update(benchmark::State& state) {
    Folder f;
    auto db = Open(f.root + "/main.cfg", Options());
    if ((*db)->NewInsert().To(FolderOf(state)).Insert(Document("d", 0))) state.SkipWithError("insert");
    int64_t n = 0;
    for (auto _ : state) {
        Error e = (*db)->NewUpdate().To(FolderOf(state)).PKs({"d"}).FieldSet(Doc{{"Cvalue", static_cast<double>(++n)}}).Update();
        if (e) {
            state.SkipWithError(e.Message().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdateNewKey(benchmark::State& state) {
    Folder f;
    auto db = Open(f.root + "/main.cfg", Options());
    if ((*db)->NewInsert().To(FolderOf(state)).Insert(Document("a", 0))) state.SkipWithError("insert");
    int64_t n = 0;
    for (auto _ : state) {
        const char* from = n % 2 ? "b" : "a";
        const char* to = n % 2 ? "a" : "b";
        Error e = (*db)->NewUpdate().To(FolderOf(state)).PKs({from}).FieldSet(Doc{{"refName", to}}).Strict(false).Update();
        if (e) {
            state.SkipWithError(e.Message().c_str());
            return;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateNewKey)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
