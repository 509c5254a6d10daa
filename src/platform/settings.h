#pragma once
// The installation's settings: the place the program learns where it is installed, and
// later the installation's secrets (store keys, the first user's password).
//
// Linux has no registry. The settings live in one text file beside the executable,
// "<folder of the running executable>/velmora.settings", found through /proc/self/exe, so
// an installation is one folder and a copy of the program in another folder is another
// installation. Nothing is taken from the environment or the command line.
//
// The file holds one "key=value" line per setting. Blanks around the key and the value
// are dropped, as are blank lines and lines that begin with "#"; a later line for the same
// key replaces an earlier one. Any other line makes the whole file unreadable.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace velmora::settings {

// The name of the settings file inside the executable's folder.
inline constexpr std::string_view FileName = "velmora.settings";

class Settings {
public:
    // Reads the settings file at `path`. A file that cannot be opened (missing, or not ours
    // to read) gives absent settings, the same as an installation without settings; a
    // file that opens but cannot be read or parsed gives the error.
    [[nodiscard]] static std::expected<Settings, Error> Read(const std::string& path);
    // The settings of the running installation (see above).
    [[nodiscard]] static std::expected<Settings, Error> ReadInstalled();

    // Whether a settings file was found.
    bool Present() const { return present_; }
    const std::string& Path() const { return path_; }
    // The value of `key`, or nothing when the file has no line for it (or is absent).
    std::optional<std::string> Get(std::string_view key) const;
    // Adds the values to the file at Path() as AddValues does and, once they are written,
    // to these settings, which then stand for the file as it is.
    [[nodiscard]] Error Add(const std::vector<std::pair<std::string, std::string>>& values,
                            std::string_view header = {});

private:
    bool present_ = false;
    std::string path_;
    std::map<std::string, std::string, std::less<>> values_;
};

// Adds "key=value" lines to the settings file at `path`, after its present lines, which stay
// as they are. A missing file is made with `header` as its first lines. The file is
// replaced whole (a temporary in the same folder, made durable, then renamed over it), so a
// crash leaves the old settings or the new ones, and it ends with mode 0600, since the
// values added are the installation's secrets. A key or value that would not read back as
// written (a line break, "=" or "#" in a key, blanks around either) is refused.
[[nodiscard]] Error AddValues(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values,
                              std::string_view header = {});

// The path of the running installation's settings file.
[[nodiscard]] std::expected<std::string, Error> InstalledPath();

// The folder of the running executable, without a trailing "/".
[[nodiscard]] std::expected<std::string, Error> ExecutableFolder();

}  // namespace velmora::settings
