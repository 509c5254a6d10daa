/*
 * Reads the project's stored documents and makes a complete server configuration from them.
 * BuildProject supplies the project and a progress sink, Build wraps the work in one progress
 * record, and Parse does the steps in order: root document, server assembly, servers with their
 * bases and series, back end, nodes and switcher. ParseServer calls ParseBase for each of its
 * documents, and that calls ParseSeries, all drawing on one base counter and one progress record.
 * An error found below is passed up and ends the build, while a document not in work is just left
 * out. The result reaches the project only after the last step has succeeded.
 */
#include "app/config_build.h"

#include "store/pdb/util/util.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "app/cust_error.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/select.h"

namespace velmora::project {

namespace {

using pdb::Doc;
using pdb::Map;
using pdb::Value;

// A JSON number cut to an integer; numbers beyond the 64-bit range saturate rather than
// overflow.
int64_t Cut(double d) {
    // Converting a NaN or an out-of-range double to int64_t is undefined in C++, so these tests
    // must stay ahead of the cast. The bound is 2^63 as a double, one above the largest int64_t,
    // hence >= and not >. Numbers in range are cut toward zero: 2.9 gives 2, -2.9 gives -2.
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// The pointer leads into `m` itself, so it is good only while that map lives and the member stays
// in it. The helpers below pass such pointers on, and their callers copy the values out.
const Value* Member(const Map& m, std::string_view name) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

// Null stands both for a missing member and for one that yields no text, so callers report the two
// cases with a single message. NumberOf and SwitchOf work the same way.
const std::string* TextOf(const Map& m, std::string_view name) {
    const Value* v = Member(m, name);
    return v ? v->Text() : nullptr;
}

const double* NumberOf(const Map& m, std::string_view name) {
    const Value* v = Member(m, name);
    return v ? v->Number() : nullptr;
}

const bool* SwitchOf(const Map& m, std::string_view name) {
    const Value* v = Member(m, name);
    return v ? v->Bool() : nullptr;
}

const Map* PropsOf(const Doc& doc) {
    const Value* v = Member(doc, "props");
    return v ? v->Members() : nullptr;
}

std::expected<std::vector<pdb::RecT>, Error> SelectAll(const BuildEnvT& env, const std::string& folder) {
    return env.Prj->DB->NewSelect().From(folder).Select();
}

struct TypeCode {
    int64_t Code;
    const char* Type;
};
// Several codes may share a name: 1, 5, 21 and 23 all give "Byte". The name therefore does not
// lead back to the code. The lookup scans the whole table, so the order of entries does not matter
// as long as each code appears once.
constexpr TypeCode kTypeCodes[] = {
    {0, "Boolean"}, {1, "Byte"},   {5, "Byte"},    {21, "Byte"},   {23, "Byte"},  {2, "Int16"},  {3, "Int32"},
    {4, "Int64"},   {6, "UInt16"}, {7, "UInt32"}, {8, "UInt64"}, {9, "Float"}, {10, "Double"}, {19, "String"},
};

}  // namespace

std::string SeriesTypeOf(int64_t code) {
    for (const auto& t : kTypeCodes) {
        if (t.Code == code) return t.Type;
    }
    // No entry has an empty name, so ParseSeries can take an empty result as an unsupported type.
    return {};
}

// Works in place, and properties added before a bad definition stay in `doc` when the error
// returns; callers therefore pass a copy they can drop. A member already present is kept whatever
// its value is, and only its absence brings in the type's default.
Error Complete(Doc& doc, const types::DocT& type) {
    auto it = doc.find("props");
    if (it == doc.end()) return {};
    Map* props = it->second.Members();
    if (!props) return {};
    for (const auto& [name, def] : type.Props) {
        const Map* d = def.Members();
        // Tested before the check for an existing member, so a malformed definition fails even for
        // a document that has the property.
        if (!d) return Error::Text("invalid data type");
        if (props->contains(name)) continue;
        const Value* v = Member(*d, "value");
        (*props)[name] = v ? *v : Value();
    }
    return {};
}

std::expected<ListenT, Error> ParseRoot(const Doc& root) {
    const Map* props = PropsOf(root);
    const std::string* address = props ? TextOf(*props, "address") : nullptr;
    const std::string* path = props ? TextOf(*props, "path") : nullptr;
    if (!address) return std::unexpected(Error::Text("root address is missing or not a text"));
    if (!path) return std::unexpected(Error::Text("root path is missing or not a text"));
    if (address->find(':') == std::string::npos) {
        return std::unexpected(Error::Text("root address '" + *address + "' has no port"));
    }
    std::string host, port;
    if (!address->empty() && address->front() == '[') {
        // "[v6]:port": the only form in which an IPv6 address can carry a port.
        const size_t close = address->find(']');
        // The bracket must be followed by a colon: "[::1]:4840" gives host "::1" and port "4840",
        // while "[::1]" ends here. The size test comes first because it guards the index after it.
        if (close == std::string::npos || close + 1 >= address->size() || (*address)[close + 1] != ':') {
            return std::unexpected(Error::Text("root address '" + *address + "' is not [address]:port"));
        }
        host = address->substr(1, close - 1);
        port = address->substr(close + 2);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
            return std::unexpected(Error::Text("root address '" + *address + "' holds no IPv6 address"));
        }
    } else {
        const size_t colon = address->find(':');
        host = address->substr(0, colon);
        const size_t next = address->find(':', colon + 1);
        port = address->substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    }
    // Parsed into 64 bits so that a port such as 70000 arrives whole and gets its own message from
    // the range test. Comparing `end` with the end of the text refuses trailing characters, as in
    // "4840a".
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n, 10);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
        return std::unexpected(Error::Text("invalid root port '" + port + "'"));
    }
    // A port beyond 16 bits would otherwise wrap to another port.
    if (n > 65535) return std::unexpected(Error::Text("root port " + port + " is above 65535"));
    ListenT l;
    l.Port = static_cast<uint16_t>(n);
    l.Path = *path;
    in_addr a4{};
    in6_addr a6{};
    // Only a numeric address is taken over. With "*:4840" or ":4840" Host stays empty, which
    // ListenT defines as all interfaces.
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) l.Host = host;
    return l;
}

