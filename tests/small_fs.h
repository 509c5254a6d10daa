#pragma once
// A small file system of a test's own, to fill to its last block or to make read-only while
// a store writes on it: a tmpfs mounted on a fresh folder. Only root may mount; elsewhere
// Ok() is false and Why() says so, for the test to skip with.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::testing {

class SmallFs {
public:
    explicit SmallFs(size_t bytes) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-smallfs-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            why_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = tmpl;
        if (::geteuid() != 0) {
            why_ = "a file system of its own needs root to mount";
            return;
        }
        std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool Ok() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& Path() const { return path_; }

    // Fills the file system to its last block with the file "fill"; true when a write
    // then failed for want of space.
    bool Fill() const {
        int fd = ::open((path_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char block[4096] = {};
        bool full = false;
        for (;;) {
            ssize_t n = ::write(fd, block, sizeof block);
            if (n < 0) {
                full = errno == ENOSPC;
                break;
            }
        }
        // What is left is less than a block: fill it byte by byte.
        while (full && ::write(fd, block, 1) == 1) {
        }
        ::close(fd);
        return full;
    }
    // Frees what Fill took.
    void Free() const { ::unlink((path_ + "/fill").c_str()); }
    // Frees `bytes` of what Fill took, so that that much can be written again.
    bool Leave(size_t bytes) const {
        std::error_code ec;
        auto size = std::filesystem::file_size(path_ + "/fill", ec);
        if (ec || size < bytes) return false;
        std::filesystem::resize_file(path_ + "/fill", size - bytes, ec);
        return !ec;
    }
    // Remounts read-only or writable again, as a disk that fails turns read-only.
    bool ReadOnly(bool on) const {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace velmora::testing
