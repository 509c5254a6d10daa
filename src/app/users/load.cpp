// Start-up's loading of the users: the store's key and the initial password come from the
// installation's settings.
#include "app/store_key.h"
#include "app/users/users.h"
#include "platform/settings.h"
#include "store/pdb/project_db.h"

namespace velmora::users {

Error Load(LoginsT& users, settings::Settings& s) {
    // The salt secret seals nothing; like a key of a store that holds no document yet, it
    // is made at the first start and kept in the settings from then on.
    auto keys = store_key::Resolve(
        {store_key::RuleT{std::string(StoreKeySetting), std::string(DefaultStoreKey), {std::string(StoreFolder)},
                          std::string(StoreFolder)},
         store_key::RuleT{std::string(SaltSecretSetting), "", {}, {}}},
        s);
    if (!keys) return keys.error();
    const store_key::KeyT* key = &(*keys)[0];
    users.SetSaltSecret((*keys)[1].Key);

    auto db = pdb::Open(StoreFile, StoreOptions(key->Key));
    if (!db) return db.error();

    const std::string& settingsPath = s.Path();
    size_t slash = settingsPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : settingsPath.substr(0, slash);
    return users.Load(*db, InitialPasswordT{s.Get(InitialPasswordSetting), folder + "/" + std::string(InitialPasswordFileName)});
}

}  // namespace velmora::users
