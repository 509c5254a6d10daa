#include "app/util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace velmora::util {

std::string GenSUid() {
    // Guards the generator, which is not safe to share; a leaf lock.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    // The integer drawn directly: scaling a double in [0, 1) by 1e8 can round up to 1e8.
    std::uniform_int_distribution<uint32_t> dist(0, 99999999);
    uint32_t n;
    {
        std::lock_guard lock(mu);
        n = dist(gen);
    }
    return "f" + std::to_string(n);
}

std::expected<bool, Error> IsExistsFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(Error::Text("stat " + path + ": " + std::strerror(errno)));
}

}  // namespace velmora::util
