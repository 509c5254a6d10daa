#include "app/web_client_api/opc_tree.h"

#include <chrono>

#include "app/cust_error.h"
#include "app/event.h"
#include "app/web_client_api/dbs.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/util/util.h"

namespace velmora::web_client_api::opc_tree {
namespace {

using pdb::Value;

// A copy waits this long for the time-series database server at most.
constexpr std::chrono::seconds CopyTimeOut{5};

std::string JoinFolder(const std::vector<std::string>& segments, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += "/" + segments[i];
    return out;
}

std::string ServerFolderOf(const types::DocT& server) { return std::string(OpcFolder) + "/.dir_" + server.RefName; }

std::string BaseFolderOf(const types::DocT& server, const std::string& baseName) {
    return ServerFolderOf(server) + "/.dir_" + baseName;
}

// Whether the store holds a document `key` in `folder`; a missing file or folder (made only
// by the first insert) counts as none. A document that is there and cannot be read is the
// store's error, which names it: taken for none, it would be written over or passed over.
std::expected<bool, Error> OpcTreeHas(pdb::ProjectDbT& db, const std::string& folder, const std::string& key) {
    auto recs = db.NewSelect().From(folder).PKs({key}).Select();
    if (!recs) {
        if (recs.error().Is(pdb::util::ErrNotExist()) || recs.error().Is(pdb::cust_error::FolderNotFound())) return false;
        return std::unexpected(recs.error());
    }
    return !recs->empty();
}

}  // namespace

ToOPC::ToOPC(locate::PathT p, project::ProjectT& prj, pdb::ProjectDbT& db, std::string separator)
    : path(std::move(p)), prj_(prj), db_(db), separator_(std::move(separator)) {
    eventsItems.reserve(10);
}

ToOPC::~ToOPC() { CloseConnect(); }

void ToOPC::CloseConnect() {
    if (!conn) return;
    // Nothing is sent on a close; its error adds nothing to the copy's outcome.
    static_cast<void>(conn->Close());
    conn.reset();
}

void ToOPC::progress(int64_t total, int64_t current) {
    prj_.LongOperationAdd(l, total, current);
    if (current != 0) prj_.LongOperationUpdate(l, false);
}

std::vector<std::string> ToOPC::below() const {
    const auto& seg = path.SegmentsReal;
    if (serverAt_ == 0 || serverAt_ + 1 >= seg.size()) return {};
    return {seg.begin() + static_cast<std::ptrdiff_t>(serverAt_) + 1, seg.end()};
}

Error ToOPC::create(const std::string& folder, const types::DocT& doc) {
    if (Error e = db_.NewInsert().To(folder).Insert(doc.StoreDoc())) {
        // The document appeared meanwhile; anything else is a write that failed.
        if (e.Is(pdb::KeyExists())) return cust_error::LibItemTypePresents();
        writeFailed_ = true;
        return Error::Wrap("document " + folder + "/" + doc.RefName + " not written: ", e);
    }
    eventsItems.push_back(doc);
    created_.emplace_back(folder, doc.RefName);
    return {};
}

Error ToOPC::Undo() {
    std::vector<Error> left;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        auto n = db_.NewRemove().From(it->first).PKs({it->second}).Remove();
        if (!n) left.push_back(Error::Wrap("document " + it->first + "/" + it->second + " not removed again: ", n.error()));
    }
    created_.clear();
    eventsItems.clear();
    return Error::Join(std::move(left));
}

std::expected<types::DocT, Error> ToOPC::GetOrAddServer() {
    // Leading ".dir_" elements after the root are folders; the first other one is the key.
    const auto& seg = path.SegmentsReal;
    size_t i = 1;
    while (i < seg.size() && seg[i].starts_with(".dir_")) ++i;
    if (i >= seg.size()) return std::unexpected(cust_error::BadPath());
    const std::string folder = JoinFolder(seg, 1, i);
    const std::string& key = seg[i];
    serverAt_ = i;

    auto recs = db_.NewSelect().From(folder).PKs({key}).Select();
    // A key the store has no file for is no document, like an empty answer.
    if (!recs && !recs.error().Is(pdb::util::ErrNotExist())) return std::unexpected(recs.error());
    if (!recs || recs->empty()) return std::unexpected(cust_error::ConfigurationNotFoundServer());
    auto src = types::DocT::FromStore(recs->front().Data);
    if (!src) return std::unexpected(src.error());
    if (src->Type != dbs::ServerType) return std::unexpected(cust_error::ConfigurationNotFoundServer());

    auto existing = db_.NewSelect().From(std::string(OpcFolder)).PKs({key}).Select();
    if (!existing && !existing.error().Is(pdb::util::ErrNotExist())) return std::unexpected(existing.error());

    if (existing && !existing->empty()) {
        auto doc = types::DocT::FromStore(existing->front().Data);
        if (!doc) return std::unexpected(doc.error());
        progress(0, 1);
        return *doc;
    }

    types::DocT opc = dbs::TreeDoc("root/opc", src->RefName, ServerType, BaseDocType);
    opc.DisplayName = src->DisplayName;
    for (const char* name : {"ip", "port", "login", "pass"})
        if (auto it = src->Props.find(name); it != src->Props.end()) opc.Props.insert_or_assign(name, it->second);
    dbs::PortAsText(opc.Props);
    opc.Props.insert_or_assign("inWork", Value(true));
    if (Error e = create(std::string(OpcFolder), opc)) return std::unexpected(e);
    return opc;
}

