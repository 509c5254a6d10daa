#include "platform/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::settings {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
    return Error::Text(op + " " + path + ": " + std::strerror(err));
}

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::expected<Settings, Error> Settings::Read(const std::string& path) {
    Settings s;
    s.path_ = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // Missing, or closed to us: the installation has no settings.
        if (err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR) return s;
        return std::unexpected(SysError("open", path, err));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(SysError("read", path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    s.present_ = true;
    std::string_view rest = text;
    for (int lineNo = 1; !rest.empty(); ++lineNo) {
        size_t nl = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view{} : Trim(line.substr(0, eq));
        if (key.empty())
            return std::unexpected(
                Error::Text("settings " + path + " line " + std::to_string(lineNo) + ": not a key=value line"));
        s.values_.insert_or_assign(std::string(key), std::string(Trim(line.substr(eq + 1))));
    }
    return s;
}

std::expected<Settings, Error> Settings::ReadInstalled() {
    auto folder = ExecutableFolder();
    if (!folder) return std::unexpected(folder.error());
    return Read(*folder + "/" + std::string(FileName));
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
