/*
 * Drives the cache and a simple list model through the same operations and compares them. Checked
 * pairs the two, and after a checked step CheckSlots walks the cache's slot table against the key
 * order the model expects. The fixed scenarios and the random runs both go through Checked. The
 * remaining tests use the cache or its slot table directly, for the ends of the list, refused slot
 * numbers, copies of values and use from several threads.
 */
#include "store/pdb/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::pdb {
namespace {

// The plain least-recently-used list the cache must agree with: newest first.
struct Model {
    // Must equal the cache's size, or the two sides would evict at different moments.
    size_t Capacity;
    std::list<std::pair<std::string, int>> Entries;

    std::list<std::pair<std::string, int>>::iterator Find(const std::string& key) {
        return std::find_if(Entries.begin(), Entries.end(), [&](const auto& e) { return e.first == key; });
    }
    // A hit counts as a use and moves the entry to the front. splice relinks the node without
    // copying it, so the iterator is still valid for the return.
    std::optional<int> Get(const std::string& key) {
        auto it = Find(key);
        if (it == Entries.end()) return std::nullopt;
        Entries.splice(Entries.begin(), Entries, it);
        return it->second;
    }
    // Overwriting a present key makes it the newest and evicts nothing. With capacity 2 and
    // entries b, a from newest to oldest, putting c drops a, while putting a again gives a, b.
    void Put(const std::string& key, int item) {
        auto it = Find(key);
        if (it != Entries.end()) {
            it->second = item;
            Entries.splice(Entries.begin(), Entries, it);
            return;
        }
        if (Entries.size() == Capacity) Entries.pop_back();
        Entries.emplace_front(key, item);
    }
    bool Remove(const std::string& key) {
        auto it = Find(key);
        if (it == Entries.end()) return false;
        Entries.erase(it);
        return true;
    }
    // The prefix is compared as plain text and not as a path, so "a" removes both "a/1" and "ab",
    // and an empty prefix removes everything. The result is the number of entries dropped.
    int RemoveAllIn(const std::string& prefix) {
        auto n = Entries.size();
        Entries.remove_if([&](const auto& e) { return e.first.starts_with(prefix); });
        return static_cast<int>(n - Entries.size());
    }
    // Gives the newest key first, the order that CheckSlots expects.
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const auto& e : Entries) keys.push_back(e.first);
        return keys;
    }
};

// Checks every invariant of the slot table and its agreement with the model's order.
// Returns the first broken one.
std::string CheckSlots(const CacheSlots& s, const std::vector<std::string>& newestFirst) {
    const auto& slots = s.Slots();
    const int size = s.Size();
    if (s.Count() != static_cast<int>(newestFirst.size()))
        return "count " + std::to_string(s.Count()) + ", want " + std::to_string(newestFirst.size());
    // Newest to oldest along Down, and back along Up.
    std::vector<int> order;
    // prev trails one slot behind, so each slot's Up can be compared with the slot the walk came
    // from; the first slot must have Up -1.
    for (int at = s.Start(), prev = -1; at != -1; prev = at, at = slots[static_cast<size_t>(at)].Down) {
        if (at < 0 || at >= size) return "link out of range: " + std::to_string(at);
        if (order.size() > newestFirst.size()) return "the Down chain is longer than the entries";
        const auto& slot = slots[static_cast<size_t>(at)];
        if (!slot.Used) return "slot " + std::to_string(at) + " in the order is empty";
        if (slot.Up != prev) return "slot " + std::to_string(at) + " has Up " + std::to_string(slot.Up);
        if (slot.Key != newestFirst[order.size()])
            return "entry " + std::to_string(order.size()) + " is " + slot.Key + ", want " + newestFirst[order.size()];
        // The key lookup and the linked order are separate structures, so each visited key must
        // also lead back to this very slot.
        auto found = s.Find(slot.Key);
        if (!found || *found != at) return "key " + slot.Key + " maps elsewhere";
        order.push_back(at);
    }
    // The walk compares only what it meets, so a chain that ends early shows up just here.
    if (order.size() != newestFirst.size()) return "the Down chain misses entries";
    if (s.End() != (order.empty() ? -1 : order.back())) return "End is not the oldest entry";
    if (order.empty() && s.Start() != -1) return "Start set in an empty cache";
    // Used and freed slots are exactly 0 .. k-1; all others are empty and unlinked.
    std::set<int> freed(s.Freed().begin(), s.Freed().end());
    // The set drops repeated numbers, so a smaller size means that some slot is listed twice.
    if (freed.size() != s.Freed().size()) return "a slot is freed twice";
    // With three used slots and one freed, k is 4: slots 0 to 3 must each be used or freed, and
    // from slot 4 on nothing may have been touched.
    size_t k = order.size() + freed.size();
    for (int i = 0; i < size; ++i) {
        const auto& slot = slots[static_cast<size_t>(i)];
        bool isFreed = freed.count(i) > 0;
        // Exactly one of used and freed must hold below k, so equal values mean either both or
        // neither.
        if (static_cast<size_t>(i) < k && slot.Used == isFreed)
            return "slot " + std::to_string(i) + (isFreed ? " is freed and used" : " is neither used nor freed");
        if (static_cast<size_t>(i) >= k && (slot.Used || isFreed)) return "slot " + std::to_string(i) + " lies past the used and freed ones";
        if (!slot.Used && (slot.Up != -1 || slot.Down != -1 || !slot.Key.empty()))
            return "empty slot " + std::to_string(i) + " keeps links or a key";
    }
    return "";
}

