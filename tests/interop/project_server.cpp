// The project side of the end-to-end run test: a working folder with a seeded store, one
// time-series server (the simulator at --tsdb-port) with base "alpha" and its Double
// series "temp" (node "s=S/alpha/temp"), built with the real server assembly and run.
// Prints "ready <url>" once the server runs, or "run error <text>"; then answers one line
// per command read from standard input, each as "answer <command> <result>":
//
//     state          the run state
//     list           the OPC UA connections as JSON
//     kill ADDRESS   drops a connection: "ok" or the error
//     stop, run      "ok" or the error
//
// The users store (./cfg/users) starts with its default user "admin", password
// "interop-admin".
//
// SIGINT and SIGTERM end it as they end the program (a running server is stopped first);
// the end of standard input counts as SIGTERM.
//
//     project_server --dir D --tsdb-port P --nodeset FILE [--opc-port N]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/config_build.h"
#include "app/logger.h"
#include "app/main/startup.h"
#include "app/project.h"
#include "app/server_assembly.h"
#include "app/users/users.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/tcp.h"
#include "seed_store/seed.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

std::mutex outMu;

// The initial password of the users store's default user "admin".
constexpr std::string_view AdminPassword = "interop-admin";

void Say(const std::string& line) {
    std::lock_guard lock(outMu);
    std::cout << line << std::endl;
}

std::string Arg(int argc, char** argv, const std::string& name, const std::string& def = {}) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return def;
}

Error Put(project::ProjectT& prj, const std::string& folder, const pdb::Doc& doc) {
    return prj.DB->NewInsert().To(folder).Insert(doc);
}

std::string Answer(project::ProjectT& prj, const std::string& line) {
    std::lock_guard lock(prj.CommandMX);
    if (line == "state") return std::to_string(prj.State());
    if (line == "list") {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& [address, c] : prj.GetOpcConnections()) {
            j[address] = {{"user", c.User},
                          {"connectionTime", c.ConnectionTime},
                          {"secureMode", c.SecureMode},
                          {"policy", c.Policy}};
        }
        return j.dump();
    }
    Error e;
    if (line.starts_with("kill ")) {
        e = prj.KillOpcConnections(line.substr(5));
    } else if (line == "stop") {
        e = prj.Stop();
    } else if (line == "run") {
        e = prj.Run();
    } else {
        return "unknown command";
    }
    return e ? e.Message() : "ok";
}

}  // namespace

int main(int argc, char** argv) {
    signals::IgnoreBrokenPipe();
    const fs::path dir = Arg(argc, argv, "--dir");
    const std::string tsdbPort = Arg(argc, argv, "--tsdb-port");
    const std::string nodeset = Arg(argc, argv, "--nodeset");
    std::string opcPort = Arg(argc, argv, "--opc-port");
    if (dir.empty() || tsdbPort.empty() || nodeset.empty()) {
        std::cerr << "usage: project_server --dir D --tsdb-port P --nodeset FILE [--opc-port N]\n";
        return 2;
    }
    if (opcPort.empty()) {
        auto free = tcp::PortToListenOnLater("127.0.0.1");
        if (!free) return 1;
        opcPort = std::to_string(*free);
    }
    std::error_code ec;
    fs::create_directories(dir / "log", ec);
    fs::current_path(dir, ec);
    if (ec) {
        std::cerr << "cd " << dir << ": " << ec.message() << "\n";
        return 1;
    }
    // The build names the nodeset file and the certificate relative to the working folder.
    fs::create_symlink(fs::absolute(nodeset), "Opc.Ua.NodeSet2.xml", ec);
    const std::string settings = (fs::current_path() / "velmora.settings").string();
    std::ofstream(settings) << "InstallPath=.\n";

    logger::Init("./log/");
    if (Error e = signals::BlockTermination()) {
        std::cerr << e.Message() << "\n";
        return 1;
    }
    const std::string store = "./cfg/main.cfg";
    auto fail = [](const Error& e) {
        std::cerr << e.Message() << "\n";
        return 1;
    };
    if (Error e = seed_store::Seed(store, settings, {"127.0.0.1:" + opcPort, "/velmora"})) return fail(e);
    // The process ends by _Exit under the command thread, so these outlive every user.
    project::ProjectT prj;
    users::LoginsT logins;
    if (Error e = prj.Open(store, settings)) return fail(e);
    // The web client's users, whose names and passwords also log in over OPC UA: a fresh
    // store holds the one default user "admin" with this initial password.
    fs::create_directories(std::string(users::StoreFolder), ec);
    auto userStore = pdb::Open(users::StoreFile, users::StoreOptions(std::string(users::DefaultStoreKey)));
    if (!userStore) return fail(userStore.error());
    if (Error e = logins.Load(*userStore, users::InitialPasswordT{std::string(AdminPassword), ""})) return fail(e);
    if (Error e = Put(prj, "/.dir_opc", pdb::Doc{{"refName", "S"},
                                            {"type", "opcDbServer"},
                                            {"props", pdb::Map{{"inWork", true},
                                                               {"ip", "127.0.0.1"},
                                                               {"port", tsdbPort},
                                                               {"login", "tester"},
                                                               {"pass", "secret"}}}}))
        return fail(e);
    if (Error e = Put(prj, "/.dir_opc/.dir_S",
                      pdb::Doc{{"refName", "alpha"}, {"type", "opcDbBase"}, {"props", pdb::Map{{"inWork", true}}}}))
        return fail(e);
    if (Error e = Put(prj, "/.dir_opc/.dir_S/.dir_alpha", pdb::Doc{{"refName", "temp"},
                                                              {"type", "opcDbSeries"},
                                                              {"props", pdb::Map{{"inWork", true},
                                                                                 {"id", 1},
                                                                                 {"type", 10},
                                                                                 {"viewTimeMod", 0},
                                                                                 {"access", 1},
                                                                                 {"nodeId", "s=S/alpha/temp"}}}}))
        return fail(e);

    // As the program builds and stops: the installation's settings (those beside this
    // program), read once.
    const auto read = settings::Settings::ReadInstalled();
    const settings::Settings installed = read ? *read : settings::Settings{};
    {
        std::lock_guard lock(prj.CommandMX);
        // OPC UA user-name logins are checked against the users above.
        project::BuildEnvT env = project::ProgramBuildEnv(installed, logins);
        if (Error e = project::BuildProject(prj, env)) return fail(e);
        if (Error e = prj.Run()) {
            Say("run error " + e.Message());
        } else {
            Say("ready opc.tcp://127.0.0.1:" + opcPort + "/velmora");
        }
    }

    // Commands until standard input ends, which then stands for SIGTERM.
    std::thread commands([&prj] {
        std::string line;
        while (std::getline(std::cin, line)) Say("answer " + line + " " + Answer(prj, line));
        ::kill(::getpid(), SIGTERM);
    });
    commands.detach();  // blocked in a read of standard input; the process ends under it

    auto sig = signals::WaitTermination();
    if (!sig) return fail(sig.error());
    const int code = main::EndAtSignal(*sig, main::StopTimeout(installed), prj);
    std::fflush(stdout);
    std::_Exit(code);
}
