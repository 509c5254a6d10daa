// Two sets of the program's objects in one process, each served by the packet handlers made
// on it: a document change reaches only its own store and its own bus, and each project's
// run state rules its own changes.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/web_client_api/objects.h"
#include "app/web_client_api/ws.h"
#include "no_writer.h"
#include "store/pdb/encoders/json.h"
#include "store/store_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using web_client_api::InPacketT;
using web_client_api::web_api_types::OutPacketT;

// One program: its objects over a store of its own, the handlers made on them and the
// event types its bus carried.
struct Program {
    explicit Program(const std::string& folder) {
        auto db = pdb::Open(folder + "/cfg/main.cfg", project::StoreOptions(std::string(32, 's'), std::string(32, 'u')));
        if (!db) {
            ADD_FAILURE() << db.error().Message();
            return;
        }
        objects.Prj.DB = *db;
        objects.Prj.Opened = true;
        handlers = web_client_api::DefaultPacketHandlers(objects);
        key = objects.Event.Attach([this](int type, const pdb::Value&) {
            std::lock_guard lock(mu);
            events.push_back(type);
        });
    }
    ~Program() { objects.Event.Detach(key); }

    // The reply to one packet of the browser client.
    OutPacketT Send(const std::string& packet) {
        auto in = InPacketT::Decode(packet);
        EXPECT_TRUE(in) << packet;
        OutPacketT out;
        if (!in) return out;
        out.Command = in->Command;
        out.Id = in->Id;
        const web_client_api::PacketHandler& h = in->Command == "insert" ? handlers.Insert : handlers.SelectFrom;
        h(session, *in, out);
        return out;
    }
    std::vector<int> Events() {
        std::lock_guard lock(mu);
        return events;
    }

    web_client_api::ObjectsT objects;
    web_client_api::PacketHandlersT handlers;
    web_client_api::SessionT session{"admin", "127.0.0.1:5000", std::make_shared<testing::NoWriter>(), 300ms};
    int key = -1;
    std::mutex mu;  // guards events
    std::vector<int> events;
};

std::string Listed(const OutPacketT& out) {
    auto text = pdb::encoders::Json.Marshal(pdb::Doc{{"p", out.Param}});
    return out.Code != 0 ? "error " + out.Description : text ? *text : text.error().Message();
}

TEST(WebObjects, TwoProgramsInOneProcessServeEachItsOwnProject) {
    testing::TempDir dirA, dirB;
    Program a(dirA.Path()), b(dirB.Path());
    const std::string insert =
        R"({"cmd":"insert","id":"1","p":{"path":"root/lib","items":[{"refName":"pumps","type":"Folder"}]}})";
    const std::string select = R"({"cmd":"select","id":"2","p":{"path":"root/lib"}})";

    ASSERT_EQ(a.Send(insert).Code, 0);
    EXPECT_NE(Listed(a.Send(select)).find("pumps"), std::string::npos) << Listed(a.Send(select));
    EXPECT_EQ(Listed(b.Send(select)), R"({"p":{"recs":[]}})") << "b sees a's store";
    EXPECT_EQ(a.Events(), std::vector<int>{event::Inserted});
    EXPECT_EQ(b.Events(), std::vector<int>{}) << "b's bus carried a's event";

    // A running project refuses changes; the other, stopped, takes them.
    {
        std::lock_guard lock(a.objects.Prj.CommandMX);
        a.objects.Prj.SetState(project::StateRunning);
    }
    EXPECT_EQ(a.Send(insert).Code, 16000);
    EXPECT_EQ(b.Send(insert).Code, 0) << "a's run state ruled b";
    EXPECT_NE(Listed(b.Send(select)).find("pumps"), std::string::npos);
    EXPECT_EQ(a.Events(), (std::vector<int>{event::Inserted, event::RunState}));
    EXPECT_EQ(b.Events(), std::vector<int>{event::Inserted});
}

}  // namespace
}  // namespace velmora