// Applies one operation to the cache and the model, checking results, the slot chosen by
// a put and all invariants.
class Checked {
public:
    // Both sides get the same size, which the comparison of evictions depends on.
    explicit Checked(int size) : cache_(size), model_{static_cast<size_t>(size), {}} {}

    // `check` false skips the checks, for the bulk of a long fill.
    void Put(const std::string& key, int item, bool check = true) {
        // The unchecked path still updates both sides, so the next checked step covers the whole
        // fill.
        if (!check) {
            cache_.Put(key, item);
            model_.Put(key, item);
            return;
        }
        // Taken by value before the put, because the expected slot has to be worked out from the
        // old state.
        CacheSlots before = cache_.Slots();
        bool present = before.Find(key).has_value();
        ASSERT_TRUE(cache_.Put(key, item));
        model_.Put(key, item);
        auto slot = cache_.Slots().Find(key);
        ASSERT_TRUE(slot);
        // Its own slot; else freed slots before never-used ones; else the oldest entry's.
        int want = present                    ? *before.Find(key)
                   : before.Count() == before.Size() ? before.End()
                   : !before.Freed().empty()         ? before.Freed().back()
                                                     : before.Count();
        // In a table of 4 with slots 0 to 2 used, a new key goes to slot 3. Had slot 1 been
        // removed first, it would go to 1, the last freed. In a full table it takes over the slot
        // of the oldest entry.
        EXPECT_EQ(*slot, want) << "put " << key;
        Check("put " + key);
    }
    // Both sides reorder on a hit, so the check afterwards also proves that the cache moved the
    // entry to the front.
    void Get(const std::string& key) {
        auto got = cache_.Get(key);
        EXPECT_EQ(got, model_.Get(key)) << "get " << key;
        Check("get " + key);
    }
    void Remove(const std::string& key) {
        EXPECT_EQ(cache_.Remove(key), model_.Remove(key)) << "remove " << key;
        Check("remove " + key);
    }
    void RemoveAllIn(const std::string& prefix) {
        EXPECT_EQ(cache_.RemoveAllIn(prefix), model_.RemoveAllIn(prefix)) << "remove all in " << prefix;
        Check("remove all in " + prefix);
    }
    // ASSERT_EQ only leaves this function, so callers that loop have to look at HasFatalFailure
    // themselves.
    void Check(const std::string& after) {
        auto broken = CheckSlots(cache_.Slots(), model_.Keys());
        ASSERT_EQ(broken, "") << "after " << after;
    }
    // Looks in the slot table and does not call Get, so asking leaves the order of use unchanged.
    bool Has(const std::string& key) const { return cache_.Slots().Find(key).has_value(); }
    CacheT<int>& Cache() { return cache_; }
    const Model& Reference() const { return model_; }

private:
    CacheT<int> cache_;
    Model model_;
};

std::string K(int i) { return "k" + std::to_string(i); }

// Do decides which fields count: PutRange reads From and To, RemoveAllIn takes Key as a prefix,
// and the others take it as a whole key.
struct Step {
    enum Op { Put, PutRange, Get, Remove, RemoveAllIn } Do;
    std::string Key;
    int From = 0, To = 0;  // PutRange puts K(From) .. K(To - 1)
};

// Present and Absent are checked once, after the last step.
struct Scenario {
    const char* Name;
    std::vector<Step> Steps;
    std::vector<std::string> Present, Absent;
};