// Has three outcomes: an error that ends the build, nullopt for a series not in work, or the
// finished series. The defaults of the type must already be filled in by Complete, since nearly
// every property read here is required.
std::expected<std::optional<hd::korvid::Series>, Error> ParseSeries(const Doc& doc, const std::string& path) {
    const std::string* name = TextOf(doc, "refName");
    if (!name) return std::unexpected(Error::Text("bad series name on '" + path + "/'"));
    const std::string where = "'" + path + "/" + *name + "'";
    const Map* props = PropsOf(doc);
    if (!props) return std::unexpected(Error::Text("bad series instance on " + where));
    const bool* inWork = SwitchOf(*props, "inWork");
    if (!inWork) return std::unexpected(Error::Text("bad series inWork on " + where));
    // Decided before the other properties are read, so a series switched off may be incomplete or
    // of an unsupported type without stopping the build.
    if (!*inWork) return std::optional<hd::korvid::Series>();
    const double* id = NumberOf(*props, "id");
    if (!id) return std::unexpected(Error::Text("bad series id on " + where));
    const double* type = NumberOf(*props, "type");
    if (!type) return std::unexpected(Error::Text("bad series type on " + where));
    const double* timeMod = NumberOf(*props, "viewTimeMod");
    if (!timeMod) return std::unexpected(Error::Text("bad series time mod on " + where));
    const std::string seriesType = SeriesTypeOf(Cut(*type));
    if (seriesType.empty()) {
        return std::unexpected(
            Error::Join({cust_error::ConfigurationUnsupportedType(), Error::Text("error path " + where)}));
    }
    // The one optional property: when it is absent no error is returned and Access becomes 1
    // below.
    const double* access = NumberOf(*props, "access");
    const std::string* nodeId = TextOf(*props, "nodeId");
    if (!nodeId) return std::unexpected(Error::Text("bad series nodeId on " + where));
    hd::korvid::Series s;
    s.Id = Cut(*id);
    s.Name = *name;
    s.Type = seriesType;
    s.Access = access ? Cut(*access) : 1;
    s.NodeId = *nodeId;
    const int64_t mod = Cut(*timeMod);
    // 0 gives "ms", 1 gives "ns", and every other number gives an empty format rather than an
    // error.
    s.TimeFormat = mod == 0 ? "ms" : mod == 1 ? "ns" : "";
    s.Convert = convert_types::NewConvert(convert_types::ByteOrder::BigEndian);
    return std::optional<hd::korvid::Series>(std::move(s));
}

