/*
 * Fills a new project store in three passes: the type documents with their library keys, the root
 * document, then one document for each time-series server of the caller. The keys are resolved
 * first, because the store is opened with them. Every document goes in through an insert of its
 * own, and the first error ends the run, wrapped with the document it concerns.
 */
#include "seed_store/seed.h"

#include <vector>

#include "app/project.h"
#include "app/store_key.h"
#include "app/types.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"

namespace velmora::seed_store {
namespace {

using pdb::Map;
using pdb::Value;

// A property definition: an object whose "value" is the default.
Value Def(Value v) { return Value(Map{{"value", std::move(v)}}); }

// The type's name serves as both RefName and Type, so the library key made from the two in Seed
// leads back to this document.
types::DocT Type(std::string name, std::string display, bool hasChilds, std::optional<std::vector<std::string>> content,
                 Map props) {
    types::DocT d;
    d.DisplayName = std::move(display);
    // Copied here and moved on the next line; in the other order RefName would be taken from a
    // moved-from string.
    d.RefName = name;
    d.Type = std::move(name);
    d.HasChilds = hasChilds;
    d.ContentTypes = std::move(content);
    d.Props = std::move(props);
    return d;
}

// The content lists refer to other types by name, from server to base to series, so a renamed type
// has to be renamed in its parent's list too.
std::vector<types::DocT> LibraryTypes() {
    return {
        // A server of the OPC tree; the root document is completed from it as well.
        Type("opcDbServer", "Time-series server", true, std::vector<std::string>{"opcDbBase"},
             Map{{"inWork", Def(true)},
                 {"ip", Def("127.0.0.1")},
                 {"port", Def("7000")},
                 {"login", Def("")},
                 {"pass", Def("")}}),
        // A base of a server; the series are completed from it too.
        Type("opcDbBase", "Base", true, std::vector<std::string>{"opcDbSeries"},
             Map{{"inWork", Def(true)}, {"access", Def(1)}, {"viewTimeMod", Def(0)}}),
        Type("opcDbSeries", "Series", false, std::nullopt,
             Map{{"inWork", Def(true)}, {"access", Def(1)}, {"viewTimeMod", Def(0)}}),
        Type("Folder", "Folder", true, std::vector<std::string>{"*"}, Map{}),
        // A time-series database server of the browse area.
        Type("OremundDbServer", "Time-series database server", true, std::vector<std::string>{},
             Map{{"ip", Def("127.0.0.1")}, {"port", Def("7000")}, {"login", Def("")}, {"pass", Def("")}}),
    };
}

}  // namespace

Error Seed(const std::string& storeFile, const std::string& settingsPath, const SeedT& seed) {
    // The key rules take the store's folder: "work/cfg/main.cfg" gives "work/cfg", and a bare
    // "main.cfg" gives ".".
    size_t slash = storeFile.rfind('/');
    std::string root = slash == std::string::npos ? "." : storeFile.substr(0, slash);
    auto keys = store_key::Resolve(project::KeyRules(root), settingsPath);
    if (!keys) return keys.error();
    // The two keys are passed on in the order in which KeyRules lists them.
    auto db = pdb::Open(storeFile, project::StoreOptions((*keys)[0].Key, (*keys)[1].Key));
    if (!db) return db.error();
    pdb::ProjectDbT& p = **db;

    for (const auto& t : LibraryTypes()) {
        if (Error e = p.NewInsert().To("/.dir_lib").Insert(t.StoreDoc()))
            return Error::Wrap("seed type " + t.RefName + ": ", e);
        // The key points at the document just inserted by folder and RefName: for "Folder" that is
        // "/.dir_lib" and "Folder".
        types::LibKeyT key;
        key.FullPath = "/.dir_lib";
        key.RefName = t.RefName;
        key.Key = t.Type;
        if (Error e = p.NewInsert().To(std::string(project::LibKeysFolder)).Insert(key))
            return Error::Wrap("seed library key " + key.Key + ": ", e);
    }

    // Unlike a type document, this one holds plain values: "address" is the string itself, not a
    // definition with a "value" inside.
    types::DocT opc;
    opc.DisplayName = "OPC UA server";
    opc.RefName = "opc";
    opc.Type = "opcServer";
    opc.HasChilds = true;
    opc.ContentTypes = std::vector<std::string>{"opcDbServer"};
    opc.Props = Map{{"address", Value(seed.Address)}, {"path", Value(seed.Path)}, {"cpu", Value(1)}};
    if (Error e = p.NewInsert().To("/").Insert(opc.StoreDoc())) return Error::Wrap("seed root document: ", e);

    for (const auto& t : seed.TsdbServers) {
        types::DocT srv;
        srv.RefName = t.Name;
        srv.DisplayName = t.Name;
        srv.Type = "OremundDbServer";
        srv.HasChilds = true;
        // The port stays text, as in the type's default "7000".
        srv.Props = Map{{"ip", Value(t.Ip)}, {"port", Value(t.Port)}, {"login", Value(t.Login)}, {"pass", Value(t.Pass)}};
        if (Error e = p.NewInsert().To("/.dir_dbs").Insert(srv.StoreDoc()))
            return Error::Wrap("seed time-series server " + t.Name + ": ", e);
    }
    return Error();
}

}  // namespace velmora::seed_store