// The ranges are laid out for a cache of 1000 entries. In the freed slot scenario, removing k999
// leaves 999 entries, so "n" fits without eviction, "m" pushes out k0 and "o" pushes out k1.
const Scenario kScenarios[] = {
    {"1001 keys evict the first", {{Step::PutRange, "", 0, 1001}}, {K(1), K(1000)}, {K(0)}},
    {"a get saves the first key, the second goes",
     {{Step::PutRange, "", 0, 1000}, {Step::Get, K(0)}, {Step::Put, "new"}},
     {K(0), "new", K(2)},
     {K(1)}},
    {"putting a present key replaces it without eviction",
     {{Step::PutRange, "", 0, 1000}, {Step::Put, K(0)}, {Step::Put, "new"}},
     {K(0), K(2), "new"},
     {K(1)}},
    {"a freed slot is taken again and the next eviction is the oldest remaining",
     {{Step::PutRange, "", 0, 1000}, {Step::Remove, K(999)}, {Step::Put, "n"}, {Step::Put, "m"}, {Step::Put, "o"}},
     {"n", "m", "o", K(2)},
     {K(0), K(1), K(999)}},
    {"removing the only entry empties the ends",
     {{Step::Put, "a"}, {Step::Remove, "a"}, {Step::Put, "b"}},
     {"b"},
     {"a"}},
    {"removing an absent key changes nothing",
     {{Step::PutRange, "", 0, 3}, {Step::Remove, "absent"}, {Step::Remove, K(1)}, {Step::Remove, K(1)}},
     {K(0), K(2)},
     {K(1)}},
    {"removing all in a folder drops its neighbour too, an empty prefix everything",
     {{Step::Put, "./cfg/a"}, {Step::Put, "./cfg/a/x"}, {Step::Put, "./cfg/ab/y"}, {Step::Put, "./cfg/b"},
      {Step::RemoveAllIn, "./cfg/a"}, {Step::Put, "./cfg/c"}, {Step::Put, "./cfg/d"}},
     {"./cfg/b", "./cfg/c", "./cfg/d"},
     {"./cfg/a", "./cfg/a/x", "./cfg/ab/y"}},
    {"an empty prefix empties the cache",
     {{Step::PutRange, "", 0, 1000}, {Step::RemoveAllIn, ""}, {Step::PutRange, "", 1000, 1002}},
     {K(1000), K(1001)},
     {K(0), K(999)}},
};

