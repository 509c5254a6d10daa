#pragma once
// The project: the object that owns the project store and the library of document types,
// from which the OPC UA server is built. The program has one, Prj of the objects start-up
// makes (web_client_api/objects.h).
//
// The store "./cfg/main.cfg" keeps every document in a file of its own, named by its
// primary key, with the options of its folder (a deeper entry overrides a shallower one):
//
//   folder             tag      primary key  sealed under
//   (any other, "/")   prj      refName      -
//   /.dir_lib          lib      refName      -
//   /.dir_lib/.keys    keys     Key          -
//   /.dir_types        types    refName      -
//   /.dir_actions      actions  refName      -
//   /.dir_dbs          dbs      refName      the server folders key
//   /.dir_opc          opc      refName      the server folders key
//   /.userStore        store    key          the user folders key
//   /.store            store    key          the user folders key
//
// The documents below a document lie in the folder ".dir_" + its refName beside it: servers
// in /.dir_opc, the bases of server S in /.dir_opc/.dir_S, and so on; the root document
// "opc" lies in "/". The two keys come from the installation's settings (store_key.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/event.h"
#include "app/store_key.h"
#include "app/types.h"
#include "platform/error.h"
#include "store/pdb/options.h"
#include "store/pdb/project_db.h"

namespace velmora::settings {
class Settings;  // platform/settings.h
}

namespace velmora::ui {
class Context;
}

namespace velmora::project {

struct ConfigT;  // config_build.h

// The program version: the banner, the start-up log line, the web client API's server
// version and the server's build information.
inline constexpr std::string_view Version = "1.0.3";

// The keys' settings and the defaults that stores written without a setting are sealed under.
inline constexpr std::string_view ServerFoldersKeySetting = "ServerFoldersKey";
inline constexpr std::string_view ServerFoldersKeyDefault = "purple otter swims past old mill";
inline constexpr std::string_view UserFoldersKeySetting = "UserFoldersKey";
inline constexpr std::string_view UserFoldersKeyDefault = "green heron waits near deep pool";

// The store file the program opens at start-up.
inline constexpr std::string_view StoreFile = "./cfg/main.cfg";
// The folder of the library keys.
inline constexpr std::string_view LibKeysFolder = "/.dir_lib/.keys";

// The folder options of the project store, with the two sealing keys.
pdb::OptionsT StoreOptions(const std::string& serverKey, const std::string& userKey);

// The key rules of the project store whose root folder is `root` (a file-system path).
std::vector<store_key::RuleT> KeyRules(const std::string& root);

// The run states.
inline constexpr int StateStopped = 0;
inline constexpr int StateStarting = 1;
inline constexpr int StateRunning = 2;

// The kinds of long operation.
inline constexpr int64_t LongOperationCopy = 0;   // the copy into the OPC tree
inline constexpr int64_t LongOperationBuild = 1;  // the build

// One long operation's progress record, as the browser clients follow it.
struct LongOperationT {
    int64_t Code = 0;
    std::string Id;
    int64_t Status = 0;  // 0 created, 1 under way, 2 finished
    int64_t Total = 0;
    int64_t Current = 0;
    int64_t stamp = 0;  // the Unix second of the last update sent; not sent itself

    // {"code", "id", "status", "total", "current"}.
    pdb::Value ToValue() const;
};

// One open secure channel of the OPC UA endpoint, as the browser client lists it.
struct OpcConnectionT {
    std::string User;            // always empty
    int64_t ConnectionTime = 0;  // when the channel was created, ms since 1970-01-01 UTC
    int64_t SecureMode = 0;      // 1 None, 2 Sign, 3 SignAndEncrypt
    std::string Policy;          // the channel's security policy URI

    // {"user", "connectionTime", "secureMode", "policy"}.
    pdb::Value ToValue() const;
};

class ProjectT {
public:
    // Opens the store `file` (its root folder is the text before the last "/", the rest
    // its name) under the keys of the installation's settings, loads the library and sets
    // Opened. Fails when the keys cannot be had or a library key cannot be read.
    [[nodiscard]] Error Open(std::string_view file);
    // The same with the settings file `settingsPath`.
    [[nodiscard]] Error Open(std::string_view file, const std::string& settingsPath);
    // The same with settings already read; keys made for the store are added to them.
    [[nodiscard]] Error Open(std::string_view file, settings::Settings& s);

    // The library key of type `name` with Item holding the type's document, read from the
    // store at every call. Errors: LibItemTypeNotExist (14014) when the type is not in the
    // library or its document does not exist; the store's error when the document cannot
    // be read; a decoding error when it does not fit DocT.
    [[nodiscard]] std::expected<types::LibKeyT, Error> GetType(std::string_view name) const;

    // The library table (keys without Item), a copy.
    std::map<std::string, types::LibKeyT, std::less<>> Lib() const;
    // Enters a key under its Key, replacing one of that name.
    void SetLibKey(types::LibKeyT key);
    // Takes the key `name` out; an absent key is no error.
    void RemoveLibKey(std::string_view name);
    // Takes the key `old` out and enters `key` in one step, so that no look-up finds the
    // type under both names or under neither.
    void ReplaceLibKey(std::string_view old, types::LibKeyT key);

    // Set once the store is open; read by the web client API's handlers.
    std::atomic<bool> Opened{false};
    // The project store; set by Open before any other thread uses the project.
    std::shared_ptr<pdb::ProjectDbT> DB;

