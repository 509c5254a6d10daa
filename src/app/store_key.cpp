/*
 * Finds or creates the keys for a list of rules, taking each from the settings, from the rule's
 * default or from fresh random characters. Resolve walks the rules in order; for a rule without a
 * setting, LookAtSealed tries the default key on the files in the sealed folders, and its answer
 * decides between the default, an error and NewKey. Created keys are gathered and added to the
 * settings once, after the last rule, so an error in any rule leaves the settings as they were.
 */
#include "app/store_key.h"

#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/logger.h"
#include "platform/settings.h"
#include "store/pdb/project_db.h"
#include "store/pdb/util/util.h"

namespace velmora::store_key {
namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The first lines of a settings file that the rule makes.
constexpr std::string_view NewFileHeader =
    "# Settings of this installation. The store keys below seal the project's documents:\n"
    "# keep them, and keep this file readable by the program's user only.\n"
    "InstallPath=.\n";

}  // namespace

std::expected<std::string, Error> NewKey() {
    std::string key;
    key.reserve(KeySize);
    // 62 letters and digits; bytes of 248 and above are drawn again, so that every
    // character is equally likely.
    constexpr unsigned Limit = 256 - 256 % Alphabet.size();
    while (key.size() < KeySize) {
        unsigned char buf[64];
        if (RAND_bytes(buf, sizeof buf) != 1) return std::unexpected(Error::Text("store key: no random bytes"));
        for (unsigned char b : buf) {
            if (b >= Limit) continue;
            // 248 is four times 62, so four byte values lead to each character: 0, 62, 124 and 186
            // all give 'A', and 247 gives '9'.
            key += Alphabet[b % Alphabet.size()];
            if (key.size() == KeySize) break;
        }
    }
    return key;
}

std::expected<bool, Error> HoldsDocuments(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
    }
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
        if (it->is_regular_file(ec) && !pdb::IsTemporaryName(it->path().filename().string())) return true;
    }
    // A failed increment(ec) sets the iterator to end and so leaves the loop. Without this test a
    // broken walk would pass for a folder without documents.
    if (ec) return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
    return false;
}

std::expected<SealedLookT, Error> LookAtSealed(const RuleT& rule, const std::string& key) {
    namespace fs = std::filesystem;
    SealedLookT look;
    for (const auto& folder : rule.SealedFolders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, ec), end;
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
        }
        for (; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
            const std::string file = it->path().string();
            if (!it->is_regular_file(ec) || pdb::IsTemporaryName(it->path().filename().string())) continue;
            // Set before the file is read, so a file that cannot be opened still counts as a
            // document. It lands in Refused and, when no other document opens, makes Resolve fail
            // rather than draw a new key.
            look.Holds = true;
            std::ifstream in(it->path(), std::ios::binary);
            std::string sealed((std::istreambuf_iterator<char>(in)), {});
            std::string place;
            // The prefix is compared as text, so Root must be spelt as the folders are: with Root
            // "./cfg", the file "./cfg/users/a" hands "//users/a" to CleanPath, while
            // "cfg/users/a" leaves place empty.
            if (!rule.Root.empty() && file.starts_with(rule.Root))
                place = pdb::util::CleanPath("/" + file.substr(rule.Root.size()));
            // The buffer iterators above set no stream flags at the end of the file, so a false
            // stream here means that the file did not open.
            if (in && pdb::OpenSealed(key, sealed, place)) {
                look.Opens = true;
                look.Folder = folder;
                return look;
            }
            if (look.Refused.empty()) look.Refused = file;
        }
        if (ec) return std::unexpected(Error::Text("store key: " + folder + ": " + ec.message()));
    }
    return look;
}

std::expected<std::vector<KeyT>, Error> Resolve(const std::vector<RuleT>& rules, const std::string& settingsPath) {
    auto s = settings::Settings::Read(settingsPath);
    if (!s) return std::unexpected(s.error());
    return Resolve(rules, *s);
}

std::expected<std::vector<KeyT>, Error> Resolve(const std::vector<RuleT>& rules, settings::Settings& s) {
    const std::string& settingsPath = s.Path();
    std::vector<KeyT> out;
    // Keys wait here unseen by s.Get until the loop is over, so each rule needs a setting of its
    // own.
    std::vector<std::pair<std::string, std::string>> created;
    for (const auto& rule : rules) {
        // A key of the right length ends the rule here, without a look at whether the folders'
        // documents open under it.
        if (auto v = s.Get(rule.Setting)) {
            // The length only: the text itself must not reach the error.
            if (v->size() != KeySize)
                return std::unexpected(Error::Text("settings " + settingsPath + ": " + rule.Setting + " is not " +
                                                   std::to_string(KeySize) + " bytes long"));
            out.push_back(KeyT{*v, Source::Settings});
            continue;
        }
        bool sealed = false;
        if (!rule.SealedFolders.empty()) {
            auto look = LookAtSealed(rule, rule.Default);
            if (!look) return std::unexpected(look.error());
            if (look->Holds && !look->Opens)
                // Sealed under a key that the settings no longer hold: a new key, or the
                // default, would seal new documents beside them under another one.
                return std::unexpected(Error::Text("settings " + settingsPath + " have no " + rule.Setting + ", and " +
                                                   look->Refused +
                                                   " does not open under the default key: the documents are sealed under "
                                                   "the installation's own " + rule.Setting + ", which must be put back"));
            sealed = look->Holds;
            if (sealed)
                logger::WarningLogger.Printf(
                    "%v holds documents sealed under the default key: settings %v have no %v, so anyone can read them",
                    look->Folder, settingsPath, rule.Setting);
        }
        if (sealed) {
            out.push_back(KeyT{rule.Default, Source::Default});
            continue;
        }
        auto key = NewKey();
        if (!key) return std::unexpected(key.error());
        created.emplace_back(rule.Setting, *key);
        out.push_back(KeyT{std::move(*key), Source::Created});
    }
    // The caller gets the keys only once they are stored: a key used after a failed write would be
    // gone at the next start, and the documents sealed under it could not be opened.
    if (!created.empty())
        if (Error e = s.Add(created, NewFileHeader)) return std::unexpected(e);
    return out;
}

std::expected<KeyT, Error> Resolve(const RuleT& rule, const std::string& settingsPath) {
    auto keys = Resolve(std::vector<RuleT>{rule}, settingsPath);
    if (!keys) return std::unexpected(keys.error());
    // One rule gives exactly one key on success, so front() has an element to move from.
    return std::move(keys->front());
}

}  // namespace velmora::store_key