TEST(Cache, Scenarios) {
    for (const auto& sc : kScenarios) {
        SCOPED_TRACE(sc.Name);
        Checked c(DefaultCacheSize);
        // Rises with each put, so no two puts in a scenario store the same value.
        int item = 0;
        for (const auto& step : sc.Steps) {
            switch (step.Do) {
            case Step::Put: c.Put(step.Key, ++item); break;
            case Step::PutRange:
                // Checks only the last put of the range, since each check walks the whole table.
                for (int i = step.From; i < step.To; ++i) c.Put(K(i), ++item, i + 1 == step.To);
                break;
            case Step::Get: c.Get(step.Key); break;
            case Step::Remove: c.Remove(step.Key); break;
            case Step::RemoveAllIn: c.RemoveAllIn(step.Key); break;
            }
            // A fatal failure inside Checked returns only from its own method; without this line
            // the remaining steps would run on two sides that already differ.
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (const auto& k : sc.Present) EXPECT_TRUE(c.Has(k)) << k;
        for (const auto& k : sc.Absent) EXPECT_FALSE(c.Has(k)) << k;
    }
}

TEST(Cache, RemovingTheOnlyEntryLeavesNoEnds) {
    CacheT<int> c;
    c.Put("a", 1);
    ASSERT_TRUE(c.Remove("a"));
    EXPECT_EQ(c.Slots().Start(), -1);
    EXPECT_EQ(c.Slots().End(), -1);
    c.Put("b", 2);
    auto s = c.Slots();
    // "a" gave slot 0 back and "b" takes it again; a single entry is both the newest and the
    // oldest.
    EXPECT_EQ(s.Start(), 0);
    EXPECT_EQ(s.End(), 0);
    EXPECT_EQ(c.Get("b"), 2);
}

TEST(Cache, InnerStepsRefuseSlotsOutOfRange) {
    CacheSlots s(4);
    // Each new key goes to the front, so "a" in slot 0 ends up as the oldest and "b" in slot 1 as
    // the newest.
    s.Place("a");
    s.Place("b");
    // The valid slots are 0 to 3, so 4 is the first one past the end. After each refusal the table
    // must be just as it was.
    for (int slot : {-1, 4, 1000}) {
        EXPECT_EQ(s.Up(slot).Message(), "invalid index") << slot;
        EXPECT_EQ(s.Unlink(slot).Message(), "invalid index") << slot;
        EXPECT_EQ(CheckSlots(s, {"b", "a"}), "");
    }
    EXPECT_FALSE(s.Up(0));  // the oldest becomes the newest
    EXPECT_EQ(CheckSlots(s, {"a", "b"}), "");
}

// Long random runs against the model, with a small table so that eviction, freed slots
// and prefix removal all come up often; one run with a single slot.
TEST(Cache, AgreesWithTheModelOverRandomRuns) {
    // With one slot every new key evicts, and the newest entry is also the oldest.
    for (int size : {8, 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The seed depends only on the size, so a failing run fails again at the same step.
        std::mt19937 rng(static_cast<unsigned>(size) * 7919u);
        Checked c(size);
        // "a" and "a/" match the same generated keys, "b/1" matches a single one, and "x" matches
        // none, which must give a count of 0 on both sides.
        const std::vector<std::string> prefixes = {"a", "a/", "b/1", "c/", "x"};
        for (int step = 0; step < 10000; ++step) {
            // Three letters times eight digits give 24 keys, three times what the larger table
            // holds, so it keeps evicting.
            std::string key = std::string(1, static_cast<char>('a' + rng() % 3)) + "/" + std::to_string(rng() % 8);
            // Out of 100 steps about 45 put, 30 get, 22 remove and 2 remove by prefix. The last
            // one empties the cache only one time in ten, so roughly ten times in a run.
            unsigned op = rng() % 100;
            if (op < 45)
                c.Put(key, step);
            else if (op < 75)
                c.Get(key);
            else if (op < 97)
                c.Remove(key);
            else if (op < 99)
                c.RemoveAllIn(prefixes[rng() % prefixes.size()]);
            else if (rng() % 10 == 0)
                c.RemoveAllIn("");
            // Stops at nonfatal failures too, because after the first difference later mismatches
            // would only be its consequences.
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
                ADD_FAILURE() << "at step " << step;
                return;
            }
        }
    }
}

// A value handed out is the caller's: changing it changes nothing in the cache.
TEST(Cache, ValuesGoInAndOutAsCopies) {
    DocumentCache c(4);
    CacheDocItemT item{"raw", Map{{"a", List{1, Map{{"b", "x"}}}}}};
    c.Put("./cfg/d", item);
    // Had the put kept sharing this list with the caller, the first read below would find it
    // empty.
    item.Doc->at("a").Items()->clear();  // the caller's own value, after the put
    auto got = c.Get("./cfg/d");
    ASSERT_TRUE(got && got->Doc);
    (*got->Doc)["a"].Items()->at(1).Members()->at("b") = "changed";
    // Had the first read handed out the stored document itself, this one would show "changed".
    auto again = c.Get("./cfg/d");
    ASSERT_TRUE(again && again->Doc);
    EXPECT_EQ(again->Raw, "raw");
    EXPECT_EQ(*again->Doc, (Map{{"a", List{1, Map{{"b", "x"}}}}}));
}

// Every public operation holds the lock: threads mixing them leave a consistent table.
TEST(Cache, ConcurrentUseKeepsTheTableWhole) {
    // The threads draw from 36 keys for 16 slots, so they evict each other's entries.
    CacheT<std::string> c(16);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 5000; ++i) {
                std::string key = "f" + std::to_string(rng() % 3) + "/" + std::to_string(rng() % 12);
                switch (rng() % 4) {
                case 0: c.Put(key, key); break;
                case 1: {
                    auto v = c.Get(key);
                    // Each item equals its own key, so a hit with any other text means that keys
                    // and slots were mixed up.
                    if (v && *v != key) std::abort();  // an item under another key's name
                    break;
                }
                case 2: c.Remove(key); break;
                default:
                    if (rng() % 50 == 0) c.RemoveAllIn("f" + std::to_string(rng() % 3));
                }
            }
        });
    // Destroying a jthread joins it, so the table is read only after the last operation.
    threads.clear();
    auto s = c.Slots();
    // The final order depends on how the threads interleaved, so the walk itself supplies the
    // expected keys. CheckSlots then tests the back links, the key lookup, both ends and the freed
    // slots. The size limit ends the walk even if the links form a loop.
    std::vector<std::string> order;
    for (int at = s.Start(); at != -1 && order.size() <= 16; at = s.Slots()[static_cast<size_t>(at)].Down)
        order.push_back(s.Slots()[static_cast<size_t>(at)].Key);
    EXPECT_EQ(CheckSlots(s, order), "");
}

}  // namespace
}  // namespace velmora::pdb
