// The document packets of the browser client's WebSocket: select, insert, update and
// delete of project documents, with the rules of each area and the library keys that
// follow the library's documents.
//
// Changes (insert, update, delete) test the run state and do all their work under the
// project's command lock, so that no build, run or stop starts in between. Events are
// raised from the handler's thread before it returns, so each reaches the sockets before
// the reply.
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

#include "app/cust_error.h"
#include "app/logger.h"
#include "app/types.h"
#include "app/web_client_api/dbs.h"
#include "app/web_client_api/locate.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/util.h"
#include "app/web_client_api/ws.h"
#include "platform/processors.h"
#include "store/pdb/conditions/parser.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/insert.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/update.h"
#include "store/pdb/util/util.h"

namespace velmora::web_client_api {

namespace {

using web_api_types::OutPacketT;

constexpr int64_t SelectDefaultCode = 12010;
constexpr int64_t ChangeDefaultCode = 12000;
constexpr std::string_view ChildFolderPrefix = ".dir_";

pdb::Value KeyEventValue(const types::LibKeyT& key) {
    pdb::Map m;
    for (auto& f : pdb::structs::ToRecord(key)) m.insert_or_assign(std::move(f.Name), std::move(f.Val));
    return m;
}

// The texts of a list member; `bad` when one is not a text.
std::expected<std::vector<std::string>, Error> DocTexts(const pdb::List& list, const Error& bad) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& v : list) {
        const std::string* t = v.Text();
        if (!t) return std::unexpected(bad);
        out.push_back(*t);
    }
    return out;
}

const pdb::Value* DocMember(const pdb::Map& m, std::string_view name) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

std::string FolderTag(pdb::ProjectDbT& db, const locate::PathT& path) { return db.CalcOption(path.Real).Tag; }

// Whether the client path names a folder below root/dbs rather than root/dbs itself.
bool BelowDbsRoot(const locate::PathT& path) { return path.Segments.size() > 2 && path.Segments[1] == "dbs"; }

// The stored library key `type`, when it belongs to the document `refName` of `folder`;
// a key of that type that names another document is not this document's to change.
std::expected<std::optional<types::LibKeyT>, Error> OwnKey(pdb::ProjectDbT& db, const std::string& type,
                                                           const std::string& folder, const std::string& refName) {
    auto recs = db.NewSelect().From(std::string(project::LibKeysFolder)).PKs({type}).Select();
    if (!recs) {
        if (recs.error().Is(pdb::util::ErrNotExist())) return std::nullopt;
        return std::unexpected(recs.error());
    }
    if (recs->empty()) return std::nullopt;
    types::LibKeyT key;
    if (Error e = recs->front().ToStruct(key)) return std::unexpected(e);
    std::string keyFolder = key.FullPath.starts_with("root/") ? key.FullPath.substr(4) : key.FullPath;
    if (key.RefName != refName || keyFolder != folder) return std::nullopt;
    return key;
}

// Removes the key record `type` from the store and the library; a record already gone is
// no failure.
[[nodiscard]] Error WithdrawKey(project::ProjectT& prj, const std::string& type) {
    auto n = prj.DB->NewRemove().From(std::string(project::LibKeysFolder)).PKs({type}).Remove();
    if (!n) {
        if (n.error().Is(pdb::util::ErrNotExist())) return {};
        return n.error();
    }
    prj.RemoveLibKey(type);
    return {};
}

// "port" of an OPC server's properties as an integer: a decimal text or a number cut to
// its whole part.
std::expected<double, Error> PortValue(const pdb::Value& v) {
    if (const double* d = v.Number()) {
        if (!std::isfinite(*d)) return std::unexpected(cust_error::InvalidFieldSetType());
        return std::trunc(*d);
    }
    const std::string* t = v.Text();
    if (!t || t->empty() || t->size() > 18) return std::unexpected(cust_error::InvalidFieldSetType());
    size_t i = (*t)[0] == '-' || (*t)[0] == '+' ? 1 : 0;
    if (i == t->size()) return std::unexpected(cust_error::InvalidFieldSetType());
    for (size_t j = i; j < t->size(); ++j)
        if ((*t)[j] < '0' || (*t)[j] > '9') return std::unexpected(cust_error::InvalidFieldSetType());
    return static_cast<double>(std::stoll(*t));
}

