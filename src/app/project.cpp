/*
 * Describes how the project store's folders are keyed and sealed, opens the store, and keeps an
 * in-memory table of library keys beside it. The shorter forms of Open end in the one that takes
 * settings, which resolves the sealing keys, opens the store, reads the library keys into a local
 * table and publishes the result last. Look-ups by type name then go through that table to a
 * folder and primary key, and the document itself is read from the store. The functions that
 * change the table touch memory only, so writing the matching store records is left to their
 * callers.
 */
#include "app/project.h"

#include "app/cust_error.h"
#include "app/logger.h"
#include "platform/settings.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/util/util.h"

namespace velmora::project {


pdb::OptionsT StoreOptions(const std::string& serverKey, const std::string& userKey) {
    auto plain = [](std::string tag, std::string pk) {
        pdb::OptionsInstT o;
        o.Tag = std::move(tag);
        o.PK = std::move(pk);
        return o;
    };
    auto sealed = [&](std::string tag, std::string pk, const std::string& key) {
        pdb::OptionsInstT o = plain(std::move(tag), std::move(pk));
        o.Encryption = true;
        o.SecureKey = key;
        return o;
    };
    pdb::OptionsT opts;
    opts.Opt = plain("prj", "refName");
    opts.Opt.Encoder = &pdb::encoders::Json;
    // The sealed folders and the key each one takes must agree with the lists in KeyRules, which
    // name the same folders by file-system path.
    opts.Direct = {
        {"/.dir_lib", plain("lib", "refName")},
        {std::string(LibKeysFolder), plain("keys", "Key")},
        {"/.dir_types", plain("types", "refName")},
        {"/.dir_actions", plain("actions", "refName")},
        {"/.dir_dbs", sealed("dbs", "refName", serverKey)},
        {"/.dir_opc", sealed("opc", "refName", serverKey)},
        {"/.userStore", sealed("store", "key", userKey)},
        {"/.store", sealed("store", "key", userKey)},
    };
    return opts;
}

// The order is part of the contract: Open takes element 0 as the server key and element 1 as the
// user key.
std::vector<store_key::RuleT> KeyRules(const std::string& root) {
    return {
        store_key::RuleT{std::string(ServerFoldersKeySetting), std::string(ServerFoldersKeyDefault),
                         {root + "/.dir_dbs", root + "/.dir_opc"}, root},
        store_key::RuleT{std::string(UserFoldersKeySetting), std::string(UserFoldersKeyDefault),
                         {root + "/.userStore", root + "/.store"}, root},
    };
}

namespace {

// The store folder of a key's document: keys written by the browser client name the
// folder by its client path.
std::string KeyFolder(const types::LibKeyT& key) {
    // Dropping four characters keeps the slash, so "root/.dir_types" becomes "/.dir_types"; a path
    // without that prefix is used as it stands.
    return key.FullPath.size() > 4 && key.FullPath.starts_with("root/") ? key.FullPath.substr(4) : key.FullPath;
}

}  // namespace

Error ProjectT::Open(std::string_view file) {
    auto path = settings::InstalledPath();
    if (!path) return path.error();
    return Open(file, *path);
}

Error ProjectT::Open(std::string_view file, const std::string& settingsPath) {
    auto s = settings::Settings::Read(settingsPath);
    if (!s) return s.error();
    return Open(file, *s);
}

Error ProjectT::Open(std::string_view file, settings::Settings& s) {
    // "./cfg/main.cfg" gives the root "./cfg"; a bare file name gives an empty root, for which "."
    // stands in below.
    size_t slash = file.rfind('/');
    std::string root = slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash));
    auto keys = store_key::Resolve(KeyRules(root.empty() ? "." : root), s);
    if (!keys) return keys.error();

    auto db = pdb::Open(file, StoreOptions((*keys)[0].Key, (*keys)[1].Key));
    if (!db) return db.error();

    // Filled locally, so a failure on any record returns with DB, lib_ and Opened as they were.
    std::map<std::string, types::LibKeyT, std::less<>> lib;
    auto recs = (*db)->NewSelect().From(std::string(LibKeysFolder)).Select();
    if (!recs) return recs.error();
    for (const auto& rec : *recs) {
        types::LibKeyT key;
        if (Error e = rec.ToStruct(key)) return Error::Wrap("library key " + rec.Id + ": ", e);
        // A key is stored before its document; a crash between the two leaves a key that
        // names nothing and would refuse every later document of that type. Such a key is
        // rolled back here.
        if (!key.RefName.empty()) {
            auto named = (*db)->NewSelect().From(KeyFolder(key)).PKs({key.RefName}).Select();
            // Only a missing document condemns the key. After any other read error, or when the
            // removal fails, the key stays in the library.
            if (!named && named.error().Is(pdb::util::ErrNotExist())) {
                auto gone = (*db)->NewRemove().From(std::string(LibKeysFolder)).PKs({rec.Id}).Remove();
                if (gone) {
                    logger::WarningLogger.Println("library key " + rec.Id + " named no document and was removed");
                    continue;
                }
            }
        }
        // A later key of the same name replaces an earlier one.
        std::string name = key.Key;
        lib.insert_or_assign(std::move(name), std::move(key));
    }

    DB = std::move(*db);
    {
        std::lock_guard lock(libMu_);
        lib_ = std::move(lib);
    }
    // Stored last with release order: a thread that sees true through an acquire load also sees DB
    // and the loaded table.
    Opened.store(true, std::memory_order_release);
    return Error();
}

