#pragma once
// Runs an outside program (python3, node) for a test and captures what it prints. Input
// goes through a temporary file, so the child needs no pipe in both directions; the
// child is bounded by `timeout`, so a hung peer fails the test instead of stalling it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::testing {

// A file of the given content under the system's temporary folder, removed at the end.
class TempFile {
public:
    explicit TempFile(std::string_view content) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-store-XXXXXX").string();
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) {
            close(fd);
            path_ = tmpl;
            std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        }
    }
    ~TempFile() {
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The standard output of `command` (run by the shell, at most `seconds` long), or the
// reason it failed.
inline std::expected<std::string, std::string> RunCapture(const std::string& command, int seconds = 60) {
    std::string full = "timeout " + std::to_string(seconds) + " " + command;
    FILE* p = popen(full.c_str(), "r");
    if (!p) return std::unexpected("cannot start: " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("`" + command + "` failed with status " + std::to_string(status) + ", output: " + out);
    return out;
}

}  // namespace velmora::testing
