#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "address_space/application/application.h"
#include "address_space/event_manager/event_manager.h"
#include "messages/tns/read_write.h"

namespace velmora {
namespace {

tns::ReadValueId Rv(std::string id, uint32_t attr) {
    tns::ReadValueId r;
    r.NodeId = ua::NodeId(std::move(id));
    r.AttributeId = static_cast<attribute_id::AttributeId>(attr);
    return r;
}

tns::WriteValue Wv(std::string id, uint32_t attr) {
    tns::WriteValue w;
    w.NodeId = ua::NodeId(std::move(id));
    w.AttributeId = attr;
    return w;
}

// A read hook that says which one it is through its error text.
ui::ReadEvent Named(std::string name) {
    return [name](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) { return Error::Text(name); };
}

std::string Call(const ui::ReadEvent& hook, const tns::ReadValueId& rv) {
    if (!hook) return "none";
    auto app = application::New();
    return hook({}, *app, rv).Message();
}

TEST(EventManager, NothingIsFoundBeforeAnyHookIsSet) {
    auto em = event_manager::New();
    EXPECT_FALSE(em->GetReadEvent(Rv("i=2258", 13)));
    EXPECT_FALSE(em->GetWriteEvent(Wv("i=2258", 13)));
    EXPECT_FALSE(em->GetCloseChannelEvent());
    EXPECT_FALSE(em->GetAcceptEvent());
}

TEST(EventManager, LooksUpByNodeTextAndAttributeOnly) {
    auto em = event_manager::New();
    em->SetReadEvent("i=2258", 13, Named("first"));
    em->SetReadEvent("i=2258", 13, Named("second"));  // replaces
    em->SetReadEvent("ns=1;s=a", 13, Named("a"));

    tns::ReadValueId ranged = Rv("ns=1;s=a", 13);
    ranged.IndexRange = "1:2";
    ranged.DataEncoding.Name = "Default Binary";
    struct Case {
        const char* name;
        tns::ReadValueId rv;
        const char* want;
    };
    const Case cases[] = {
        {"replaced hook", Rv("i=2258", 13), "second"},
        {"other attribute of a hooked node", Rv("i=2258", 4), "none"},
        {"unhooked node", Rv("i=2259", 13), "none"},
        {"same node spelled differently", Rv("ns=0;i=2258", 13), "none"},
        {"index range and encoding ignored", ranged, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(em->GetReadEvent(c.rv), c.rv), c.want) << c.name;
}

// Reads of attributes that no node hooks skip the lookup; every attribute id, also the
// ones past the standard's and those sharing one mark, must still find its hook.
TEST(EventManager, ReadHooksOfAnyAttributeIdAreFoundAndRun) {
    auto em = event_manager::New();
    const uint32_t hooked[] = {0, 13, 62, 63, 64, 4'000'000'000u};
    for (uint32_t attr : hooked) em->SetReadEvent("ns=1;s=n", attr, Named(std::to_string(attr)));
    struct Case {
        uint32_t attr;
        const char* want;
    } cases[] = {
        {0, "0"}, {13, "13"}, {62, "62"}, {63, "63"}, {64, "64"}, {4'000'000'000u, "4000000000"},
        {3, "none"}, {61, "none"}, {65, "none"}, {UINT32_MAX, "none"},
    };
    auto app = application::New();
    for (const auto& c : cases) {
        const tns::ReadValueId rv = Rv("ns=1;s=n", c.attr);
        EXPECT_EQ(Call(em->GetReadEvent(rv), rv), c.want) << c.attr;
        int runs = 0;
        em->SetReadEvent("ns=1;s=counted", c.attr, [&](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
            ++runs;
            return Error{};
        });
        em->RunReadEvent({}, *app, Rv("ns=1;s=counted", c.attr));
        em->RunReadEvent({}, *app, Rv("ns=1;s=other", c.attr));
        EXPECT_EQ(runs, 1) << c.attr;
    }
}

TEST(EventManager, ReadAndWriteHooksLiveApart) {
    auto em = event_manager::New();
    int writes = 0;
    em->SetWriteEvent("ns=1;s=v", 13, [&](const ui::RequestContext&, ui::Application&, const tns::WriteValue& w) {
        ++writes;
        EXPECT_EQ(w.IndexRange, opc::String("0"));
        return Error{};
    });
    EXPECT_FALSE(em->GetReadEvent(Rv("ns=1;s=v", 13)));
    EXPECT_FALSE(em->GetWriteEvent(Wv("ns=1;s=v", 4)));
    auto w = Wv("ns=1;s=v", 13);
    w.IndexRange = "0";
    auto hook = em->GetWriteEvent(w);
    ASSERT_TRUE(hook);
    auto app = application::New();
    EXPECT_TRUE(hook({}, *app, w).Ok());
    EXPECT_EQ(writes, 1);
}

TEST(EventManager, FindsEveryNodeAfterTheMapGrows) {
    auto em = event_manager::New();
    for (int i = 0; i < 17; ++i) em->SetReadEvent("ns=1;i=" + std::to_string(i), 13, Named("n" + std::to_string(i)));
    for (int i = 0; i < 17; ++i) {
        auto rv = Rv("ns=1;i=" + std::to_string(i), 13);
        EXPECT_EQ(Call(em->GetReadEvent(rv), rv), "n" + std::to_string(i));
    }
}

// Reads find hooks without the registry's lock while registrations add nodes (moving the
// table to larger ones many times over) and replace hooks: every lookup, on another
// thread and after each registration, finds the node's newest hook or, for a node not yet
// registered, none, and never another node's.
TEST(EventManager, ReadersFindEachHookWhileRegistrationsGrowAndReplaceThem) {
    auto em = event_manager::New();
    constexpr int kNodes = 3000;
    auto text = [](int i) { return "ns=3;s=Series/" + std::to_string(i); };
    // Each hook answers with its node's number and its generation.
    auto hookOf = [](int i, int gen) {
        return [i, gen](const ui::RequestContext&, ui::Application&, const tns::ReadValueId&) {
            return Error::Text(std::to_string(i) + "/" + std::to_string(gen));
        };
    };
    std::atomic<int> registered{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::jthread reader([&] {
        auto app = application::New();
        while (!done.load()) {
            const int upTo = registered.load();
            for (int i = 0; i < kNodes; i += 7) {
                const auto rv = Rv(text(i), 13);
                const ui::ReadEvent hook = em->GetReadEvent(rv);
                if (!hook) {
                    if (i < upTo) wrong.fetch_add(1);  // registered before the look, yet not found
                    continue;
                }
                const std::string said = hook({}, *app, rv).Message();
                if (said.substr(0, said.find('/')) != std::to_string(i)) wrong.fetch_add(1);
            }
        }
    });
    auto app = application::New();
    for (int i = 0; i < kNodes; ++i) {
        em->SetReadEvent(text(i), 13, hookOf(i, 0));
        registered.store(i + 1);
        // Every third registration also replaces an earlier node's hook.
        if (i % 3 == 2) em->SetReadEvent(text(i / 2), 13, hookOf(i / 2, i));
        const auto rv = Rv(text(i), 13);
        const ui::ReadEvent hook = em->GetReadEvent(rv);
        ASSERT_TRUE(hook) << text(i) << " not found right after its registration";
        EXPECT_EQ(hook({}, *app, rv).Message().substr(0, std::to_string(i).size() + 1), std::to_string(i) + "/");
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0) << "lookups on the other thread missed or mixed up hooks";
    // The newest hook of each node, and none for a node that never had one, or for an
    // attribute it has none for.
    for (int i = 0; i < kNodes; ++i) {
        int newest = 0;
        for (int j = 2; j < kNodes; j += 3)
            if (j / 2 == i) newest = j;
        const auto rv = Rv(text(i), 13);
        EXPECT_EQ(Call(em->GetReadEvent(rv), rv), std::to_string(i) + "/" + std::to_string(newest)) << text(i);
        EXPECT_FALSE(em->GetReadEvent(Rv(text(i), 3))) << text(i);
    }
    EXPECT_FALSE(em->GetReadEvent(Rv(text(kNodes), 13)));
    EXPECT_FALSE(em->GetReadEvent(Rv("ns=3;s=Series/", 13)));
}

TEST(EventManager, HookRunsOutsideTheLockAndMayCallTheManager) {
    auto em = event_manager::New();
    em->SetReadEvent("i=1", 13, [m = em.get()](const ui::RequestContext& ctx, ui::Application&, const tns::ReadValueId&) {
        // A sampling read passes no context; the hook must not depend on one.
        EXPECT_FALSE(ctx.Stop.stop_possible());
        m->SetReadEvent("i=2", 13, Named("added by a hook"));
        return Error{};
    });
    auto rv = Rv("i=1", 13);
    EXPECT_EQ(Call(em->GetReadEvent(rv), rv), "");
    auto rv2 = Rv("i=2", 13);
    EXPECT_EQ(Call(em->GetReadEvent(rv2), rv2), "added by a hook");
}

TEST(EventManager, KeepsTheSingleHooks) {
    auto em = event_manager::New();
    int closes = 0;
    em->SetCloseChannelEvent([&](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) { ++closes; });
    em->SetAcceptEvent([](const std::shared_ptr<ui::Endpoint>&, const std::shared_ptr<ui::SecureChannel>&) {
        return Error::Text("refused");
    });
    auto close = em->GetCloseChannelEvent();
    ASSERT_TRUE(close);
    close(nullptr, nullptr);
    EXPECT_EQ(closes, 1);
    auto accept = em->GetAcceptEvent();
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept(nullptr, nullptr).Message(), "refused");
}

}  // namespace
}  // namespace velmora
