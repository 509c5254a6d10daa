// ws_test_server: the web client API's WebSocket on loopback, driven over standard input,
// for the end-to-end tests and the benchmark.
//
//   ws_test_server <log folder> [--workers N] [--write-timeout-ms N] [--message-limit N]
//                  [--project <working folder> --settings <settings file>]
//
// Prints "ready <port>", then answers one line per command:
//   login NAME          -> "session <id>"     a login session of user NAME
//   nologin             -> "session <id>"     a session whose user has no text "login"
//   advance SECONDS     -> "ok"               moves the sessions' clock on
//   event TYPE JSON     -> "sent <ms>"        raises the event here, in the command thread
//   threads             -> "threads <n>"      the process's thread count
//   connections         -> "connections <n>"  WebSocket requests being handled
//   quit                                      closes the server and ends
// With --project, the program's own handlers serve the project store
// "<working folder>/cfg/main.cfg", and these commands join:
//   state N             -> "state N"          the run state set under the command lock
//   cpu                 -> "cpu <allowed> <Cfg.CPU>"   processors this thread may use
//   gettype NAME        -> "type NAME <path> <refName>" or "type NAME error <code>"
//   put FOLDER JSON     -> "put ok" or "put error <text>"   a document written directly
//   get FOLDER KEY      -> "doc <json>" or "doc missing"
// The log lines (INFO, ERROR) go to standard output too.
//
// Without --project, test handlers: "select" raises event 0 with {"cmd":"insert","items":[p]} and then
// replies with p; "exec" replies with an empty "p"; "insert" replies with a "p" that
// cannot be encoded; "update" fails with a store error (default code 12000).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/cust_error.h"
#include "app/logger.h"
#include "app/server_assembly.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/server.h"
#include "app/web_client_api/util.h"
#include "app/web_client_api/ws.h"
#include "store/pdb/cust_error/cust_error.h"
#include "platform/processors.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/select.h"

using namespace velmora;

namespace {

std::atomic<int64_t> fakeNow{1'700'000'000};

int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

void Say(const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
}

web_client_api::PacketHandlersT TestHandlers(event::EventSystemT& bus) {
    using web_client_api::InPacketT;
    using web_client_api::SessionT;
    using web_client_api::web_api_types::OutPacketT;
    web_client_api::PacketHandlersT h;
    h.SelectFrom = [&bus](SessionT&, const InPacketT& in, OutPacketT& out) {
        bus.Send(event::Inserted, pdb::Map{{"cmd", "insert"}, {"items", pdb::List{in.Param}}});
        out.Param = in.Param;
    };
    h.Exec = [](SessionT&, const InPacketT&, OutPacketT& out) { out.Param = pdb::Map{}; };
    h.Insert = [](SessionT&, const InPacketT&, OutPacketT& out) { out.Param = pdb::Map{{"x", std::nan("")}}; };
    h.Update = [](SessionT&, const InPacketT&, OutPacketT& out) {
        web_client_api::util::FillError(out, pdb::cust_error::FolderNotFound(), 12000);
    };
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_test_server <log folder> [--workers N] [--write-timeout-ms N] [--message-limit N]\n");
        return 2;
    }
    std::string logDir = argv[1];
    if (!logDir.ends_with('/')) logDir += '/';
    // The program's objects, as start-up makes them; they outlive the server.
    web_client_api::ObjectsT objects;
    web_client_api::WebSocketOptionsT wsOpts;
    wsOpts.Handlers = TestHandlers(objects.Event);
    wsOpts.Events = &objects.Event;
    std::string projectDir, settingsFile;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--project") { projectDir = argv[i + 1]; continue; }
        if (a == "--settings") { settingsFile = argv[i + 1]; continue; }
        long long v = std::stoll(argv[i + 1]);
        if (a == "--workers") wsOpts.Workers = static_cast<size_t>(v);
        else if (a == "--write-timeout-ms") wsOpts.WriteTimeout = std::chrono::milliseconds(v);
        else if (a == "--message-limit") wsOpts.MessageLimit = static_cast<size_t>(v);
    }
    logger::Init(logDir);
    if (!projectDir.empty()) {
        // Takes the process's starting processor set before any narrowing.
        (void)processors::SetLimit(0);
        if (Error e = objects.Prj.Open(projectDir + "/cfg/main.cfg", settingsFile)) {
            std::fprintf(stderr, "open project: %s\n", e.Message().c_str());
            return 1;
        }
        // Builds as the program's do, with the settings beside this tool.
        auto installed = settings::Settings::ReadInstalled();
        objects.Build = project::ProgramBuildEnv(installed ? *installed : settings::Settings{}, objects.Users);
        wsOpts.Handlers = web_client_api::DefaultPacketHandlers(objects);
    }