// A null pointer inside a successful result means that the base is left out; the caller must test
// it apart from the error.
std::expected<std::shared_ptr<hd::korvid::Base>, Error> ParseBase(const BuildEnvT& env, BaseIdT& ids,
                                                                  const Doc& doc, const std::string& folder,
                                                                  const std::string& progressId,
                                                                  const std::string& server) {
    const std::string* name = TextOf(doc, "refName");
    if (!name) return std::unexpected(Error::Text("bad base name '' on " + server));
    const std::string path = server + "/" + *name;
    const Map* props = PropsOf(doc);
    if (!props) return std::unexpected(Error::Text("bad base instance on '" + path + "'"));
    const bool* inWork = SwitchOf(*props, "inWork");
    if (!inWork) return std::unexpected(Error::Text("bad base inWork on '" + path + "'"));
    if (!*inWork) return std::shared_ptr<hd::korvid::Base>();
    auto base = std::make_shared<hd::korvid::Base>();
    base->Name = *name;
    // Taken after the inWork test, so a base switched off uses no number, but before the folder is
    // read. If the base numbered 101 turns out to have no series folder, the next one still gets
    // 102.
    base->Id = ids.GetId();
    // Children lie in a folder named after their parent: base B of server S has its series in
    // "/.dir_opc/.dir_S/.dir_B".
    auto series = SelectAll(env, folder + "/.dir_" + *name);
    if (!series) {
        // A base without a series folder is left out; its number stays used up.
        if (series.error().Is(pdb::cust_error::FolderNotFound())) return std::shared_ptr<hd::korvid::Base>();
        return std::unexpected(series.error());
    }
    auto type = env.Prj->GetType("opcDbBase");
    if (!type) return std::unexpected(Error::Join({type.error(), Error::Text("error path '" + path + "'")}));
    // The total grows as folders are opened, since the number of series is not known earlier.
    // Every series read then adds 1 to the current count, including those not in work, because
    // they are part of this total.
    env.Long->Add(progressId, static_cast<int64_t>(series->size()), 0);
    // Kept for as long as the build serves: room for exactly the series there are.
    base->Series.reserve(series->size());
    for (auto& rec : *series) {
        Doc d = rec.Data;  // the build's own copy
        if (auto e = Complete(d, type->Item)) return std::unexpected(e);
        auto s = ParseSeries(d, path);
        if (!s) return std::unexpected(s.error());
        env.Long->Add(progressId, 0, 1);
        if (*s) base->Series.push_back(std::move(**s));
        env.Long->Update(progressId, false);
    }
    // Forced, because the last unforced update in the loop may have been held back by the
    // once-a-second limit.
    env.Long->Update(progressId, true);
    return base;
}