Error ToOPC::GetConnect(const types::DocT& server) {
    pdb::Map props = server.Props;
    dbs::PortAsText(props);
    std::string fields[4];
    const char* names[4] = {"ip", "port", "login", "pass"};
    for (int i = 0; i < 4; ++i) {
        auto it = props.find(names[i]);
        if (it == props.end()) return cust_error::IncorrectParamValue();
        const std::string* t = it->second.Text();
        if (!t) return cust_error::IncorrectParamValue();
        fields[i] = *t;
    }
    CloseConnect();
    conn = std::make_unique<korvid_connector::ConnectionT>();
    conn->Address = fields[0];
    conn->Port = fields[1];
    conn->Login = fields[2];
    conn->Pass = fields[3];
    conn->TimeOut = CopyTimeOut;
    // Reconnect stays off: a copy that loses its server fails at once.
    return conn->Connect();
}

Error ToOPC::AddOpcTagsFromServer() {
    progress(1, 0);
    auto server = GetOrAddServer();
    if (!server) return server.error();
    return AddBases(*server);
}

Error ToOPC::AddBases(const types::DocT& server) {
    if (Error e = GetConnect(server)) return e;
    auto bases = conn->GetBaseList();
    if (!bases) return bases.error();
    progress(static_cast<int64_t>(bases->size()), 0);
    for (const auto& b : *bases) {
        // A base whose document cannot be had ends the copy: passed over, it would be
        // missing from a copy that answers success.
        if (Error e = AddBase(server, b)) return e;
        if (Error e = AddSeries(server, b.Name)) return e;
    }
    CloseConnect();
    return {};
}

Error ToOPC::AddBase(const types::DocT& server, const korvid_connector::BaseT& description) {
    BaseT base{description.Name, description.Comment};
    const std::string folder = ServerFolderOf(server);
    auto has = OpcTreeHas(db_, folder, base.Name);
    if (!has) return has.error();
    if (!*has) {
        types::DocT doc = dbs::TreeDoc("root/opc/" + server.RefName, base.Name, BaseDocType, SeriesDocType);
        doc.Props = pdb::Map{{"inWork", Value(true)}};
        if (Error e = create(folder, doc)) return e;
    }
    progress(0, 1);
    return {};
}

Error ToOPC::AddSeries(const types::DocT& server, const std::string& baseName) {
    auto series = conn->GetAllSeries(baseName);
    if (!series) return series.error();
    progress(static_cast<int64_t>(series->size()), 0);
    for (const auto& s : *series)
        if (Error e = AddSer(server, baseName, s)) return e;
    return {};
}

Error ToOPC::AddSer(const types::DocT& server, const std::string& baseName, const korvid_connector::SeriesT& s) {
    const std::string folder = BaseFolderOf(server, baseName);
    auto has = OpcTreeHas(db_, folder, s.Name);
    if (!has) return has.error();
    if (!*has) {
        const std::string& sep = separator_;
        types::DocT doc = dbs::TreeDoc("root/opc/" + server.RefName + "/" + baseName, s.Name, SeriesDocType);
        doc.Props = dbs::SeriesProps(s);
        doc.Props.insert_or_assign("inWork", Value(true));
        doc.Props.insert_or_assign("nodeId", Value("s=" + server.RefName + sep + baseName + sep + s.Name));
        doc.Props.insert_or_assign("comment", Value(s.Comment));
        if (Error e = create(folder, doc)) return e;
    }
    progress(0, 1);
    return {};
}

Error ToOPC::AddOpcTagsFromBase() {
    auto server = GetOrAddServer();
    if (!server) return server.error();
    auto names = below();
    if (names.size() != 1) return cust_error::BadPath();
    if (Error e = GetConnect(*server)) return e;
    auto base = conn->GetBase(names[0]);
    if (!base) return base.error();
    if (Error e = AddBase(*server, *base)) return e;
    Error e = AddSeries(*server, base->Name);
    CloseConnect();
    return e;
}

Error ToOPC::AddOpcTagsFromSeries() {
    auto server = GetOrAddServer();
    if (!server) return server.error();
    auto names = below();
    if (names.size() != 2) return cust_error::BadPath();
    if (Error e = GetConnect(*server)) return e;
    auto base = conn->GetBase(names[0]);
    if (!base) return base.error();
    if (Error e = AddBase(*server, *base)) return e;
    auto series = conn->GetSeries(base->Name, names[1]);
    if (!series) return series.error();
    Error e = AddSer(*server, base->Name, *series);
    CloseConnect();
    return e;
}

void ToOPC::SendEvents() {
    if (eventsItems.empty()) return;
    pdb::List items;
    items.reserve(eventsItems.size());
    for (const auto& d : eventsItems) items.push_back(dbs::DocValue(d));
    prj_.Events->Send(event::Inserted, pdb::Map{{"cmd", Value("insert")}, {"items", Value(std::move(items))}});
}

Error AddToOPC(const locate::PathT& path, project::ProjectT& prj, pdb::ProjectDbT& db, const std::string& separator) {
    ToOPC t(path, prj, db, separator);
    t.l = prj.LongOperationCreate(project::LongOperationCopy, 0);
    Error e;
    switch (path.Segments.size()) {
        case 3: e = t.AddOpcTagsFromServer(); break;
        case 4: e = t.AddOpcTagsFromBase(); break;
        case 5: e = t.AddOpcTagsFromSeries(); break;
        default: e = cust_error::BadPath(); break;
    }
    // What was created before a failure is announced too; the connection is closed first.
    // After a document that could not be written, the copy takes back what it created, so
    // that no build finds a base without its series or a server without its bases.
    t.CloseConnect();
    if (e && t.WriteFailed()) e = Error::Join({e, t.Undo()});
    t.SendEvents();
    prj.LongOperationRemove(t.l);
    return e;
}

}  // namespace velmora::web_client_api::opc_tree
