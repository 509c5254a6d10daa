// A system that refuses new threads (its thread limit, no memory for a stack): every
// service path that starts one answers with an error of its own operation instead of
// letting std::system_error end the process, leaves nothing half made behind, and works
// again once threads start.
#include <gtest/gtest.h>

#include "messages/tns/monitored_items.h"
#include "messages/tns/subscriptions.h"
#include "services/service/monitored_item_services.h"
#include "services/service/subscription_services.h"
#include "services/service_fixture.h"
#include "services/subscriptions/manager.h"
#include "services/ui/scheduler.h"
#include "thread_refusal.h"

namespace velmora::service_test {
namespace {

using namespace std::chrono_literals;
using testing::ThreadRefusal;

// The manager and the scheduler are handed to the app and kept here as well, so a test can send a
// request through a service and then look straight at what it left in either of them.
class ThreadRefusals : public ServiceFixture {
public:
    void SetUp() override {
        // The lines below use app, so the base fixture is set up before them.
        ServiceFixture::SetUp();
        auto made = subscriptions::NewManager("100ms", "60s", "10000ms", "3600000ms");
        ASSERT_TRUE(made.Err.Ok());
        manager = made.Manager;
        app->SetSubscriptions(manager);
        app->SetScheduler(scheduler);
        // The capabilities are copied, changed and set back as a whole, so the fields not named
        // here keep the values the base fixture gave them.
        ui::ServerCapabilities caps = app->ServerCapabilities();
        caps.MaxSubscriptions = 10;
        caps.MaxMonitoredItemsPerSubscription = 10;
        caps.OperationLimits.MaxMonitoredItemsPerCall = 10;
        caps.MinSupportedSampleRate = 100;
        app->SetServerCapabilities(caps);
    }
    void TearDown() override {
        // Close has to answer Ok as well in the tests that never call manager->Run().
        EXPECT_TRUE(manager->Close().Ok());
        EXPECT_TRUE(scheduler->Close().Ok());
    }
    // The raw message is returned, so a caller can read it either as a fault with FaultOf or as a
    // response with Answer.
    std::shared_ptr<ui::Message> CreateSubscription() {
        auto req = std::make_shared<tns::CreateSubscriptionRequest>();
        req->RequestedPublishingInterval = 1000;
        req->PublishingEnabled = true;
        return Call(service::CreateSubscription, req);
    }
    // Writes a new Variable node and asks for one reporting item on its Value. An absent result
    // list comes back as an empty vector, so callers check the size before they read r[0].
    std::vector<tns::MonitoredItemCreateResult> CreateItem(uint32_t subscriptionId, double sampling) {
        const std::string id = FreshId("Refused");
        tns::VariableNode n;
        n.NodeId = ua::NodeId(id);
        n.NodeClass = NodeClass::Variable;
        n.BrowseName = ua::QualifiedName{1, id};
        n.Value = ua::Variant::Scalar(1.0);
        // i=11 is the standard Double type, which matches the stored 1.0; access level 1 is the
        // bit for reading the current value.
        n.DataType = ua::NodeId("i=11");
        n.AccessLevel = 1;
        ui::SetVariableNode(Ns(), n);
        auto req = std::make_shared<tns::CreateMonitoredItemsRequest>();
        req->SubscriptionId = subscriptionId;
        req->TimestampsToReturn = 2;
        tns::MonitoredItemCreateRequest item;
        item.ItemToMonitor.NodeId = ua::NodeId(id);
        item.ItemToMonitor.AttributeId = attribute_id::AttributeId::Value;
        item.MonitoringMode = monitoring_mode::MonitoringMode::Reporting;
        item.RequestedParameters.SamplingInterval = sampling;
        item.RequestedParameters.QueueSize = 1;
        req->ItemsToCreate = std::vector{item};
        return Answer<tns::CreateMonitoredItemsResponse>(Call(service::CreateMonitoredItems, req), "i=754")
            .Results.value_or(std::vector<tns::MonitoredItemCreateResult>{});
    }

