/*
 * Reads a key=value text file into a map and adds lines to it by replacing the file whole. Read
 * parses the text that ReadFile returns; ReadInstalled does the same for the path built from the
 * executable's folder. Add goes through AddValues, which checks the values, reads the old text,
 * writes old and new to a temporary and renames that over the file. Only then does Add change the
 * map, so a failed write leaves the object as it was.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace velmora::settings {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
    return Error::Text(op + " " + path + ": " + std::strerror(err));
}

// The carriage return counts as a blank, so files with CRLF line ends read the same. Text of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

Error WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::Text(std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
}

// The file's bytes; nothing when opening it fails with one of the `absent` errors.
std::expected<std::optional<std::string>, Error> ReadFile(const std::string& path, std::initializer_list<int> absent) {
    // There are three outcomes: an error, nullopt for an absent file, or the text. An empty file
    // gives an empty string, not nullopt, so it still counts as present.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (std::find(absent.begin(), absent.end(), err) != absent.end()) return std::nullopt;
        return std::unexpected(SysError("open", path, err));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(SysError("read", path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

Error AddValues(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values,
                std::string_view header) {
    // Only what reads back as written: no line breaks, no "=" or "#" in a key, no blanks
    // around either (Read trims them).
    auto trimmed = [](const std::string& t) { return t == std::string(Trim(t)); };
    // The whole batch is checked before the file is touched, so one bad pair means none are
    // written. A value may hold "=" or "#", because Read splits at the first "=" and looks for "#"
    // only at the start of a line.
    for (const auto& [k, v] : values)
        if (k.empty() || k.find_first_of("=\n\r#") != std::string::npos || v.find_first_of("\n\r") != std::string::npos ||
            !trimmed(k) || !trimmed(v))
            return Error::Text("settings " + path + ": a setting that cannot be written as a line");
    // Only a missing file counts as absent here, fewer cases than in Read. If a file we may not
    // open passed for absent too, the rename below would replace it and lose its settings.
    auto old = ReadFile(path, {ENOENT});
    if (!old) return old.error();
    std::string text = *old ? **old : std::string(header);
    // Without this, adding b=2 to a file that ends in "a=1" would give the single line "a=1b=2".
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";

    // mkostemp overwrites the X characters in place, so tmp then holds the real name that rename
    // and unlink need.
    std::string tmp = path + ".XXXXXX";
    // mkstemp makes the file with mode 0600, so the secrets are never readable by others,
    // not even for a moment.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return SysError("create", tmp, errno);
    Error err = WriteAll(fd, text);
    if (!err && ::fchmod(fd, 0600) != 0) err = Error::Text(std::strerror(errno));
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing content.
    if (!err && ::fsync(fd) != 0) err = Error::Text(std::strerror(errno));
    // The descriptor is closed on every path, but an earlier error is the one kept.
    if (::close(fd) != 0 && !err) err = Error::Text(std::strerror(errno));
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::Text(std::strerror(errno));
    if (err) {
        ::unlink(tmp.c_str());
        return Error::Wrap("write settings " + path + ": ", err);
    }
    // The rename itself is durable once the folder is.
    size_t slash = path.rfind('/');
    // "conf/x" gives "conf", "/x" gives "/", and a bare "x" gives the current folder.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Error();
}

std::expected<std::string, Error> InstalledPath() {
    auto folder = ExecutableFolder();
    if (!folder) return std::unexpected(folder.error());
    return *folder + "/" + std::string(FileName);
}

std::expected<Settings, Error> Settings::Read(const std::string& path) {
    Settings s;
    s.path_ = path;
    // Missing, or closed to us: the installation has no settings.
    auto file = ReadFile(path, {ENOENT, EACCES, EPERM, ENOTDIR});
    if (!file) return std::unexpected(file.error());
    // The path is already set, so Add can later create the file there.
    if (!*file) return s;
    const std::string& text = **file;

    s.present_ = true;
    std::string_view rest = text;
    for (int lineNo = 1; !rest.empty(); ++lineNo) {
        size_t nl = rest.find('\n');
        // On a last line without a line feed, nl is npos and substr takes all that is left.
        std::string_view line = Trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view{} : Trim(line.substr(0, eq));
        // Catches both a line without "=" and one such as "=x". Past this point eq is a real
        // position, and "a = b=c" gives key "a" and value "b=c".
        if (key.empty())
            return std::unexpected(
                Error::Text("settings " + path + " line " + std::to_string(lineNo) + ": not a key=value line"));
        s.values_.insert_or_assign(std::string(key), std::string(Trim(line.substr(eq + 1))));
    }
    return s;
}

std::expected<Settings, Error> Settings::ReadInstalled() {
    auto path = InstalledPath();
    if (!path) return std::unexpected(path.error());
    return Read(*path);
}

Error Settings::Add(const std::vector<std::pair<std::string, std::string>>& values, std::string_view header) {
    if (Error e = AddValues(path_, values, header)) return e;
    for (const auto& [key, value] : values) values_.insert_or_assign(key, value);
    present_ = true;
    return {};
}

std::optional<std::string> Settings::Get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::string, Error> ExecutableFolder() {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(SysError("readlink", "/proc/self/exe", errno));
        // readlink cuts a long path without an error and adds no terminating zero. A result that
        // fills the buffer may therefore be cut, so 256 bytes returned into 256 means another try
        // with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<size_t>(n));
            size_t slash = exe.rfind('/');
            if (slash == std::string::npos) return std::unexpected(Error::Text("executable path without folder: " + exe));
            return slash == 0 ? std::string("/") : exe.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace velmora::settings
