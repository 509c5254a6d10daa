#pragma once
// A throwaway PostgreSQL cluster for one test process: initdb into a temporary folder,
// a server listening only on a Unix socket in that folder, stopped and removed at the
// end. The stopping is done by a watchdog child that waits for this process to close a
// pipe, so the cluster goes away also when a test aborts or the process is killed.
//
// When the tests run as root, initdb and the server run as the postgres user.
#include <sys/types.h>

#include <memory>
#include <string>

namespace velmora::history_test {

class PgCluster {
public:
    // Null, with the reason in `why`, when the cluster could not be started.
    static std::unique_ptr<PgCluster> Start(std::string& why);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // A libpq connection string for the cluster's database "postgres"; `extra` is
    // appended ("options='-c TimeZone=...'", say).
    std::string ConnInfo(const std::string& extra = {}) const;
    const std::string& Dir() const { return dir_; }

    // What a database that stalls, restarts or loses connections does, for the tests of
    // those who use it; each true when done.
    // SIGSTOP to the server and every process of it (none forks, none answers), and
    // SIGCONT to all of them again.
    bool Pause();
    bool Resume();
    // A fast shutdown (every connection ended), and the server started again as before.
    bool Stop();
    bool Start();
    // pg_terminate_backend of every client connection: the number ended, -1 on failure.
    int TerminateClients();

private:
    PgCluster() = default;
    bool signalAll(int sig, bool parentFirst);
    std::string dir_;
    std::string pgctl_;    // pg_ctl with the cluster's folder, run as its owner
    std::string options_;  // the server's options
    std::string psql_;
    int watchdogPipe_ = -1;
    pid_t watchdog_ = -1;
};

}  // namespace velmora::history_test
