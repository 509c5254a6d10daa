// Evaluating a store query's condition over a folder of documents: three clauses, one of
// them a regular-expression match. The time per document is the reported time divided by
// the 10,000 documents of each iteration (items_per_second is documents per second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"

namespace {
using namespace velmora::pdb;
using namespace velmora::pdb::conditions;

constexpr size_t kDocs = 10000;

std::vector<Doc> Docs() {
    std::vector<Doc> docs;
    docs.reserve(kDocs);
    const char* kinds[] = {"pump", "valve", "tank"};
    for (size_t i = 0; i < kDocs; ++i) {
        std::string kind = kinds[i % 3];
        docs.push_back(Doc{
            {"Cname", kind + "-" + std::to_string(i)},
            {"Cvalue", static_cast<double>(i % 100)},
            {"Ckind", kind},
            {"Cpattern", "^pump-[0-9]+7$"},
            {"inWork", true},
            {"props", Map{{"address", "127.0.0.1:4840"}, {"path", "/"}}},
        });
    }
    return docs;
}

void Run(benchmark::State& state, const char* condition) {
    auto docs = Docs();
    auto tree = NewParser(condition).ParseExpr();
    if (!tree) {
        state.SkipWithError(tree.error().Message().c_str());
        return;
    }
    size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const auto& d : docs) {
            auto r = Evaluate(tree->get(), d);
            if (r && *r) ++matched;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["ns_per_doc"] = benchmark::Counter(static_cast<double>(state.iterations() * docs.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The usual form: a literal pattern, compiled once when the condition is parsed.
void BM_ThreeClausesLiteralPattern(benchmark::State& state) {
    Run(state, "Cname =~ /^pump-[0-9]+7$/ AND Cvalue > 50 AND Ckind IN [\"pump\", \"tank\"]");
}
BENCHMARK(BM_ThreeClausesLiteralPattern)->Unit(benchmark::kMillisecond);

// The pattern taken from each document, so it is compiled for every evaluation.
void BM_ThreeClausesPatternFromField(benchmark::State& state) {
    Run(state, "Cname =~ Cpattern AND Cvalue > 50 AND Ckind IN [\"pump\", \"tank\"]");
}
BENCHMARK(BM_ThreeClausesPatternFromField)->Unit(benchmark::kMillisecond);

}  // namespace
