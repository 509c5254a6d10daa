#pragma once
// A throwaway folder for store tests, and documents whose every byte follows from their
// version and length, so that a reader can tell a whole document from a torn one.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "store/pdb/value.h"

namespace velmora::testing {

// The store key the tests open their stores with.
inline const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

class TempDir {
public:
    // Under `base`, or the system's temporary folder when `base` is empty or unusable.
    explicit TempDir(const std::string& base = "") {
        std::error_code ec;
        std::filesystem::path under = base;
        if (base.empty() || !std::filesystem::is_directory(under, ec) || ::access(base.c_str(), W_OK) != 0)
            under = std::filesystem::temp_directory_path();
        std::string tmpl = (under / "velmora-store-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root` with its size (-1 for a folder), to show that nothing changed.
inline std::set<std::pair<std::string, int64_t>> Tree(const std::string& root) {
    std::set<std::pair<std::string, int64_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        out.emplace(e.path().string(), e.is_directory() ? -1 : static_cast<int64_t>(e.file_size()));
    return out;
}

// A document of version `v` whose padding of `n` bytes is fixed by v.
inline pdb::Doc VersionedDoc(int64_t v, size_t n) {
    std::string pad(n, ' ');
    for (size_t i = 0; i < n; ++i) pad[i] = static_cast<char>('a' + (static_cast<uint64_t>(v) + i) % 26);
    return pdb::Doc{{"v", static_cast<double>(v)}, {"n", static_cast<double>(n)}, {"pad", pad}};
}

// The version of a document made by VersionedDoc, or -1 when any part of it disagrees.
inline int64_t VersionOf(const pdb::Doc& d) {
    auto v = d.find("v"), n = d.find("n"), pad = d.find("pad");
    if (v == d.end() || n == d.end() || pad == d.end() || !v->second.Number() || !n->second.Number() ||
        !pad->second.Text())
        return -1;
    auto version = static_cast<int64_t>(*v->second.Number());
    if (VersionedDoc(version, static_cast<size_t>(*n->second.Number())) != d) return -1;
    return version;
}

}  // namespace velmora::testing
