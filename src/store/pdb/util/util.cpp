/*
 * Wraps the file system calls so that failures come back as error values with the operation and
 * path in front, and cleans paths as plain text. SysError is the common end of the failing calls:
 * it singles out a missing path, which callers can then tell from other failures. CleanPath never
 * touches the disk, so symbolic links play no part in its result.
 */
#include "store/pdb/util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::pdb::util {

const Error& ErrNotExist() {
    static const Error e = Error::Text("no such file or directory");
    return e;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
    std::string words(op);
    words += ' ';
    words += path;
    words += ": ";
    if (errnum == ENOENT) return Error::Wrap(std::move(words), ErrNotExist());
    return Error::Text(std::move(words) + std::strerror(errnum));
}

std::expected<bool, Error> MakeDir(const std::string& path) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(DirMode)) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(SysError("mkdir", path, errno));
    }
    // The umask may have taken bits that the mode needs; set it on the folder just made,
    // through a descriptor, so that a name swapped meanwhile is not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SysError("open", path, errno));
    // With a umask of 0277, for example, mkdir would have left 0500, a folder its owner could not
    // write to.
    int rc = ::fchmod(fd, static_cast<mode_t>(DirMode));
    // Saved at once, because close may overwrite errno before the failure is reported.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(SysError("chmod", path, err));
    return true;
}

std::expected<std::string, Error> SysPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(Error::Text("invalid path: it holds a NUL byte"));
    return std::string(path);
}

std::expected<bool, Error> IsExistsFile(std::string_view path) {
    auto p = SysPath(path);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    if (::stat(p->c_str(), &st) == 0) return true;
    int e = errno;
    if (e == ENOENT) return false;
    return std::unexpected(SysError("stat", path, e));
}

std::string CleanPath(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> kept;
    size_t at = 0;
    // The bound includes path.size(), so a trailing slash yields one last empty element, which is
    // dropped; `at` then passes the end and the loop stops.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view elem = path.substr(at, end - at);
        at = end + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // Only a real name can be cancelled: "a/../../b" gives "../b", "../../a" stays as it
            // is, and "/../a" gives "/a".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!rooted)
                kept.push_back(elem);  // a relative path may climb above its start
            continue;                  // nothing stands above the root
        }
        kept.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    // Separators go only between elements, so a rooted path does not begin with two slashes.
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace velmora::pdb::util