    // ---- run state, run and stop
    //
    // The browser client's commands that test or change the run state (build, run, stop,
    // build-and-run, the copy into the OPC tree, the document changes that need state 0)
    // hold CommandMX from their test of the state to their end; Run, Stop, SetConfig and
    // the connection functions expect it held. Lock order: CommandMX, then longMX (the
    // long-operation functions), then a WebSocket's write lock (an observer writing an
    // event); the event bus's own lock is held only while Send copies its table.
    std::mutex CommandMX;

    // 0 stopped, 1 starting, 2 running.
    int State() const { return state_.load(std::memory_order_acquire); }
    // Sends event 6 {"state": state} to every observer, which still reads the old state,
    // then stores it.
    void SetState(int state);

    // Starts the last built server: state 1, a new run context, the processing chain run
    // once, then the wait until every listening endpoint listens; state 2 and "OPC UA
    // server start" at INFO. Without a build: ConfigNotBuild (16001), state 0. A failure
    // cancels the run context, closes the endpoints that already listen and gives state 0
    // and the error. A server that is not stopped: RunInvalidState (16000), nothing changed.
    [[nodiscard]] Error Run();
    // Cancels the run context and closes the application (history database, subscriptions,
    // sessions, endpoints with their channels), then waits for the run's threads; state 0
    // and "OPC UA server stop " at INFO. A close error comes back and the state stays 2.
    [[nodiscard]] Error Stop();

    // The configuration of the last successful build (none before); the build only
    // replaces it, so a stopped server runs again from it.
    std::shared_ptr<ConfigT> Config() const;
    void SetConfig(std::shared_ptr<ConfigT> cfg);

    // The open secure channels of the running server's first endpoint, keyed by the
    // client socket's remote address ("host:port"); empty without a server.
    std::map<std::string, OpcConnectionT> GetOpcConnections() const;
    // Closes the channel of `address`: RunInvalidConnectionAddress (16003) when no channel
    // has it, else the close's error.
    [[nodiscard]] Error KillOpcConnections(std::string_view address);

    // The longest Run waits for an endpoint to listen (its certificate may be made first).
    std::chrono::milliseconds ListenTimeout = std::chrono::seconds(30);
    // The bus the state and progress events go to (the program's: Event of its objects);
    // none: they go nowhere.
    event::EventSystemT* Events = nullptr;

    // ---- long operations
    //
    // Records live in a table from their creation to their removal; each function takes
    // longMX and sends event 7 with a copy of the record while holding it. The operation
    // changes Total and Current only through LongOperationAdd.
    std::shared_ptr<LongOperationT> LongOperationCreate(int64_t code, int64_t total);
    // Status 1, the record entered again; event 7 when forced, or when at least one Unix
    // second has passed since the last one sent.
    void LongOperationUpdate(const std::shared_ptr<LongOperationT>& op, bool forced);
    // Status 2, event 7, and out of the table.
    void LongOperationRemove(const std::shared_ptr<LongOperationT>& op);
    // Raises Total and Current.
    void LongOperationAdd(const std::shared_ptr<LongOperationT>& op, int64_t total, int64_t current);
    // The record of `id` in the table, or none.
    std::shared_ptr<LongOperationT> LongOperation(std::string_view id) const;
    // Copies of the records under way, by Id.
    std::map<std::string, LongOperationT> LongOperationTable() const;
    // Whether a long operation was ever created: the browser client tells "none yet" from
    // "none under way".
    bool LongOperationsMade() const;
    // The current Unix second; the system clock unless a test sets it. Set before use.
    std::function<int64_t()> UnixSecond;

private:
    // Sends to Events, when there is one.
    void send(int type, const pdb::Value& payload) const;

    std::atomic<int> state_{StateStopped};

    // Guard cfg_ and ctx_ for the moment of a copy or a replacement only (a leaf lock);
    // what Run and Stop do with them is serialised by CommandMX.
    mutable std::mutex runMu_;
    std::shared_ptr<ConfigT> cfg_;
    std::shared_ptr<ui::Context> ctx_;

    // Guards longOperationCodes and every field of the records in it. Taken after
    // CommandMX; the observers that the events reach take a socket's write lock under it.
    mutable std::mutex longMX;
    // Made at first use.
    std::unique_ptr<std::map<std::string, std::shared_ptr<LongOperationT>, std::less<>>> longOperationCodes;

    // Over lib_ alone. The innermost lock: nothing else is taken while it is held, and it
    // is never held while the store is read.
    mutable std::mutex libMu_;
    std::map<std::string, types::LibKeyT, std::less<>> lib_;
};

// Stops a running server at the end of the process in a thread of its own, so that the
// caller can give up waiting: the rows that the time-series bases still hold are sent
// before the process ends, and a stop that hangs does not keep the process alive.
class StopForExit {
public:
    // Starts the stop (under the command lock, only when the state is 2); on this thread
    // when the system has no thread to give.
    explicit StopForExit(ProjectT& prj);
    // Joins the stop thread.
    ~StopForExit();
    StopForExit(const StopForExit&) = delete;
    StopForExit& operator=(const StopForExit&) = delete;

    // Whether the stop has finished within `limit`; its error (logged at ERROR) stays
    // behind in Err.
    bool Wait(std::chrono::milliseconds limit);
    Error Err() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    Error err_;
    std::jthread thread_;
};

// The setting of how long the process waits for the stop at a signal, in seconds
// (a positive whole number), and its default.
inline constexpr std::string_view StopTimeoutSetting = "SignalStopTimeout";
inline constexpr std::chrono::seconds StopTimeoutDefault{5};

}  // namespace velmora::project