std::expected<std::optional<ServerT>, Error> ParseServer(const BuildEnvT& env, BaseIdT& ids, const Doc& doc,
                                                         const std::string& progressId) {
    const std::string* name = TextOf(doc, "refName");
    if (!name) return std::unexpected(Error::Text("bad server name"));
    const Map* props = PropsOf(doc);
    if (!props) return std::unexpected(Error::Text("bad server instance"));
    const bool* inWork = SwitchOf(*props, "inWork");
    if (!inWork) return std::unexpected(Error::Text("bad server inWork on '" + *name + "'"));
    if (!*inWork) return std::optional<ServerT>();
    const std::string* ip = TextOf(*props, "ip");
    if (!ip || ip->empty()) return std::unexpected(Error::Text("invalid server ip address"));
    std::string port;
    // The port may be stored as text or as a number; 5000.0 becomes "5000". Text is tried first,
    // and anything else is an error.
    if (const std::string* t = TextOf(*props, "port")) {
        port = *t;
    } else if (const double* n = NumberOf(*props, "port")) {
        port = std::to_string(Cut(*n));
    } else {
        return std::unexpected(Error::Text("invalid server ip port"));
    }
    const std::string* login = TextOf(*props, "login");
    if (!login || login->empty()) return std::unexpected(Error::Text("invalid value server login"));
    // Unlike the login, the password may be missing; the server then gets an empty one.
    const std::string* pass = TextOf(*props, "pass");

    ServerT s;
    s.Name = *name;
    s.Address = *ip;
    s.Port = port;
    s.Login = *login;
    s.Pass = pass ? *pass : std::string();
    const std::string folder = "/.dir_opc/.dir_" + *name;
    auto bases = SelectAll(env, folder);
    // Every failure to read the folder ends the build here, a missing folder included, whereas
    // ParseBase just leaves out a base without one.
    if (!bases) return std::unexpected(bases.error());
    env.Long->Add(progressId, static_cast<int64_t>(bases->size()), 0);
    for (const auto& rec : *bases) {
        auto b = ParseBase(env, ids, rec.Data, folder, progressId, *name);
        if (!b) return std::unexpected(b.error());
        env.Long->Add(progressId, 0, 1);
        if (*b) s.Bases.push_back(std::move(*b));
        env.Long->Update(progressId, false);
    }
    env.Long->Update(progressId, true);
    return std::optional<ServerT>(std::move(s));
}

// Everything is gathered in the local `cfg`, so each early return drops the partial result and the
// caller sees only the error.
std::expected<ConfigT, Error> Parse(const BuildEnvT& env, const std::string& progressId) {
    BaseIdT ids;
    // 1-2: the root document, completed from the server type.
    // Read by its key: any other file that lies in the root folder, an empty or foreign
    // one included, is none of the build's business.
    auto top = env.Prj->DB->NewSelect().From("/").PKs({"opc"}).Select();
    if (!top) {
        if (top.error().Is(pdb::util::ErrNotExist())) return std::unexpected(cust_error::ConfigurationNotFound());
        return std::unexpected(top.error());
    }
    // A selection that succeeds with no record is reported like a missing file, and the test also
    // guards front() below.
    if (top->empty()) return std::unexpected(cust_error::ConfigurationNotFound());
    Doc root = top->front().Data;
    auto serverType = env.Prj->GetType("opcDbServer");
    if (!serverType) return std::unexpected(serverType.error());
    if (auto e = Complete(root, serverType->Item)) return std::unexpected(e);
    // Only the check counts: the converted document is dropped, and the later steps go on reading
    // `root`.
    if (auto d = types::DocT::FromStore(root); !d) return std::unexpected(d.error());
    // 3: the server documents.
    auto servers = SelectAll(env, "/.dir_opc");
    if (!servers) return std::unexpected(servers.error());
    // 4-5: the endpoint and the server description.
    auto listen = ParseRoot(root);
    if (!listen) return std::unexpected(listen.error());
    ConfigT cfg;
    // The caller's settings are copied first and the build's own values written over them; in the
    // other order the copy would wipe out the endpoint, logger and version.
    cfg.Settings = env.Server;
    cfg.Settings.Listen = *listen;
    cfg.Settings.Logger = env.DebugLogger;
    cfg.Settings.SoftwareVersion = std::string(Version);
    // 6-7: the assembly.
    if (!env.Assemble) return std::unexpected(Error::Text("build: no server assembly"));
    auto assembled = env.Assemble(cfg.Settings);
    if (!assembled) return std::unexpected(assembled.error());
    // An application without endpoints could not listen, so it is treated as a missing
    // configuration.
    if (!assembled->Opc || assembled->Opc->Endpoints().empty()) {
        return std::unexpected(cust_error::ConfigurationNotFound());
    }
    cfg.Opc = assembled->Opc;
    cfg.Ser = assembled->Ser;
    // 8-10: the servers.
    serverType = env.Prj->GetType("opcDbServer");
    if (!serverType) return std::unexpected(serverType.error());
    env.Long->Add(progressId, static_cast<int64_t>(servers->size()), 0);
    env.Long->Update(progressId, true);
    for (const auto& rec : *servers) {
        // A server is counted before it is read, while bases and series are counted afterwards.
        env.Long->Add(progressId, 0, 1);
        Doc d = rec.Data;
        if (auto e = Complete(d, serverType->Item)) return std::unexpected(e);
        // The same `ids` serves all servers, which keeps base numbers unique across the build: if
        // the first server uses 101 and 102, the next one starts at 103.
        auto s = ParseServer(env, ids, d, progressId);
        if (!s) return std::unexpected(s.error());
        if (*s) cfg.Servers.push_back(std::move(**s));
        env.Long->Update(progressId, false);
    }
    // 11-12: the back end on one new connection per server, and the switcher over it.
    cfg.BackEnd = std::make_shared<hd::korvid::HistoryDatabase>(env.BackEnd);
    for (const auto& s : cfg.Servers) {
        hd::korvid::Endpoint ep;
        ep.Conn->Address = s.Address;
        ep.Conn->Port = s.Port;
        ep.Conn->Login = s.Login;
        ep.Conn->Pass = s.Pass;
        ep.Conn->Reconnect.ReConnectTime = std::chrono::seconds(2);
        ep.Conn->PipelineDepth = env.PipelineDepth;
        ep.BrowseName.NamespaceIndex = 0;
        ep.BrowseName.Name = s.Name;
        // Copies the shared pointers, not the bases, so cfg.Servers and the back end refer to the
        // same Base objects.
        ep.Bases = s.Bases;
        cfg.BackEnd->Endpoints.push_back(std::move(ep));
    }
    cfg.Switcher = std::make_shared<hd::switcher::HistoryDatabase>();
    // The switcher's default is the back end made above, so both must exist before the node
    // builder receives them.
    cfg.Switcher->Default = cfg.BackEnd;
    // 13-14: nodes and hooks, then the switcher as the history database.
    // The back end gets its node table from the builder itself.
    auto table = node_builder::Init(*cfg.Opc, cfg.BackEnd, cfg.Switcher);
    if (!table) return std::unexpected(table.error());
    // Installed only after the nodes and hooks have been made without error.
    cfg.Opc->SetHistoryDatabase(cfg.Switcher);
    return cfg;
}