// What a document command needs before its own work, and in this order: an open project;
// for a change, the command lock held and the project stopped; an object parameter; a
// text "path"; then, when asked, that path resolved for the user and a "refs" list of
// texts. The first check that fails fills the reply and nothing is returned.
struct Needs {
    bool Change = false;
    bool Resolve = false;
    bool Refs = false;
};

struct DocCommand {
    std::unique_lock<std::mutex> Command;  // the project's command lock, for changes
    const pdb::Map* Param = nullptr;
    const std::string* ClientPath = nullptr;
    locate::PathT Path;             // resolved when asked for
    std::vector<std::string> Refs;  // when asked for
};

// The client path resolved for `user` in the project store `db`; BadPath when it names
// nothing of theirs.
std::expected<locate::PathT, Error> Resolved(pdb::ProjectDbT& db, const std::string& clientPath,
                                            const std::string& user) {
    locate::PathT path;
    if (path.GenerateRealPath(clientPath, user, db)) return std::unexpected(cust_error::BadPath());
    return path;
}

std::optional<DocCommand> CheckedCommand(project::ProjectT& prj, const InPacketT& in, OutPacketT& out,
                                         const std::string& user, Needs needs) {
    auto fail = [&out](const Error& e) {
        util::FillError(out, e, 0);
        return std::nullopt;
    };
    // Opened is set after DB, so an open project always has its store.
    if (!prj.Opened.load(std::memory_order_acquire)) return fail(cust_error::PrjNotOpen());
    DocCommand c;
    if (needs.Change) {
        c.Command = std::unique_lock(prj.CommandMX);
        if (prj.State() != project::StateStopped) return fail(cust_error::RunInvalidState());
    }
    out.Param = pdb::Map{};
    c.Param = in.Param.Members();
    if (!c.Param) return fail(cust_error::BadPacket());
    const pdb::Value* pathV = DocMember(*c.Param, "path");
    c.ClientPath = pathV ? pathV->Text() : nullptr;
    if (!c.ClientPath) return fail(cust_error::BadPath());
    if (needs.Resolve) {
        auto path = Resolved(*prj.DB, *c.ClientPath, user);
        if (!path) return fail(path.error());
        c.Path = std::move(*path);
    }
    if (needs.Refs) {
        const pdb::Value* refsV = DocMember(*c.Param, "refs");
        if (!refsV || !refsV->Items()) return fail(cust_error::EmptyRefName());
        auto refs = DocTexts(*refsV->Items(), cust_error::InvalidRefName());
        if (!refs) return fail(refs.error());
        c.Refs = std::move(*refs);
    }
    return c;
}

}  // namespace

