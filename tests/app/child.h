#pragma once
// Runs the built program in a temporary installation and owns the process: it is killed
// and reaped at teardown, also when the test fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace velmora::testing {

// A loopback port for a child that must be told its port (the program reads port 0 as its
// default port), drawn where no connection made before the child binds it can take it.
inline uint16_t FreePort() {
    auto port = tcp::PortToListenOnLater("127.0.0.1");
    return port ? *port : 0;
}

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A folder beside the built program (so the program can be hard-linked into it) holding
// the program, its settings file if a test writes one, and a working folder "work".
class Install {
public:
    Install() {
        std::filesystem::path bin(VELMORA_BINARY);
        std::string tmpl = (bin.parent_path() / "app-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        exe_ = root_ / "velmora";
        std::error_code ec;
        std::filesystem::create_hard_link(bin, exe_, ec);
        if (ec) std::filesystem::copy_file(bin, exe_, ec);
        std::filesystem::create_directory(root_ / "work", ec);
    }
    ~Install() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    bool Ok() const { return std::filesystem::exists(exe_) && std::filesystem::is_directory(Work()); }
    const std::filesystem::path& Root() const { return root_; }
    const std::filesystem::path& Exe() const { return exe_; }
    std::filesystem::path Work() const { return root_ / "work"; }
    void WriteSettings(const std::string& content) const {
        std::ofstream(root_ / "velmora.settings", std::ios::binary) << content;
    }
    std::filesystem::path SettingsPath() const { return root_ / "velmora.settings"; }
    // Seeds the working folder's project store with the seed_store program, under the keys
    // of this installation's settings, with its further options `extra`; true when it
    // succeeded.
    bool Seed(std::vector<std::string> extra = {}) const {
        std::string exe = SEED_STORE_BINARY, settings = SettingsPath().string(), work = Work().string();
        std::string flag = "--settings";
        std::vector<char*> argv{exe.data(), flag.data(), settings.data()};
        for (auto& e : extra) argv.push_back(e.data());
        argv.push_back(work.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int st = 0;
        if (::waitpid(pid, &st, 0) != pid) return false;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    // The lines of every log file in `logFolder`, in the files' (date) order.
    static std::string Logs(const std::filesystem::path& logFolder) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logFolder, ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& f : files) all += ReadAll(f);
        return all;
    }

private:
    std::filesystem::path root_;
    std::filesystem::path exe_;
};

// What the child's standard output is.
enum class StdOut { File, Closed, BrokenPipe };

class Child {
public:
    Child() = default;
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `exe` with `args` in `cwd`; standard output goes to `out` (StdOut::File) and
    // standard error to `err`.
    bool Start(const Install& in, const std::vector<std::string>& args, StdOut mode = StdOut::File) {
        out_ = in.Root() / "stdout";
        err_ = in.Root() / "stderr";
        std::vector<std::string> argvStore{in.Exe().string()};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string cwd = in.Work().string(), outPath = out_.string(), errPath = err_.string();
        int pipeFds[2] = {-1, -1};
        if (mode == StdOut::BrokenPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(e, 2);
            if (mode == StdOut::File) {
                int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(o, 1);
            } else if (mode == StdOut::Closed) {
                ::close(1);
            } else {
                ::dup2(pipeFds[1], 1);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (mode == StdOut::BrokenPipe) {
            // Both ends closed here, the read end closed in the child by exec: nobody reads.
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return true;
    }

    // True once the program waits for its signal: SIGINT and SIGTERM are blocked, or the
    // main thread sits in sigwait (which unblocks them while it waits).
    bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string proc = "/proc/" + std::to_string(pid_);
        while (std::chrono::steady_clock::now() < until) {
            if (Exited()) return false;
            std::string wchan = ReadAll(proc + "/wchan");
            std::string syscall = ReadAll(proc + "/syscall");
            if (wchan.find("sigtimedwait") != std::string::npos || syscall.rfind("128 ", 0) == 0) return true;
            std::string status = ReadAll(proc + "/status");
            if (auto at = status.find("SigBlk:\t"); at != std::string::npos) {
                unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
                unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
                if ((mask & want) == want) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void Signal(int sig) const { ::kill(pid_, sig); }

    // The number of processors the program's main thread may run on.
    int AllowedProcessors() const {
        std::string status = ReadAll("/proc/" + std::to_string(pid_) + "/status");
        const std::string key = "Cpus_allowed_list:\t";
        auto at = status.find(key);
        if (at == std::string::npos) return -1;
        at += key.size();
        std::istringstream list(status.substr(at, status.find('\n', at) - at));
        int count = 0;
        for (std::string range; std::getline(list, range, ',');) {
            auto dash = range.find('-');
            count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range.substr(0, dash)) + 1;
        }
        return count;
    }

    // The exit code (128 + signal number when a signal ended it), or nothing when the
    // process has not ended within `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!Exited()) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return code_;
    }

    std::string Out() const { return ReadAll(out_); }
    std::string Err() const { return ReadAll(err_); }

private:
    bool Exited() {
        if (exited_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::filesystem::path out_, err_;
};

}  // namespace velmora::testing
