#pragma once
// The time-series server simulator (tools/tsdb_sim.py) as a child process of a test: it
// starts on 127.0.0.1 with a port of the OS's choosing, takes control lines, logs every
// request it receives to a temporary file, and is killed at destruction, also when the
// test fails.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velmora::history_test {

class TsdbSim {
public:
    struct Options {
        std::vector<std::string> users{"tester:s3cret"};  // LOGIN:PASSWORD
        bool empty = false;                               // no bases at all
        std::string port;                                 // empty: one the OS chooses
        bool types = false;                               // also the base "types", a series of every type
    };

    // The running simulator, or nullptr after a reported test failure.
    static std::unique_ptr<TsdbSim> Start(const Options& options);
    static std::unique_ptr<TsdbSim> Start() { return Start(Options{}); }
    ~TsdbSim();
    TsdbSim(const TsdbSim&) = delete;
    TsdbSim& operator=(const TsdbSim&) = delete;

    std::string Port() const { return port_; }
    // The simulator's process, for a test that stops it (SIGSTOP) as a stalled server.
    pid_t Pid() const { return pid_; }
    // Stops the process (SIGSTOP) and waits (a few seconds at most) until every thread of
    // it has stopped: a request sent after it returns is never answered, on a machine of
    // any speed. False, with a test failure, otherwise.
    bool Stop();

    // Sends one control line and waits (a few seconds at most) for its acknowledgement;
    // false, with a test failure, when it does not come.
    bool Control(const std::string& line);
    // Waits for a line the simulator prints by itself, such as "held BaseOpen".
    bool WaitFor(const std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(5));

    struct Request {
        int conn = 0;      // the simulator's connection number, from 1; 0 for a refusal
        std::string name;  // the command name, "refused" for a refused connection
        std::string hex;   // the request's bytes in lower-case hex
    };
    // Every request logged so far, in arrival order.
    std::vector<Request> Log() const;
    // The names of the requests logged after the first `from`.
    std::vector<std::string> Names(size_t from = 0) const;

private:
    TsdbSim() = default;
    // The next line of the child's output within the deadline, or false.
    bool ReadLine(std::string& line, std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // the child's standard output
    std::string pending_;             // output read but not yet a whole line
    std::deque<std::string> unseen_;  // whole lines nobody waited for yet
    std::string port_;
    std::string logPath_;
};

}  // namespace velmora::history_test
