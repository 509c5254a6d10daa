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

private:
    PgCluster() = default;
    std::string dir_;
    int watchdogPipe_ = -1;
    pid_t watchdog_ = -1;
};

}  // namespace velmora::history_test
