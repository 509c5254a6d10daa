#include "pg_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::history_test {

namespace {

// Runs a shell command line, standard output and error into `log`; its exit status.
int Run(const std::string& cmd, const std::string& log) {
    std::string line = cmd + " >>'" + log + "' 2>&1";
    int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string ReadFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Start(std::string& why) {
    const std::string bindir = Capture("pg_config --bindir 2>/dev/null");
    if (bindir.empty() || !std::filesystem::exists(bindir + "/initdb")) {
        why = "no PostgreSQL server programs (pg_config --bindir)";
        return nullptr;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        why = "mkdtemp failed";
        return nullptr;
    }
    std::unique_ptr<PgCluster> c(new PgCluster);
    c->dir_ = tmpl;
    const std::string log = c->dir_ + "/setup.log";
    std::string as;  // the prefix that runs a program as the cluster's owner
    if (::geteuid() == 0) {
        passwd* pw = ::getpwnam("postgres");
        if (!pw || ::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why = "running as root without a postgres user";
            std::filesystem::remove_all(c->dir_);
            return nullptr;
        }
        as = "runuser -u postgres -- ";
    }
    const std::string data = c->dir_ + "/data";
    const std::string pgctl = as + "'" + bindir + "/pg_ctl' -D '" + data + "'";
    c->pgctl_ = pgctl;
    c->psql_ = "'" + bindir + "/psql'";

    // The watchdog is forked before the server starts, while this process has no other
    // threads; it stops the server and removes the folder once the pipe closes.
    // Close-on-exec, so that neither the server nor the setup programs hold the write
    // end open and keep the watchdog waiting.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "pipe failed";
        std::filesystem::remove_all(c->dir_);
        return nullptr;
    }
    // A server that a test paused and left so is woken first, or it would not stop.
    const std::string wake = "pm=$(head -n 1 '" + data + "/postmaster.pid' 2>/dev/null) && [ -n \"$pm\" ] && "
                             "{ kill -CONT $pm; ps -o pid= --ppid $pm | xargs -r kill -CONT; } 2>/dev/null; ";
    const std::string stop = wake + pgctl + " -m immediate -w stop >/dev/null 2>&1; rm -rf '" + c->dir_ + "'";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[1]);
        char b;
        while (::read(fds[0], &b, 1) > 0) {
        }
        ::execl("/bin/sh", "sh", "-c", stop.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        why = "fork failed";
        std::filesystem::remove_all(c->dir_);
        return nullptr;
    }
    c->watchdog_ = pid;
    c->watchdogPipe_ = fds[1];

    // initdb's output is the same for every cluster of one server version, so it is made
    // once beside the test program and copied; each process still runs its own server.
    const std::string version = Capture("pg_config --version 2>/dev/null | tr -c 'A-Za-z0-9.\n' '_'");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const std::string tmplDir = exe + "/pg-template-" + version + (as.empty() ? "" : "-postgres");
    if (!std::filesystem::exists(tmplDir + "/PG_VERSION")) {
        // Made under a name of its own and renamed into place, so that processes starting
        // at once never see half a template; the loser of the rename removes its copy.
        const std::string mine = tmplDir + "." + std::to_string(::getpid());
        const std::string parent = c->dir_ + "/init";
        if (Run("mkdir -p '" + parent + "'" + (as.empty() ? "" : " && chown postgres '" + parent + "'"), log) != 0 ||
            Run(as + "'" + bindir + "/initdb' -D '" + parent + "/data' -A trust -U postgres -E UTF8 --locale=C --no-sync",
                log) != 0 ||
            Run("cp -a '" + parent + "/data' '" + mine + "'", log) != 0) {
            why = "initdb failed: " + ReadFile(log);
            return nullptr;
        }
        std::error_code ec;
        std::filesystem::rename(mine, tmplDir, ec);
        if (ec) std::filesystem::remove_all(mine, ec);
    }
    if (Run("cp -a '" + tmplDir + "' '" + data + "'", log) != 0) {
        why = "copying the initialised cluster failed: " + ReadFile(log);
        return nullptr;
    }
    // No TCP at all; the socket lives in the temporary folder. -w waits for readiness,
    // -t bounds the wait.
    c->options_ = "-c listen_addresses='' -k '" + c->dir_ + "' -c fsync=off -c max_connections=40";
    if (!c->Start()) {
        why = "pg_ctl start failed: " + ReadFile(log) + ReadFile(c->dir_ + "/server.log");
        return nullptr;
    }
    return c;
}

PgCluster::~PgCluster() {
    if (watchdogPipe_ >= 0) ::close(watchdogPipe_);
    if (watchdog_ > 0) {
        int st = 0;
        ::waitpid(watchdog_, &st, 0);
    }
}

bool PgCluster::Start() {
    const std::string log = dir_ + "/setup.log";
    return Run(pgctl_ + " -w -t 30 -l '" + dir_ + "/server.log' -o \"" + options_ + "\" start", log) == 0;
}

bool PgCluster::Stop() { return Run(pgctl_ + " -m fast -w -t 30 stop", dir_ + "/setup.log") == 0; }

bool PgCluster::signalAll(int sig, bool parentFirst) {
    const std::string pm = Capture("head -n 1 '" + dir_ + "/data/postmaster.pid' 2>/dev/null");
    if (pm.empty()) return false;
    const std::string parent = "kill -" + std::to_string(sig) + " " + pm;
    const std::string children = "ps -o pid= --ppid " + pm + " | xargs -r kill -" + std::to_string(sig);
    // Stopped first, the server forks no process that the signal would miss; woken
    // last, it finds its processes running.
    const std::string cmd = parentFirst ? parent + " && " + children : children + "; " + parent;
    return Run(cmd, dir_ + "/setup.log") == 0;
}

bool PgCluster::Pause() { return signalAll(SIGSTOP, true); }

bool PgCluster::Resume() { return signalAll(SIGCONT, false); }

int PgCluster::TerminateClients() {
    // Each waits until its connection's process has ended.
    const std::string sql =
        "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
        "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()";
    const std::string out =
        Capture(psql_ + " -X -At -h '" + dir_ + "' -U postgres -d postgres -c \"" + sql + "\" 2>&1");
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

std::string PgCluster::ConnInfo(const std::string& extra) const {
    std::string s = "host=" + dir_ + " dbname=postgres user=postgres connect_timeout=10";
    if (!extra.empty()) s += " " + extra;
    return s;
}

}  // namespace velmora::history_test
