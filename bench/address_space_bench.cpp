// Attribute reads from a namespace of 100,000 variable nodes, from one thread and from
// eight at once: the path every Read request, sampling tick and read hook takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_provider_static/node_provider_static.h"
#include "address_space/ui/node_records.h"

namespace {
using namespace velmora;

constexpr int kNodes = 100000;

struct Fixture {
    std::shared_ptr<node_provider_static::Namespace> ns = node_provider_static::New(kNodes);
    std::vector<ua::NodeId> order;  // the nodes in a shuffled read order

    Fixture() {
        for (int i = 0; i < kNodes; ++i) {
            tns::VariableNode v;
            v.NodeId = ua::NodeId("ns=2;s=Plant.Line" + std::to_string(i / 1000) + ".Tag" + std::to_string(i));
            v.NodeClass = node_class::NodeClass::Variable;
            v.BrowseName = {2, "Tag" + std::to_string(i)};
            v.DisplayName.Text = "Tag" + std::to_string(i);
            v.Value = ua::Variant::Scalar(i * 0.5);
            v.DataType = "i=11";
            v.ValueRank = -1;
            v.AccessLevel = 3;
            v.References = std::vector{ui::NewReference("i=40", false, "i=63")};
            ui::SetVariableNode(*ns, v);
            order.push_back(v.NodeId);
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

// One Value read per iteration; each thread walks the shuffled order from its own start.
void BM_AttributeRead(benchmark::State& state) {
    Fixture& f = Shared();
    size_t i = static_cast<size_t>(state.thread_index()) * (kNodes / 8);
    for (auto _ : state) {
        ui::SharedDataValue dv = f.ns->Attribute(f.order[i], ui::AttributeId::Value);
        benchmark::DoNotOptimize(dv.Value.get());
        if (++i == f.order.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeRead)->Threads(1)->Threads(8)->UseRealTime();

// The typed getter the services use to tell whether a node exists.
void BM_NodeClassRead(benchmark::State& state) {
    Fixture& f = Shared();
    size_t i = static_cast<size_t>(state.thread_index()) * (kNodes / 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(node_attribute_provider::get::NodeClass(*f.ns, f.order[i]));
        if (++i == f.order.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeClassRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
