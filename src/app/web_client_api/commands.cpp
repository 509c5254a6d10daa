/*
 * Turns one "exec" packet into a project action and writes the outcome into the reply packet. Exec
 * reads the command name from the packet's parameters and either runs the build, run and stop
 * steps itself or passes control to a helper that fills the reply. Commands that depend on the run
 * state take the project's CommandMX first and test the state under it, so the state cannot change
 * between test and action through another holder of that lock. Failures are written into the
 * reply, not returned to the caller.
 */
#include "app/web_client_api/commands.h"

#include <mutex>
#include <string>

#include "app/config_build.h"
#include "app/cust_error.h"
#include "app/web_client_api/locate.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/opc_tree.h"
#include "app/web_client_api/util.h"
#include "store/pdb/select.h"

namespace velmora::web_client_api::commands {
namespace {

using pdb::Value;
using web_api_types::OutPacketT;

// StoreCode goes with failures of paths, the project store and the copy into the OPC tree; RunCode
// goes with a wrong run state and with run, stop and connection failures.
constexpr int64_t StoreCode = 12000;
constexpr int64_t RunCode = 16000;
constexpr int64_t UnknownCode = 10000;

// A build failure: code 17009 with the cause's whole text in the description.
void FillBuildError(OutPacketT& out, const Error& e) {
    // The error must carry a program error record of its own, as rec is used without a null test.
    // With code 17009 and cause "x" the description reads "#17009 <message> 'x'".
    const Error& own = cust_error::ExecCommandError();
    const Error::ProgramError* rec = cust_error::Own(own);
    out.Code = rec->Code;
    out.Description = "#" + std::to_string(rec->Code) + " " + rec->Message + " '" + e.Message() + "'";
}

Error execBuild(ObjectsT& o) { return project::BuildProject(o.Prj, o.Build); }

// Gives null both for a missing member and for one that holds no text, so callers need a single
// test. The map must outlive the use of the pointer.
const std::string* TextMember(const pdb::Map& p, const char* name) {
    auto it = p.find(name);
    return it == p.end() ? nullptr : it->second.Text();
}

void execGetState(project::ProjectT& prj, OutPacketT& out) {
    int state;
    {
        // The lock covers only the state; the table is read after its release, so the two may stem
        // from slightly different moments.
        std::lock_guard lock(prj.CommandMX);
        state = prj.State();
    }
    // The table is a copy made under the long-operation lock.
    auto table = prj.LongOperationTable();
    Value ops;  // null before the first long operation
    // An empty map tells the client that operations have run but none is listed now, as opposed to
    // null.
    if (table.empty() && prj.LongOperationsMade()) ops = Value(pdb::Map{});
    if (!table.empty()) {
        pdb::Map m;
        for (const auto& [id, op] : table) m.insert_or_assign(id, op.ToValue());
        ops = Value(std::move(m));
    }
    out.Param = pdb::Map{{"status", pdb::Map{{"Status", Value(state)}, {"LongOperations", ops}}}};
}

void execGetTypes(project::ProjectT& prj, OutPacketT& out) {
    if (!prj.DB) return util::FillError(out, cust_error::PrjNotOpen(), StoreCode);
    auto recs = prj.DB->NewSelect().From(std::string(project::LibKeysFolder)).Select();
    if (!recs) return util::FillError(out, recs.error(), StoreCode);
    pdb::List list;
    list.reserve(recs->size());
    for (auto& r : *recs) {
        auto it = r.Data.find("path");
        const std::string* path = it == r.Data.end() ? nullptr : it->second.Text();
        if (!path) {
            out.Code = StoreCode;
            // One record without a text path fails the whole command; the list built so far is
            // dropped and Param stays the empty map set by Exec.
            out.Description = "fatal error broken types data";
            return;
        }
        // Edited as a copy, because path points into the very value that is replaced below.
        std::string clientPath = *path;
        // Strips every folder marker: "/a/.dir_b/.dir_c" becomes "/a/b/c". Each search restarts at
        // the beginning, so a marker formed by joining the remains is removed too.
        for (size_t at; (at = clientPath.find(".dir_")) != std::string::npos;) clientPath.erase(at, 5);
        it->second = Value(std::move(clientPath));
        list.push_back(Value(std::move(r.Data)));
    }
    out.Param = pdb::Map{{"recs", Value(std::move(list))}};
}

void execToOpcTag(project::ProjectT& prj, const std::string& separator, SessionT& s, const pdb::Map& p,
                  OutPacketT& out) {
    // Held until the copy ends, so the server cannot be started through Exec while the tree is
    // being changed.
    std::lock_guard lock(prj.CommandMX);
    if (prj.State() != project::StateStopped) return util::FillError(out, cust_error::RunInvalidState(), RunCode);
    const std::string* clientPath = TextMember(p, "path");
    if (!clientPath || clientPath->empty()) return util::FillError(out, cust_error::BadPath(), StoreCode);
    if (!prj.DB) return util::FillError(out, cust_error::PrjNotOpen(), StoreCode);
    locate::PathT path;
    if (Error e = path.GenerateRealPath(*clientPath, s.user, *prj.DB)) return util::FillError(out, e, StoreCode);
    // The size test comes first because it guards the index; any area other than "dbs" is refused.
    if (path.Segments.size() < 2 || path.Segments[1] != "dbs")
        return util::FillError(out, cust_error::BadPath(), StoreCode);
    util::FillError(out, opc_tree::AddToOPC(path, prj, *prj.DB, separator), StoreCode);
}

void execConnections(project::ProjectT& prj, OutPacketT& out) {
    std::lock_guard lock(prj.CommandMX);
    if (prj.State() != project::StateRunning) return util::FillError(out, cust_error::RunInvalidState(), RunCode);
    pdb::Map m;
    for (const auto& [address, c] : prj.GetOpcConnections()) m.insert_or_assign(address, c.ToValue());
    out.Param = pdb::Map{{"connections", Value(std::move(m))}};
}

void execKill(project::ProjectT& prj, const pdb::Map& p, OutPacketT& out) {
    std::lock_guard lock(prj.CommandMX);
    if (prj.State() != project::StateRunning) return util::FillError(out, cust_error::RunInvalidState(), RunCode);
    const std::string* address = TextMember(p, "connection");
    if (!address || address->empty())
        return util::FillError(out, cust_error::RunInvalidConnectionField(), RunCode);
    util::FillError(out, prj.KillOpcConnections(*address), RunCode);
}

}  // namespace

void Exec(ObjectsT& o, SessionT& s, const InPacketT& in, OutPacketT& out) {
    project::ProjectT& prj = o.Prj;
    // Set before any check, so refused commands and those without a result still answer with an
    // empty map.
    out.Param = pdb::Map{};
    const pdb::Map* p = in.Param.Members();
    const std::string* cmdText = p ? TextMember(*p, "cmd") : nullptr;
    // Past this test p is not null, which the later uses of *p rely on.
    if (!cmdText) return util::FillError(out, cust_error::BadPacket(), 0);
    const std::string cmd = *cmdText;

    if (cmd == "build" || cmd == "opcRun" || cmd == "buildAndRun") {
        // One lock spans build and run, so "buildAndRun" lets no other command in between; a
        // failed build returns before Run.
        std::lock_guard lock(prj.CommandMX);
        if (prj.State() != project::StateStopped) return util::FillError(out, cust_error::RunInvalidState(), RunCode);
        if (cmd != "opcRun") {
            if (Error e = execBuild(o)) return FillBuildError(out, e);
            if (cmd == "build") return;
        }
        return util::FillError(out, prj.Run(), RunCode);
    }
    if (cmd == "opcStop") {
        std::lock_guard lock(prj.CommandMX);
        if (prj.State() != project::StateRunning) return util::FillError(out, cust_error::RunInvalidState(), RunCode);
        return util::FillError(out, prj.Stop(), RunCode);
    }
    if (cmd == "getState") return execGetState(prj, out);
    if (cmd == "getTypes") return execGetTypes(prj, out);
    if (cmd == "toOpcTag") return execToOpcTag(prj, o.Cfg.OpcPathSeparator, s, *p, out);
    if (cmd == "getServerInfo") {
        out.Param = pdb::Map{
            {"ServerInfo", pdb::Map{{"webApiConnections", Value(static_cast<double>(o.WebApiConnections.load()))}}}};
        return;
    }
    if (cmd == "opcGetConnections") return execConnections(prj, out);
    if (cmd == "opcKillConnection") return execKill(prj, *p, out);
    out.Code = UnknownCode;
    out.Description = "unknown command: " + cmd;
}

}  // namespace velmora::web_client_api::commands
