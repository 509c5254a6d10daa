/*
 * Reads a NodeSet file whole into memory, decodes it and hands the result to the static node
 * provider, which stores the nodes. The steps run strictly in turn, and the file is closed before
 * the namespace is touched.
 */
#include "address_space/ui/nodeset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "address_space/node_provider_static/nodeset.h"
#include "address_space/uanodesetxsd/uanodesetxsd.h"

namespace velmora::ui {
namespace {

// Takes the error number by value, so the string building here cannot change it before it is
// turned into text.
velmora::Error SysError(const char* op, const std::string& path, int err) {
    return velmora::Error::Text(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The whole content of an open file.
velmora::Error ReadAll(int fd, const std::string& path, std::string& out) {
    struct stat st{};
    // The size is only a hint for the reservation; the loop reads until end of file, so a failed
    // fstat or a file that grows does no harm.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[size_t(64) << 10];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            return SysError("read", path, errno);
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

velmora::Error UnmarshalNodeSet(Namespace& ns, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", path, errno);
    std::string document;
    velmora::Error decodeErr = ReadAll(fd, path, document);
    std::optional<uanodesetxsd::UANodeSet> set;
    // After a failed read the document may be cut short, so it is not decoded and set stays empty.
    if (!decodeErr) {
        auto r = uanodesetxsd::Unmarshal(document);
        if (r) set = std::move(*r);
        else decodeErr = r.error();
    }
    velmora::Error closeErr;
    // A failed close does not stop the load: the nodes can be stored although an error is
    // returned.
    if (::close(fd) != 0) closeErr = SysError("close", path, errno);
    if (set) {
        // The document is not needed while the nodes are converted and stored.
        std::string().swap(document);
        // Overwrites no earlier error, since set is filled only when reading and decoding
        // succeeded.
        decodeErr = node_provider_static::Load(ns, std::move(*set));
    }
    return velmora::Error::Join({std::move(decodeErr), std::move(closeErr)});
}

}  // namespace velmora::ui
