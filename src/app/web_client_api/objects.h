#pragma once
// The program's objects that the web client API works on: the project Prj, the options
// record Cfg, the users Users and the event bus Event, with what every build starts from.
// Start-up makes them once and hands them to the web client API (server.h), whose handlers
// reach them only through it; a tool or a test makes its own, and two of them live side
// by side in one process.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/config.h"
#include "app/config_build.h"
#include "app/event.h"
#include "app/project.h"
#include "app/users/users.h"

namespace velmora::web_client_api {

class HttpServer;  // server.h

// The web client API's server that Open made and Start serves, until Stop, which also
// keeps a later Open from making one.
struct WebServerT {
    std::mutex Mu;  // guards the fields below
    std::shared_ptr<HttpServer> Running;
    bool Stopped = false;
};

struct ObjectsT {
    ObjectsT() { Prj.Events = &Event; }
    ObjectsT(const ObjectsT&) = delete;
    ObjectsT& operator=(const ObjectsT&) = delete;

    // The options record: the web client API's address, the OPC path separator, the
    // processor limit last applied.
    config::CfgT Cfg;
    // Every WebSocket observes it; the project's state and progress events go to it.
    event::EventSystemT Event;
    // The browser client's users; the program's builds check OPC UA user-name logins
    // against them too.
    users::LoginsT Users;
    // What the commands "build" and "buildAndRun" start each build from (config_build.h):
    // the assembly and the installation's settings for it. Without Assemble a build fails.
    project::BuildEnvT Build;
    // The WebSockets of the web client API being served now.
    std::atomic<int64_t> WebApiConnections{0};
    // After what its server uses (Users, Event, WebApiConnections), so that it goes first.
    WebServerT Web;
    // Last, so that it goes first: the server it holds checks logins against Users and
    // sends to Event.
    project::ProjectT Prj;
};

}  // namespace velmora::web_client_api
