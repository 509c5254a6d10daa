/*
 * Runs tools/tsdb_sim.py as a child process and drives it over two pipes, commands going to its
 * standard input and its standard output being read line by line. Start returns an object only
 * after the child has announced its port. Control sends a command and waits through WaitFor for
 * the matching "ok" line, while other lines met on the way are kept in unseen_ for later waits.
 * Requests are read back from a temporary log file, which the destructor removes after killing and
 * reaping the child.
 */
#include "tsdb_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::history_test {

std::unique_ptr<TsdbSim> TsdbSim::Start(const Options& options) {
    // Owned from here on, so an early return runs the destructor on whatever the members hold by
    // then.
    std::unique_ptr<TsdbSim> sim(new TsdbSim());
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-tsdb-sim-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot make the simulator's log file";
        return nullptr;
    }
    // Only the name is needed: mkstemp has created the file, and the simulator gets its path.
    close(fd);
    sim->logPath_ = tmpl;

    // Named from the child's side: this process writes to in[1] and reads from out[0].
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        ADD_FAILURE() << "pipe";
        return nullptr;
    }
    std::string script = std::string(VELMORA_SOURCE_DIR) + "/tools/tsdb_sim.py";
    // With -u Python does not buffer its output, so the lines waited for here arrive at once.
    std::vector<std::string> args{"python3", "-u", script, "--log", sim->logPath_};
    for (const auto& u : options.users) {
        args.push_back("--user");
        args.push_back(u);
    }
    if (options.empty) args.push_back("--empty");
    if (options.types) args.push_back("--types");
    if (!options.port.empty()) {
        args.push_back("--port");
        args.push_back(options.port);
    }
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the child's ends; every other pipe end closes at exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    int rc = posix_spawnp(&sim->pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the child's ends closed here, ReadLine meets the end of the output when the simulator
    // dies instead of waiting for its deadline.
    close(in[0]);
    close(out[1]);
    sim->in_ = in[1];
    sim->out_ = out[0];
    if (rc != 0) {
        // Keeps the destructor from signalling a process that was never started.
        sim->pid_ = -1;
        ADD_FAILURE() << "cannot start python3: " << rc;
        return nullptr;
    }
    std::string line;
    if (!sim->ReadLine(line, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ||
        line.rfind("port ", 0) != 0) {
        ADD_FAILURE() << "the simulator did not announce its port (got \"" << line << "\")";
        return nullptr;
    }
    sim->port_ = line.substr(5);
    return sim;
}

TsdbSim::~TsdbSim() {
    if (pid_ > 0) {
        // SIGKILL also ends a child suspended by Stop, where SIGTERM would stay pending.
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (!logPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(logPath_, ec);
    }
}

bool TsdbSim::Stop() {
    if (kill(pid_, SIGSTOP) != 0) {
        ADD_FAILURE() << "cannot stop the simulator";
        return false;
    }
    // Each thread's state is the letter after the command's closing parenthesis in its
    // stat line: 'T' (or 't') once stopped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    while (std::chrono::steady_clock::now() < until) {
        bool all = true;
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream f(t.path() / "stat");
            std::string line;
            std::getline(f, line);
            // Searched from the end, as a command name may hold parentheses itself: in "12 (a) b)
            // T" the last one is at 8 and the state at 10.
            const auto close = line.rfind(')');
            const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
            all = all && (state == 'T' || state == 't');
        }
        // A folder that cannot be listed leaves all true with no thread looked at, hence the check
        // of ec.
        if (!ec && all) return true;
        usleep(1000);
    }
    ADD_FAILURE() << "the simulator did not stop";
    return false;
}

// One read may bring several lines or part of one: "ok a\nok" gives "ok a" and leaves "ok" in
// pending_ for the next call.
bool TsdbSim::ReadLine(std::string& line, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Less than a millisecond is cut to 0 and counts as expired; poll would take a negative
        // timeout as no limit.
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool TsdbSim::WaitFor(const std::string& want, std::chrono::milliseconds deadline) {
    auto it = std::find(unseen_.begin(), unseen_.end(), want);
    if (it != unseen_.end()) {
        // Removes one match only, so a line printed twice satisfies two waits.
        unseen_.erase(it);
        return true;
    }
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    while (ReadLine(line, until)) {
        if (line == want) return true;
        unseen_.push_back(line);
    }
    ADD_FAILURE() << "the simulator did not print \"" << want << "\"";
    return false;
}

bool TsdbSim::Control(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
        // Saved before the calls below can change errno.
        const int err = errno;
        // How the simulator ended, if it did (left for the destructor to reap).
        siginfo_t info{};
        std::string how = "still running";
        // For a child still running, WNOHANG makes waitid return 0 with si_pid 0, so both are
        // checked.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            how = info.si_code == CLD_EXITED ? "exited with " + std::to_string(info.si_status)
                                             : "ended by signal " + std::to_string(info.si_status);
        ADD_FAILURE() << "cannot write to the simulator (" << std::strerror(err) << "; the simulator " << how << ")";
        return false;
    }
    return WaitFor("ok " + line);
}

// Reads the file anew at each call; one that cannot be opened gives an empty list.
std::vector<TsdbSim::Request> TsdbSim::Log() const {
    std::vector<Request> out;
    std::ifstream f(logPath_);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        Request r;
        s >> r.conn >> r.name >> r.hex;
        out.push_back(r);
    }
    return out;
}

// Counts `from` over the whole log: with 5 requests logged, 2 gives the last three names, and 5 or
// more gives none.
std::vector<std::string> TsdbSim::Names(size_t from) const {
    std::vector<std::string> out;
    auto log = Log();
    for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].name);
    return out;
}

}  // namespace velmora::history_test