    wsOpts.Connections = &objects.WebApiConnections;
    web_client_api::ServerOptionsT opts;
    opts.Listen = {"127.0.0.1", 0};
    opts.ClientFolder = logDir;
    web_client_api::HttpServer server(opts, objects.Users, [] { return fakeNow.load(); });
    server.SetWebSocketHandler([wsOpts](web_client_api::UpgradeT& up) { web_client_api::wsClient(up, wsOpts); });
    if (Error e = server.Listen()) {
        std::fprintf(stderr, "listen: %s\n", e.Message().c_str());
        return 1;
    }
    std::jthread serving([&] {
        if (Error e = server.Serve()) std::fprintf(stderr, "serve: %s\n", e.Message().c_str());
    });
    Say("ready " + std::to_string(server.Port()));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string cmd = line.substr(0, line.find(' '));
        std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        if (cmd == "login") {
            auto user = std::make_shared<const pdb::Doc>(pdb::Doc{{"login", rest}, {"name", rest}});
            Say("session " + server.Sessions().Add(user));
        } else if (cmd == "nologin") {
            auto user = std::make_shared<const pdb::Doc>(pdb::Doc{{"name", "nobody"}});
            Say("session " + server.Sessions().Add(user));
        } else if (cmd == "advance") {
            fakeNow += std::stoll(rest);
            Say("ok");
        } else if (cmd == "event") {
            std::string type = rest.substr(0, rest.find(' '));
            pdb::Doc payload;
            if (Error e = pdb::encoders::Json.Unmarshal(rest.substr(type.size() + 1), payload)) {
                Say("bad event: " + e.Message());
                continue;
            }
            auto start = std::chrono::steady_clock::now();
            objects.Event.Send(std::stoi(type), payload);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            Say("sent " + std::to_string(ms.count()));
        } else if (cmd == "threads") {
            Say("threads " + std::to_string(ThreadCount()));
        } else if (cmd == "connections") {
            Say("connections " + std::to_string(objects.WebApiConnections.load()));
        } else if (cmd == "state") {
            std::lock_guard lock(objects.Prj.CommandMX);
            objects.Prj.SetState(std::stoi(rest));
            Say("state " + rest);
        } else if (cmd == "cpu") {
            Say("cpu " + std::to_string(processors::Allowed()) + " " + std::to_string(objects.Cfg.CPU.load()));
        } else if (cmd == "gettype") {
            auto key = objects.Prj.GetType(rest);
            if (key) Say("type " + rest + " " + key->FullPath + " " + key->RefName);
            else if (const auto* own = cust_error::Own(key.error())) Say("type " + rest + " error " + std::to_string(own->Code));
            else Say("type " + rest + " error " + key.error().Message());
        } else if (cmd == "put" || cmd == "get") {
            std::string folder = rest.substr(0, rest.find(' '));
            std::string arg = rest.size() > folder.size() ? rest.substr(folder.size() + 1) : "";
            if (cmd == "put") {
                pdb::Doc doc;
                Error e = pdb::encoders::Json.Unmarshal(arg, doc);
                if (!e) e = objects.Prj.DB->NewInsert().To(folder).Insert(doc);
                Say(e ? "put error " + e.Message() : "put ok");
            } else {
                auto recs = objects.Prj.DB->NewSelect().From(folder).PKs({arg}).Select();
                std::expected<std::string, Error> text = std::unexpected(Error::Text("missing"));
                if (recs && !recs->empty()) text = pdb::encoders::Json.Marshal(recs->front().Data);
                Say(text ? "doc " + *text : "doc missing");
            }
        } else if (cmd == "quit") {
            break;
        } else {
            Say("unknown command");
        }
    }
    server.Close();
    return 0;
}
