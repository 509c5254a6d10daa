// Readers and writers over one namespace and address space at once. Under the
// ThreadSanitizer build this is the race check of the stores' locking; under the normal
// build it checks that readers only ever see whole values and growing lists.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "address_space/address_space/address_space.h"
#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "address_space/node_attribute_provider/get.h"
#include "address_space/node_attribute_provider/set.h"
#include "address_space/store_helpers.h"
#include "address_space/ui/bind_namespace_opcua.h"
#include "address_space/ui/block_cache.h"
#include "address_space/ui/rw_mutex.h"
#include "address_space/ui/type_queries.h"
#include "messages/tns/read_write.h"

namespace velmora {
namespace {

using A = ui::AttributeId;

constexpr int Nodes = 200;
constexpr int WritesPerWriter = 3000;

ua::NodeId Id(int i) { return ua::NodeId("ns=1;i=" + std::to_string(i)); }

TEST(NodeStoreConcurrency, EightReadersTwoWriters) {
    auto ns = node_provider_static::New(Nodes);
    auto as = address_space::New(ns);
    as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora"});
    for (int i = 0; i < Nodes; ++i) {
        node_attribute_provider::set::NodeClass(*ns, Id(i), node_class::NodeClass::Variable);
        node_attribute_provider::set::Attribute(*ns, Id(i), A::Value, ua::Variant::Scalar(0.0));
        // A HasSubtype chain, so the type walks read while lists grow.
        const tns::ReferenceNode up = ui::NewReference("i=45", true, ua::ExpandedNodeId(Id(i + 1).String()));
        ns->AppendReferences(Id(i), std::span(&up, 1));
    }

    std::atomic<int> writersLeft{2};
    std::atomic<int64_t> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < WritesPerWriter; ++i) {
                    const ua::NodeId id = Id((i * 7 + w) % Nodes);
                    switch (i % 4) {
                        case 0: ns->SetAttribute(id, A::Value, testing::Dv(ua::Variant::Scalar(double(i)))); break;
                        case 1: node_attribute_provider::set::Attribute(*ns, id, A::Value, ua::Variant::Scalar(double(i))); break;
                        case 2: {
                            const tns::ReferenceNode r = ui::NewReference("i=47", false, ua::ExpandedNodeId(std::to_string(i)));
                            ns->AppendReferences(id, std::span(&r, 1));
                            break;
                        }
                        default:
                            // New nodes grow (and rehash) both maps.
                            node_attribute_provider::set::NodeClass(*ns, Id(Nodes + w * WritesPerWriter + i),
                                                                    node_class::NodeClass::Object);
                            if (i % 400 == 3) as->SetNamespaceArray({"http://opcfoundation.org/UA/", "urn:velmora", std::to_string(i)});
                    }
                }
                writersLeft.fetch_sub(1);
            });
        }
        for (int r = 0; r < 8; ++r) {
            threads.emplace_back([&, r] {
                std::vector<size_t> seen(Nodes, 0);
                int64_t rounds = 0;
                while (writersLeft.load() > 0 || rounds < 200) {
                    const int n = static_cast<int>((rounds * 13 + r) % Nodes);
                    const ui::SharedDataValue v = ns->Attribute(Id(n), A::Value);
                    if (!v.Value || !v.Value->First<double>()) failures.fetch_add(1);
                    const ui::ReferenceList refs = ns->References(Id(n));
                    if (refs.size() < seen[n] || refs.empty() || refs[0].ReferenceTypeId.String() != "i=45") failures.fetch_add(1);
                    seen[n] = refs.size();
                    size_t chars = 0;
                    for (const auto& x : refs) chars += x.TargetId.String().size();
                    if (chars == 0) failures.fetch_add(1);
                    if (node_attribute_provider::get::NodeClass(*ns, Id(n)) != node_class::NodeClass::Variable) failures.fetch_add(1);
                    if (!as->NamespaceIndex("urn:velmora").Found || as->NamespaceArray()->size() < 2) failures.fetch_add(1);
                    if (rounds % 50 == 0 && !ui::IsSubtype(*as, Id(n), Id(Nodes))) failures.fetch_add(1);
                    ++rounds;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    size_t appended = 0;
    for (int i = 0; i < Nodes; ++i) appended += ns->References(Id(i)).size() - 1;
    EXPECT_EQ(appended, size_t{2 * WritesPerWriter / 4}) << "no append is lost";
}

// The stores' lock: writers alone, readers together, never a reader beside a writer, and
// no waiter left asleep (the test would hang).
TEST(RwMutexConcurrency, WritersAloneReadersTogether) {
    struct Case {
        const char* name;
        int readers, writers, rounds;
    };
    const Case cases[] = {
        {"writers only", 0, 4, 20000},
        {"one reader, many writers", 1, 4, 10000},
        {"many readers, two writers", 8, 2, 10000},
        {"readers only", 6, 0, 20000},
    };
    for (const Case& c : cases) {
        ui::RwMutex mu;
        int64_t a = 0, b = 0;  // both under mu; a reader must always see them equal
        std::atomic<int> inShared{0};
        std::atomic<int> maxShared{0};
        std::atomic<int64_t> failures{0};
        {
            std::vector<std::jthread> threads;
            for (int w = 0; w < c.writers; ++w) {
                threads.emplace_back([&] {
                    for (int i = 0; i < c.rounds; ++i) {
                        std::lock_guard lock(mu);
                        if (inShared.load() != 0) failures.fetch_add(1);
                        ++a;
                        if (i % 64 == 0) std::this_thread::yield();  // let others pile up and sleep
                        ++b;
                    }
                });
            }
            for (int r = 0; r < c.readers; ++r) {
                threads.emplace_back([&] {
                    for (int i = 0; i < c.rounds; ++i) {
                        std::shared_lock lock(mu);
                        const int now = inShared.fetch_add(1) + 1;
                        int seen = maxShared.load();
                        while (now > seen && !maxShared.compare_exchange_weak(seen, now)) {
                        }
                        if (a != b) failures.fetch_add(1);
                        if (i % 64 == 0) std::this_thread::yield();
                        inShared.fetch_sub(1);
                    }
                });
            }
        }
        EXPECT_EQ(failures.load(), 0) << c.name;
        EXPECT_EQ(a, int64_t{c.writers} * c.rounds) << c.name << ": no increment lost";
        EXPECT_EQ(a, b) << c.name;
        if (c.readers > 1 && c.writers == 0) {
            EXPECT_GT(maxShared.load(), 1) << c.name << ": readers share the lock";
        }
    }
}

// The read hooks on many threads: the CurrentTime hook stores a new value on every read,
// the values are dropped on other threads than the ones that made them (their blocks go
// to the dropping thread's cache), and a hook is replaced while reads run it.
TEST(ReadHookConcurrency, HooksRunWhileReplacedAndValuesDieElsewhere) {
    auto ns = node_provider_static::New(16);
    auto as = address_space::New(ns);
    auto events = event_manager::New();
    auto app = application::New();
    node_attribute_provider::set::NodeClass(*ns, "i=2258", node_class::NodeClass::Variable);
    app->SetAddressSpace(as);
    app->SetEventManager(events);
    ui::BindNamespaceOPCUA(*app);

    tns::ReadValueId time;
    time.NodeId = "i=2258";
    time.AttributeId = A::Value;
    tns::ReadValueId swapped;
    swapped.NodeId = "ns=1;s=swapped";
    swapped.AttributeId = A::Value;
    std::atomic<int64_t> swappedRuns{0};
    auto counting = [&](int) -> ui::ReadEvent {
        return [&](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
            swappedRuns.fetch_add(1);
            return Error{};
        };
    };
    events->SetReadEvent(swapped.NodeId, 13, counting(0));

    constexpr int Readers = 4;
    constexpr int Reads = 3000;
    std::mutex handMu;
    std::vector<ui::SharedDataValue> handed;  // under handMu: values made by readers, dropped by the sweeper
    std::atomic<int> readersLeft{Readers};
    std::atomic<int64_t> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int r = 0; r < Readers; ++r) {
            threads.emplace_back([&] {
                for (int i = 0; i < Reads; ++i) {
                    events->RunReadEvent({}, *app, time);
                    events->RunReadEvent({}, *app, swapped);
                    ui::SharedDataValue v = ns->Attribute("i=2258", A::Value);
                    if (!v.Value || !v.Value->First<opc::DateTime>()) failures.fetch_add(1);
                    std::lock_guard lock(handMu);
                    handed.push_back(std::move(v));
                }
                readersLeft.fetch_sub(1);
            });
        }
        threads.emplace_back([&] {
            for (int i = 1; readersLeft.load() > 0; ++i) events->SetReadEvent(swapped.NodeId, 13, counting(i));
        });
        threads.emplace_back([&] {
            while (readersLeft.load() > 0) {
                std::vector<ui::SharedDataValue> drop;
                {
                    std::lock_guard lock(handMu);
                    drop.swap(handed);
                }
            }
        });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(swappedRuns.load(), int64_t{Readers} * Reads) << "every read ran the hook that was in place";
}

// The block cache hands a thread back the blocks it freed, most recent first, keeps no
// more than its bound, and a block freed on another thread goes to that thread's list.
TEST(BlockCache, ReusesFreedBlocksPerThread) {
    if (ui::kBlockCacheKept == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
    struct Block {
        char bytes[72];
    };
    using Alloc = ui::BlockCacheAllocator<Block>;
    auto& list = ui::ThreadBlocks<Alloc::kSize>();
    Alloc alloc;
    struct Case {
        const char* name;
        size_t made;  // blocks allocated, then all freed in order
    };
    const Case cases[] = {{"one", 1}, {"a few", 5}, {"the bound", ui::kBlockCacheKept},
                          {"past the bound", ui::kBlockCacheKept + 10}};
    for (const Case& c : cases) {
        list.FreeAll();
        std::vector<Block*> blocks;
        for (size_t i = 0; i < c.made; ++i) blocks.push_back(alloc.allocate(1));
        for (Block* b : blocks) alloc.deallocate(b, 1);
        EXPECT_EQ(list.Count, std::min(c.made, ui::kBlockCacheKept)) << c.name;
        // Most recently freed first: the last kept one comes back first.
        Block* again = alloc.allocate(1);
        EXPECT_EQ(again, blocks[std::min(c.made, ui::kBlockCacheKept) - 1]) << c.name;
        alloc.deallocate(again, 1);
    }

    // Made here, freed on another thread: that thread keeps it, this one does not.
    list.FreeAll();
    Block* mine = alloc.allocate(1);
    size_t keptThere = 0;
    std::jthread([&] {
        alloc.deallocate(mine, 1);
        keptThere = ui::ThreadBlocks<Alloc::kSize>().Count;
    }).join();
    EXPECT_EQ(keptThere, 1u);
    EXPECT_EQ(list.Count, 0u);
    list.FreeAll();
}

}  // namespace
}  // namespace velmora
