// Start-up's loading of the users: the store's key and the initial password come from the
// installation's settings.
#include "app/store_key.h"
#include "app/users/users.h"
#include "platform/settings.h"
#include "store/pdb/project_db.h"

namespace velmora::users {

Error Load() {
    auto settingsPath = settings::InstalledPath();
    if (!settingsPath) return settingsPath.error();
    auto key = store_key::Resolve(
        store_key::RuleT{std::string(StoreKeySetting), std::string(DefaultStoreKey), {std::string(StoreFolder)}},
        *settingsPath);
    if (!key) return key.error();
    // Read after the key rule, which may have just made the file.
    auto s = settings::Settings::Read(*settingsPath);
    if (!s) return s.error();

    auto db = pdb::Open(StoreFile, StoreOptions(key->Key));
    if (!db) return db.error();

    size_t slash = settingsPath->rfind('/');
    std::string folder = slash == std::string::npos ? "." : settingsPath->substr(0, slash);
    return Users.Load(*db, InitialPasswordT{s->Get(InitialPasswordSetting), folder + "/" + std::string(InitialPasswordFileName)});
}

}  // namespace velmora::users
