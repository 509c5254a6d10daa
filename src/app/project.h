#pragma once
// The project: the one process-wide object that owns the project store and the library of
// document types, from which the OPC UA server is built.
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
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/store_key.h"
#include "app/types.h"
#include "platform/error.h"
#include "store/pdb/options.h"
#include "store/pdb/project_db.h"

namespace velmora::project {

// The program version, copied in at start-up; the build gives it to the server's build
// information.
extern std::string Version;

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

class ProjectT {
public:
    // Opens the store `file` (its root folder is the text before the last "/", the rest
    // its name) under the keys of the installation's settings, loads the library and sets
    // Opened. Fails when the keys cannot be had or a library key cannot be read.
    [[nodiscard]] Error Open(std::string_view file);
    // The same with the settings file `settingsPath`.
    [[nodiscard]] Error Open(std::string_view file, const std::string& settingsPath);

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

    // Set once the store is open; read by the web client API's handlers.
    std::atomic<bool> Opened{false};
    // The project store; set by Open before any other thread uses the project.
    std::shared_ptr<pdb::ProjectDbT> DB;

    // The run state, the long operations, the last built configuration and the running
    // server's context join here with the build and the run.

private:
    // Over lib_ alone. The innermost lock: nothing else is taken while it is held, and it
    // is never held while the store is read.
    mutable std::mutex libMu_;
    std::map<std::string, types::LibKeyT, std::less<>> lib_;
};

// The project of the process.
extern ProjectT Prj;

}  // namespace velmora::project