std::expected<types::LibKeyT, Error> ProjectT::GetType(std::string_view name) const {
    types::LibKeyT key;
    {
        std::lock_guard lock(libMu_);
        auto it = lib_.find(name);
        if (it == lib_.end()) return std::unexpected(cust_error::LibItemTypeNotExist());
        // Copied so that the lock is free before the store is read. A document removed in between
        // shows as ErrNotExist below and gives the same error as an unknown type.
        key = it->second;
    }
    if (!DB) return std::unexpected(cust_error::PrjNotOpen());

    auto recs = DB->NewSelect().From(KeyFolder(key)).PKs({key.RefName}).Select();
    if (!recs) {
        if (recs.error().Is(pdb::util::ErrNotExist())) return std::unexpected(cust_error::LibItemTypeNotExist());
        return std::unexpected(recs.error());
    }
    if (recs->empty()) return std::unexpected(cust_error::LibItemTypeNotExist());
    auto doc = types::DocT::FromStore(recs->front().Data);
    if (!doc) return std::unexpected(doc.error());
    key.Item = std::move(*doc);
    return key;
}

std::map<std::string, types::LibKeyT, std::less<>> ProjectT::Lib() const {
    std::lock_guard lock(libMu_);
    return lib_;
}

void ProjectT::SetLibKey(types::LibKeyT key) {
    // The table holds keys without their documents; GetType fills Item only in the copy it
    // returns.
    key.Item = {};
    std::lock_guard lock(libMu_);
    // The name is copied first because the key it belongs to is moved into the same call.
    std::string name = key.Key;
    lib_.insert_or_assign(std::move(name), std::move(key));
}

void ProjectT::RemoveLibKey(std::string_view name) {
    std::lock_guard lock(libMu_);
    if (auto it = lib_.find(name); it != lib_.end()) lib_.erase(it);
}

void ProjectT::ReplaceLibKey(std::string_view old, types::LibKeyT key) {
    key.Item = {};
    std::lock_guard lock(libMu_);
    // The erase comes before the insert, so a key that keeps its name is replaced, not lost; when
    // the old name is absent, the new key is still entered.
    if (auto it = lib_.find(old); it != lib_.end()) lib_.erase(it);
    std::string name = key.Key;
    lib_.insert_or_assign(std::move(name), std::move(key));
}

}  // namespace velmora::project