// Only the id is handed out; the other calls look the record up by it again each time.
std::string ProjectLongOperations::Create(int64_t code, int64_t total) {
    return prj_.LongOperationCreate(code, total)->Id;
}

void ProjectLongOperations::Add(const std::string& id, int64_t total, int64_t current) {
    prj_.LongOperationAdd(prj_.LongOperation(id), total, current);
}

void ProjectLongOperations::Update(const std::string& id, bool forced) {
    prj_.LongOperationUpdate(prj_.LongOperation(id), forced);
}

void ProjectLongOperations::Remove(const std::string& id) { prj_.LongOperationRemove(prj_.LongOperation(id)); }

// `env` is the function's own copy, so filling in Prj and Long does not show at the caller.
// `progress` lives on this stack frame, so nothing made by the build may keep env.Long. SetConfig
// comes last, after a successful Build.
Error BuildProject(ProjectT& prj, BuildEnvT env) {
    if (!prj.DB) return cust_error::PrjNotOpen();
    ProjectLongOperations progress(prj);
    env.Prj = &prj;
    if (!env.Long) env.Long = &progress;
    auto cfg = std::make_shared<ConfigT>();
    if (Error e = Build(env, *cfg)) return e;
    prj.SetConfig(std::move(cfg));
    return {};
}

Error Build(const BuildEnvT& env, ConfigT& cfg) {
    const std::string id = env.Long->Create(1, 0);
    auto built = Parse(env, id);
    // Ends the record before the result is looked at, so success and failure share this one call.
    env.Long->Remove(id);
    if (!built) return built.error();
    cfg = std::move(*built);
    return {};
}

}  // namespace velmora::project
