#pragma once
// The keys that sealed store folders are sealed under, kept in the installation's settings.
//
// One rule for every such key (the project's server and user folders, the users store):
//   1. a key the settings hold is used; it must be exactly 32 bytes, the AES-256 key;
//   2. otherwise, when the folders sealed under it already hold documents that open under
//      the printed default, they were written before keys were settings: the default is used
//      and a WARNING line says that the installation has no key of its own. Documents that
//      do not open under it were sealed under a key the settings have lost: the rule fails,
//      naming the setting, so that nothing new is sealed under another key beside them;
//   3. otherwise the store is fresh: a random 32-character key is drawn from the
//      cryptographic source and added to the settings file, which then has mode 0600.
// No key appears in a log line or an error text.
//
//     store_key::RuleT rule{"UsersStoreKey", "golden foxes climb steep hillock", {"./cfg/users"}};
//     auto key = store_key::Resolve(rule, *settings::InstalledPath());
//     if (!key) return key.error();
//     opts.Opt.SecureKey = key->Key;
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace velmora::store_key {

// The length of every key, in bytes: an AES-256 key.
inline constexpr size_t KeySize = 32;

struct RuleT {
    std::string Setting;  // the settings key that holds the key ("ServerFoldersKey")
    std::string Default;  // the key that stores written without a setting are sealed under
    // The folders (file-system paths) whose files are sealed under the key; the rule looks
    // for document files in them and below them. Missing folders hold nothing.
    std::vector<std::string> SealedFolders;
    // The root folder of their store, which the documents' seals name their places from
    // (pdb::ProjectDbT::Place); empty: only seals that name no place are tried.
    std::string Root;
};

// Where a resolved key came from.
enum class Source { Settings, Default, Created };

struct KeyT {
    std::string Key;
    Source From = Source::Settings;
};

// Resolves the keys of `rules`, in their order, against the settings file `settingsPath`.
// All keys created are written in one replacement of the file; a missing file is made with
// "InstallPath=." first, so the installation folder stays the working folder as it was
// without the file. Fails with the settings' read or write error, or when a key in the
// settings is not KeySize bytes long.
[[nodiscard]] std::expected<std::vector<KeyT>, Error> Resolve(const std::vector<RuleT>& rules,
                                                              const std::string& settingsPath);
// The same against settings already read, which the keys created are added to as well.
[[nodiscard]] std::expected<std::vector<KeyT>, Error> Resolve(const std::vector<RuleT>& rules,
                                                              settings::Settings& s);
[[nodiscard]] std::expected<KeyT, Error> Resolve(const RuleT& rule, const std::string& settingsPath);

// Whether `folder` or a folder below it holds a document file (any regular file but the
// store's write temporaries). A missing folder holds none.
[[nodiscard]] std::expected<bool, Error> HoldsDocuments(const std::string& folder);

// What the sealed folders of `rule` hold: documents at all, and whether one of them opens
// under `key` (the first found is enough); else the first that does not.
struct SealedLookT {
    bool Holds = false;
    bool Opens = false;
    std::string Folder;   // the sealed folder of the document that opens
    std::string Refused;  // a document that does not open under the key
};
[[nodiscard]] std::expected<SealedLookT, Error> LookAtSealed(const RuleT& rule, const std::string& key);

// A key of KeySize letters and digits from the cryptographic random source.
[[nodiscard]] std::expected<std::string, Error> NewKey();

}  // namespace velmora::store_key