void SessionT::selectFrom(ObjectsT& o, const InPacketT& in, OutPacketT& out) {
    auto& prj = o.Prj;
    auto c = CheckedCommand(prj, in, out, user, {.Resolve = true});
    if (!c) return;
    const pdb::Map* p = c->Param;
    const std::string* clientPath = c->ClientPath;
    const locate::PathT& path = c->Path;
    if (FolderTag(*prj.DB, path) == "dbs" && BelowDbsRoot(path)) {
        auto recs = dbs::Select(dbs::AreaPathT{path.Path, path.SegmentsReal}, *prj.DB);
        if (!recs) return util::FillError(out, recs.error(), SelectDefaultCode);
        if (*recs) out.Param.Members()->insert_or_assign("recs", std::move(**recs));
        return;
    }

    auto sel = prj.DB->NewSelect().From(path.Real);
    if (const pdb::Value* v = DocMember(*p, "refs"); v && v->Items()) {
        auto refs = DocTexts(*v->Items(), cust_error::InvalidRefName());
        if (!refs) return util::FillError(out, refs.error(), 0);
        sel.PKs(std::move(*refs));
    }
    if (const pdb::Value* v = DocMember(*p, "fields"); v && v->Items()) {
        auto fields = DocTexts(*v->Items(), cust_error::InvalidFieldSet());
        if (!fields) return util::FillError(out, fields.error(), 0);
        sel.Fields(std::move(*fields));
    }
    // Counts are cut to whole numbers; one beyond what a count can hold is no limit.
    auto whole = [](const pdb::Value* v) -> std::optional<int64_t> {
        const double* d = v ? v->Number() : nullptr;
        if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.0e18) return std::nullopt;
        return static_cast<int64_t>(std::trunc(*d));
    };
    if (auto n = whole(DocMember(*p, "skip"))) sel.Skip(std::max<int64_t>(*n, 0));
    if (auto n = whole(DocMember(*p, "top"))) sel.Top(*n);
    if (const pdb::Value* v = DocMember(*p, "where"); v && v->Text()) sel.Where(*v->Text());

    sel.Deadline(std::chrono::steady_clock::now() + selectTimeLimit).Stop(Ended());

    auto selected = sel.SelectReadable();
    if (!selected) {
        Error fault = selected.error();
        // A folder of children that has none yet shows as no children. Anything else (its
        // condition, its time, a folder that is there and cannot be read) is reported, so
        // that a typo or a damaged folder is not taken for no match. The listing comes
        // before the condition is parsed, so a missing folder of children is asked again
        // whether its condition parses; only that case costs the second parse.
        if (fault.Is(pdb::cust_error::FolderNotFound()) && !path.SegmentsReal.empty() &&
            path.SegmentsReal.back().starts_with(ChildFolderPrefix)) {
            const pdb::Value* w = DocMember(*p, "where");
            const std::string* where = w ? w->Text() : nullptr;
            auto parsed = where && !where->empty() ? pdb::conditions::Parser(*where, [](int, int, std::string_view) {}).ParseExpr()
                                                   : std::expected<pdb::conditions::ExprPtr, Error>();
            if (parsed) {
                out.Param.Members()->insert_or_assign("recs", pdb::List{});
                return;
            }
            fault = parsed.error();
        }
        return util::FillError(out, fault, SelectDefaultCode);
    }
    auto& recs = selected->Recs;
    pdb::List list;
    list.reserve(recs.size());
    for (auto& rec : recs) {
        rec.Data.insert_or_assign("path", *clientPath);
        list.emplace_back(std::move(rec.Data));
    }
    out.Param.Members()->insert_or_assign("recs", std::move(list));
    // Every readable document is served; the reply's code and text name the others, so
    // that one damaged document neither hides its folder nor passes for no document.
    if (selected->Unreadable) {
        logger::ErrorLogger.Println("select " + *clientPath + ": " + selected->Unreadable.Message());
        util::FillError(out, selected->Unreadable, SelectDefaultCode);
    }
}

void SessionT::insert(ObjectsT& o, const InPacketT& in, OutPacketT& out) {
    auto c = CheckedCommand(o.Prj, in, out, user, {.Change = true});
    if (!c) return;
    const pdb::Value* itemsV = DocMember(*c->Param, "items");
    if (!itemsV || !itemsV->Items()) return util::FillError(out, cust_error::EmptyDocs(), 0);
    util::FillError(out, insertDoc(o, *c->ClientPath, *itemsV->Items()), ChangeDefaultCode);
}

Error SessionT::insertDoc(ObjectsT& o, std::string_view clientPath, const pdb::List& items) {
    auto& prj = o.Prj;
    auto& db = *prj.DB;
    locate::PathT path;
    if (path.GenerateRealPath(clientPath, user, db)) return cust_error::BadPath();
    const std::string tag = FolderTag(db, path);
    const std::string client(clientPath);

    for (const auto& item : items) {
        const pdb::Map* m = item.Members();
        if (!m) return Error::Text("document: not an object");
        auto doc = types::DocT::FromPacket(*m);
        if (!doc) return doc.error();
        auto definesType = path.ValidPathByType(*doc);
        if (!definesType) return definesType.error();

        if (tag == "dbs") {
            doc->Props.erase("status");
            if (Error e = db.NewInsert().To(path.Real).Insert(doc->StoreDoc())) return e;
            doc->FullPath = client;
            o.Event.Send(event::Inserted, pdb::Map{{"cmd", "insert"}, {"items", pdb::List{dbs::DocValue(*doc)}}});
        } else if (tag == "lib") {
            // The name first: a key must never name a document that is not stored.
            if (doc->RefName.empty()) {
                if (doc->DisplayName.empty()) return cust_error::EmptyRefName();
                doc->RefName = doc->Type;
            }
            std::optional<types::LibKeyT> key;
            if (*definesType) {
                types::LibKeyT k;
                k.FullPath = "root" + path.Real;
                k.RefName = doc->RefName;
                k.Key = doc->Type;
                // "type exist" only for a type that has a key; any other failure is the
                // store's own, a full disk's say.
                if (Error e = db.NewInsert().To(std::string(project::LibKeysFolder)).Insert(k))
                    return e.Is(pdb::KeyExists()) ? cust_error::LibItemTypePresents() : e;
                prj.SetLibKey(k);
                types::LibKeyT shown = k;
                shown.FullPath = path.Path;
                o.Event.Send(event::LibKeyAdded, pdb::Map{{"cmd", "insert"}, {"item", KeyEventValue(shown)}});
                key = std::move(k);
            }
            pdb::Map childs = std::move(doc->Childs);
            doc->Childs.clear();
            if (Error e = db.NewInsert().To(path.Real).Insert(doc->StoreDoc())) {
                if (key) {
                    (void)db.NewRemove().From(std::string(project::LibKeysFolder)).PKs({key->Key}).Remove();
                    prj.RemoveLibKey(key->Key);
                    o.Event.Send(event::LibKeyRemoved, pdb::Map{{"cmd", "insert"}, {"item", key->Key}});
                }
                return e;
            }
            doc->FullPath = client;
            o.Event.Send(event::Inserted, pdb::Map{{"cmd", "insert"}, {"items", pdb::List{dbs::DocValue(*doc)}}});
            if (!childs.empty()) {
                pdb::List children;
                children.reserve(childs.size());
                for (auto& [name, child] : childs) children.push_back(std::move(child));
                if (Error e = insertDoc(o, client + "/" + doc->RefName, children)) return e;
            }
        } else if (tag == "opc") {
            // The OPC tree is made by the copy into it and changed by update.
            continue;
        } else {
            if (Error e = db.NewInsert().To(path.Real).Insert(item)) return e;
        }
    }
    return {};
}

