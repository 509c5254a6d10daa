// The dispatch table says which requests need a session; the handlers decide it. Every row
// with the flag is refused without a session, every row without it is served (or refused
// for another cause), so the table and the handlers cannot drift apart.
#include <gtest/gtest.h>

#include "messages/tns/read_write.h"
#include "messages/tns/registry.h"
#include "services/service/receive_service_set.h"
#include "services/service_fixture.h"

namespace velmora::service_test {
namespace {

// Keeps the reply its predecessor hands on.
class KeepReply final : public ui::Service {
public:
    ui::Services NextServices() const override { return {}; }
    void SetNextServices(ui::Services) override {}
    ui::RunResult Run(ui::Context&, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>&,
                      const std::shared_ptr<ui::Application>&) override {
        Reply = m;
        return {};
    }
    std::shared_ptr<ui::Message> Reply;
};

class SessionFlag : public ServiceFixture {};

TEST_F(SessionFlag, EveryRowThatNeedsASessionRefusesARequestWithoutOneAndNoOtherRowDoes) {
    auto set = service::NewReceiveServiceSet();
    size_t flagged = 0;
    for (const service::ServiceRow& row : service::ServiceRows()) {
        SCOPED_TRACE(std::string(row.Request));
        // The secure-channel rows are the stack's; their stages answer no request body.
        if (row.Request == "i=446" || row.Request == "i=452") {
            EXPECT_FALSE(row.NeedsSession);
            continue;
        }
        std::shared_ptr<ui::Service> stage = (*set).*(row.Field);
        ASSERT_NE(stage, nullptr);
        auto keep = std::make_shared<KeepReply>();
        ui::Append(stage, {keep});
        // A request as the registry makes it: its header names no session.
        auto made = tns::New(ua::NodeId(std::string(row.Request)));
        ASSERT_TRUE(made.has_value()) << made.error().Message();
        std::shared_ptr<opc::UA> body(std::move(*made));
        // A Read with nothing to read is refused for that before its session is looked at.
        if (auto* read = dynamic_cast<tns::ReadRequest*>(body.get())) {
            tns::ReadValueId id;
            id.NodeId = ua::NodeId("i=2258");
            id.AttributeId = attribute_id::AttributeId::Value;
            read->NodesToRead = std::vector{id};
        }
        auto msg = std::make_shared<ui::MSG>(ui::message_type::Final, 0, kChannelId,
                                             std::make_shared<ui::SymmetricSecurityHeader>(1), 0, 3,
                                             std::string(row.Request), body);
        ui::RunResult r = stage->Run(ctx, buf, msg, ch.Channel, nullptr, app);
        EXPECT_TRUE(r.Err.Ok()) << r.Err.Message();
        ASSERT_NE(keep->Reply, nullptr) << "no reply";
        const sc::StatusCode got = FaultOf(keep->Reply);
        const bool refusedForSession = got == sc::BadSessionIdInvalid || got == sc::BadSessionNotActivated;
        EXPECT_EQ(refusedForSession, row.NeedsSession) << "answered " << got.Reason();
        flagged += row.NeedsSession;
    }
    // Discovery, the secure channel, CreateSession and the unserved AddNodes need none.
    EXPECT_EQ(flagged, service::ServiceRows().size() - 6);
}

}  // namespace
}  // namespace velmora::service_test