    std::shared_ptr<subscriptions::Manager> manager;
    // Built with the fixture object, before SetUp runs, which is why SetUp can already pass it to
    // the app.
    std::shared_ptr<ui::Scheduler> scheduler = ui::NewScheduler({});
};

TEST_F(ThreadRefusals, TheManagersAreNotLeftRunningWithoutTheirSweep) {
    {
        // The refusal lasts as long as this object lives. The inner braces end it, so the starts
        // after them get their threads.
        ThreadRefusal refuse;
        velmora::Error e = manager->Run();
        EXPECT_TRUE(e.Is(ui::ThreadNotStarted())) << e.Message();
        EXPECT_FALSE(manager->Sweeping());
        // The session table has a Run of its own; it must report the same error as the
        // subscription manager.
        auto otherSessions = session_manager::NewSessions();
        velmora::Error s = otherSessions->Run();
        EXPECT_TRUE(s.Is(ui::ThreadNotStarted())) << s.Message();
    }
    // Not marked as running: the next start is no "already running".
    velmora::Error e = manager->Run();
    EXPECT_TRUE(e.Ok()) << e.Message();
    EXPECT_TRUE(manager->Sweeping());
}

TEST_F(ThreadRefusals, ASubscriptionThatCannotPublishIsRefusedAndNotKept) {
    {
        ThreadRefusal refuse;
        EXPECT_EQ(FaultOf(CreateSubscription()), sc::BadResourceUnavailable);
        // Checked while threads are still refused: the failed request must not leave a
        // subscription that is counted but never publishes.
        EXPECT_EQ(manager->Len(), 0u);
    }
    auto ok = Answer<tns::CreateSubscriptionResponse>(CreateSubscription(), "i=790");
    EXPECT_EQ(manager->Len(), 1u);
    auto s = manager->Get(ok.SubscriptionId);
    ASSERT_NE(s, nullptr);

    // Modify restarts the publishing thread; refused, the request fails and a later
    // Modify starts it again.
    auto modify = std::make_shared<tns::ModifySubscriptionRequest>();
    modify->SubscriptionId = ok.SubscriptionId;
    // Created with 1000, changed to 500. The same request object is sent twice, first refused and
    // then accepted.
    modify->RequestedPublishingInterval = 500;
    {
        ThreadRefusal refuse;
        EXPECT_EQ(FaultOf(Call(service::ModifySubscription, modify)), sc::BadResourceUnavailable);
    }
    // FaultOf gives Good for an answer that is no fault, so this line checks for success.
    EXPECT_EQ(FaultOf(Call(service::ModifySubscription, modify)), sc::Good);
}

TEST_F(ThreadRefusals, AnItemWhosePollGroupCannotStartIsRefusedAndNotFiled) {
    auto ok = Answer<tns::CreateSubscriptionResponse>(CreateSubscription(), "i=790");
    auto s = manager->Get(ok.SubscriptionId);
    ASSERT_NE(s, nullptr);
    {
        ThreadRefusal refuse;
        auto r = CreateItem(ok.SubscriptionId, 700);
        ASSERT_EQ(r.size(), 1u);
        // Unlike a refused subscription, a refused item is no fault of the whole request: the
        // response arrives and the item's own result carries the error.
        EXPECT_EQ(r[0].StatusCode, sc::BadResourceUnavailable);
        EXPECT_TRUE(s->Items().empty());
        EXPECT_EQ(scheduler->Len(), 0u);
    }
    auto r = CreateItem(ok.SubscriptionId, 700);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].StatusCode, sc::Good);
    EXPECT_EQ(s->Items().size(), 1u);
    // One item, not two: the refused attempt left no entry behind in the 700 ms group.
    EXPECT_EQ(scheduler->PollGroup(700ms)->Len(), 1u);
}

}  // namespace
}  // namespace velmora::service_test