void SessionT::update(ObjectsT& o, const InPacketT& in, OutPacketT& out) {
    auto& prj = o.Prj;
    // The sets are checked before the path is resolved, so the path is resolved here.
    auto c = CheckedCommand(prj, in, out, user, {.Change = true, .Refs = true});
    if (!c) return;
    const pdb::Map* p = c->Param;
    const std::string* clientPath = c->ClientPath;
    const std::vector<std::string>& refs = c->Refs;
    const pdb::Value* setsV = DocMember(*p, "sets");
    if (!setsV || !setsV->Members()) return util::FillError(out, cust_error::InvalidFieldSet(), 0);
    pdb::Map sets = *setsV->Members();
    auto& db = *prj.DB;
    auto resolved = Resolved(db, *clientPath, user);
    if (!resolved) return util::FillError(out, resolved.error(), 0);
    const locate::PathT& path = *resolved;
    const std::string tag = FolderTag(db, path);
    const std::string keysFolder(project::LibKeysFolder);
    std::optional<int> cpu;
    // The document's library key before this update, and the type it is stored under now.
    std::optional<types::LibKeyT> original;
    std::string keyNow;
    // Puts the key back as it was, for an update that fails after changing it.
    auto restoreKey = [&](const std::string& current) {
        if (!original) return;
        bool removed = db.NewRemove().From(keysFolder).PKs({current}).Remove().has_value();
        if (!db.NewInsert().To(keysFolder).Insert(*original)) prj.ReplaceLibKey(current, *original);
        else if (removed) prj.RemoveLibKey(current);
    };

    if (tag == "dbs") {
        if (path.Segments.size() > 2) return util::FillError(out, cust_error::BadPath(), 0);
    } else if (tag == "lib") {
        const pdb::Value* typeV = DocMember(sets, "type");
        bool keyFields = sets.contains("path") || sets.contains("refName");
        if ((typeV || keyFields) && refs.size() > 1) return util::FillError(out, cust_error::LibItemTypePresents(), 0);
        if ((typeV || keyFields) && refs.size() == 1) {
            const std::string& ref = refs.front();
            std::optional<std::string> newType;
            if (typeV) {
                auto t = pdb::KeyText(*typeV);
                if (!t) return util::FillError(out, cust_error::InvalidFieldSetType(), 0);
                newType = std::move(*t);
            }
            // The key this document defines, found by its current type; a document that
            // defines none (a folder, say) changes alone.
            auto recs = db.NewSelect().From(path.Real).PKs({ref}).Fields({"type"}).Select();
            if (!recs) return util::FillError(out, recs.error(), ChangeDefaultCode);
            const pdb::Value* t = recs->empty() ? nullptr : DocMember(recs->front().Data, "type");
            std::optional<types::LibKeyT> key;
            if (t && t->Text()) {
                auto own = OwnKey(db, *t->Text(), path.Real, ref);
                if (!own) return util::FillError(out, own.error(), ChangeDefaultCode);
                key = std::move(*own);
            }
            if (key) {
                original = *key;
                if (newType && *newType != key->Key) {
                    // Written under the new type first, so that a type that has a key
                    // refuses before anything changed.
                    types::LibKeyT moved = *key;
                    moved.Key = *newType;
                    if (Error e = db.NewInsert().To(keysFolder).Insert(moved)) {
                        if (e.Is(pdb::KeyExists())) return util::FillError(out, cust_error::LibItemTypePresents(), 0);
                        return util::FillError(out, e, ChangeDefaultCode);
                    }
                    auto n = db.NewRemove().From(keysFolder).PKs({key->Key}).Remove();
                    if (!n) {
                        (void)db.NewRemove().From(keysFolder).PKs({moved.Key}).Remove();
                        return util::FillError(out, n.error(), ChangeDefaultCode);
                    }
                    prj.ReplaceLibKey(key->Key, moved);
                    key = std::move(moved);
                }
                if (keyFields) {
                    pdb::Doc keySets;
                    for (const char* name : {"path", "refName"})
                        if (const pdb::Value* v = DocMember(sets, name)) keySets.insert_or_assign(name, *v);
                    Error e = db.NewUpdate().To(keysFolder).PKs({key->Key}).FieldSet(keySets).Strict(true).Update();
                    auto stored = db.NewSelect().From(keysFolder).PKs({key->Key}).Select();
                    types::LibKeyT now;
                    if (stored && !stored->empty() && !stored->front().ToStruct(now)) prj.SetLibKey(now);
                    if (e) {
                        restoreKey(key->Key);
                        return util::FillError(out, e, ChangeDefaultCode);
                    }
                }
                keyNow = key->Key;
            }
        }
    } else if (tag == "opc" && refs.empty()) {
        pdb::Value* props = sets.contains("props") ? &sets["props"] : nullptr;
        if (!props || !props->Members()) return util::FillError(out, cust_error::InvalidFieldSet(), 0);
        if (auto it = props->Members()->find("port"); it != props->Members()->end()) {
            auto port = PortValue(it->second);
            if (!port) return util::FillError(out, port.error(), 0);
            it->second = *port;
        }
    } else if (tag == "prj") {
        for (const auto& ref : refs) {
            if (ref != "opc") continue;
            pdb::Value* props = sets.contains("props") ? &sets["props"] : nullptr;
            if (!props || !props->Members()) return util::FillError(out, cust_error::InvalidFieldSet(), 0);
            pdb::Map& m = *props->Members();
            for (const char* name : {"path", "address"})
                if (auto it = m.find(name); it != m.end() && !it->second.Text())
                    return util::FillError(out, cust_error::InvalidFieldSetType(), 0);
            if (auto it = m.find("cpu"); it != m.end()) {
                const double* d = it->second.Number();
                if (!d || !std::isfinite(*d)) return util::FillError(out, cust_error::InvalidFieldSetType(), 0);
                double n = *d < 0 ? 1 : std::trunc(std::min(*d, 1.0e6));
                it->second = n;
                cpu = static_cast<int>(n);
            }
        }
    }

    auto upd = db.NewUpdate().To(path.Real).PKs(refs).FieldSet(sets).Strict(false);
    if (const pdb::Value* v = DocMember(*p, "where"); v && v->Text()) upd.Where(*v->Text());
    if (Error e = upd.Update()) {
        // A document left as it was keeps its key as it was.
        if (!keyNow.empty()) restoreKey(keyNow);
        return util::FillError(out, e, ChangeDefaultCode);
    }
    pdb::List items(refs.begin(), refs.end());
    o.Event.Send(event::Updated,
                      pdb::Map{{"cmd", "update"}, {"path", *clientPath}, {"items", std::move(items)}, {"sets", sets}});
    // The limit changes once the document holds it; 0 keeps the limit in force.
    if (cpu && *cpu != 0) {
        o.Cfg.CPU.store(*cpu);
        if (Error e = processors::SetLimit(*cpu)) util::FillError(out, e, ChangeDefaultCode);
    }
}

void SessionT::deleteFrom(ObjectsT& o, const InPacketT& in, OutPacketT& out) {
    auto& prj = o.Prj;
    auto c = CheckedCommand(prj, in, out, user, {.Change = true, .Resolve = true, .Refs = true});
    if (!c) return;
    const pdb::Map* p = c->Param;
    const std::string* clientPath = c->ClientPath;
    const locate::PathT& path = c->Path;
    const std::vector<std::string>& refs = c->Refs;
    std::optional<std::vector<std::string>> fields;
    if (const pdb::Value* v = DocMember(*p, "fields"); v && v->Items()) {
        auto f = DocTexts(*v->Items(), cust_error::InvalidFieldSet());
        if (!f) return util::FillError(out, f.error(), 0);
        fields = std::move(*f);
    }
    auto& db = *prj.DB;
    const std::string tag = FolderTag(db, path);
    pdb::List items(refs.begin(), refs.end());

    const bool dbsRoot = tag == "dbs" && !BelowDbsRoot(path);
    // No refs name no documents (the store would take an empty list as all of them).
    if (refs.empty()) {
        out.Param.Members()->insert_or_assign(dbsRoot ? "recs" : "count", 0.0);
        return;
    }
    if (dbsRoot) {
        auto removed = dbs::Delete(std::span(path.Segments).subspan(1), refs, db);
        if (!removed) return util::FillError(out, removed.error(), ChangeDefaultCode);
        out.Param.Members()->insert_or_assign("recs", static_cast<double>(*removed));
        o.Event.Send(event::Deleted, pdb::Map{{"cmd", "delete"}, {"path", *clientPath}, {"items", items}});
        return;
    }
    if (tag == "lib" && !fields) {
        auto recs = db.NewSelect().From(path.Real).PKs(refs).Select();
        if (!recs) return util::FillError(out, recs.error(), ChangeDefaultCode);
        std::vector<std::string> keys;
        for (const auto& rec : *recs) {
            const pdb::Value* t = DocMember(rec.Data, "type");
            if (!t || !t->Text()) continue;
            const pdb::Value* rn = DocMember(rec.Data, "refName");
            const std::string* refName = rn ? rn->Text() : nullptr;
            if (!refName || refName->empty()) continue;
            const pdb::Value* hc = DocMember(rec.Data, "hasChilds");
            if (hc && hc->Bool() && *hc->Bool())
                deleteCalcDeep(db, path.Real + "/" + std::string(ChildFolderPrefix) + *refName, keys);
            // Only a key that names this document is its own: a folder document, or one
            // whose type another document defines, leaves that type's key alone.
            auto own = OwnKey(db, *t->Text(), path.Real, *refName);
            if (!own) return util::FillError(out, own.error(), ChangeDefaultCode);
            if (*own) keys.push_back((*own)->Key);
        }
        for (const auto& key : keys)
            if (Error e = WithdrawKey(prj, key)) return util::FillError(out, e, ChangeDefaultCode);
    }

    auto rm = db.NewRemove().From(path.Real).PKs(refs);
    if (fields) {
        std::vector<std::string> paths;
        for (const auto& f : *fields) paths.push_back("props/" + f);
        rm.Fieldset(std::move(paths));
    }
    auto count = rm.Remove();
    if (!count) return util::FillError(out, count.error(), ChangeDefaultCode);

    if (fields) {
        pdb::List names(fields->begin(), fields->end());
        for (const auto& ref : refs)
            o.Event.Send(event::Deleted,
                              pdb::Map{{"cmd", "delete"}, {"path", *clientPath + "/" + ref + "/.props"}, {"items", names}});
    } else {
        for (const auto& ref : refs) (void)db.RM(path.Real + "/" + std::string(ChildFolderPrefix) + ref);
        o.Event.Send(event::Deleted, pdb::Map{{"cmd", "delete"}, {"path", *clientPath}, {"items", items}});
    }
    out.Param.Members()->insert_or_assign("count", static_cast<double>(*count));
}

void SessionT::deleteCalcDeep(pdb::ProjectDbT& db, const std::string& folder, std::vector<std::string>& keys) {
    auto entries = db.LS(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.IsDir) continue;
        auto recs = db.NewSelect().From(folder).PKs({entry.Name}).Fields({"type", "hasChilds", "contentTypes"}).Select();
        if (!recs) return;
        if (recs->empty()) continue;
        const pdb::Value* t = DocMember(recs->front().Data, "type");
        if (!t || !t->Text()) continue;
        if (*t->Text() != "Folder") {
            auto own = OwnKey(db, *t->Text(), folder, entry.Name);
            if (!own) return;
            if (*own) keys.push_back((*own)->Key);
        }
        const pdb::Value* hc = DocMember(recs->front().Data, "hasChilds");
        if (hc && hc->Bool() && *hc->Bool()) deleteCalcDeep(db, folder + "/" + std::string(ChildFolderPrefix) + entry.Name, keys);
    }
    (void)db.RM(folder);
}

}  // namespace velmora::web_client_api
