// Rows per second from DataAddRow through the base workers to the time-series server
// simulator (tools/tsdb_sim.py, started here on 127.0.0.1), with 1 and 8 bases on one
// server connection. Each iteration appends 5000 rows to every base, one lock per row as
// the write hook does, and ends when every cache has been accepted by the server.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "history/hd/korvid/korvid.h"
#include "history/korvid_connector/connection.h"

extern char** environ;

namespace {

namespace hk = velmora::hd::korvid;
using namespace std::chrono_literals;

// The simulator as a child process for the whole program; it ends when its standard
// input closes.
class Sim {
public:
    Sim() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(VELMORA_SOURCE_DIR) + "/tools/tsdb_sim.py";
        std::string user = "tester:s3cret";
        char* argv[] = {const_cast<char*>("python3"), script.data(), const_cast<char*>("--user"), user.data(),
                        nullptr};
        int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // "port N" within a few seconds.
        std::string line;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        if (line.rfind("port ", 0) == 0) port_ = line.substr(5);
    }
    ~Sim() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    const std::string& Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string port_;
};

Sim& TheSim() {
    static Sim sim;
    return sim;
}

void BM_RowsThroughWorkers(benchmark::State& state) {
    const auto bases = static_cast<size_t>(state.range(0));
    if (TheSim().Port().empty()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    hk::HistoryDatabase db;
    hk::Endpoint ep;
    ep.BrowseName.Name = "bench";
    ep.Conn->Address = "127.0.0.1";
    ep.Conn->Port = TheSim().Port();
    ep.Conn->Login = "tester";
    ep.Conn->Pass = "s3cret";
    ep.Conn->Reconnect.ReConnectTime = 2s;
    for (size_t i = 0; i < bases; ++i) {
        auto b = std::make_shared<hk::Base>();
        b->Id = 101 + static_cast<int64_t>(i);
        b->Name = "alpha";  // one server base opened under several numbers
        ep.Bases.push_back(std::move(b));
    }
    db.Endpoints.push_back(std::move(ep));
    std::stop_source run;
    if (velmora::Error e = db.Open(run.get_token())) {
        state.SkipWithError(e.Message().c_str());
        return;
    }
    constexpr int64_t kRows = 5000;
    int64_t t = 0;
    for (auto _ : state) {
        for (int64_t r = 0; r < kRows; ++r) {
            ++t;
            for (auto& b : db.Endpoints[0].Bases) {
                std::lock_guard lock(*b);
                benchmark::DoNotOptimize(b->Cache.DataAddRow(1, 0, t, 0, velmora::ua::PlainValue(t)).Ok());
            }
        }
        for (;;) {
            size_t left = 0;
            for (auto& b : db.Endpoints[0].Bases) {
                std::lock_guard lock(*b);
                left += b->Cache.Len();
            }
            if (left == 0) break;
            std::this_thread::sleep_for(1ms);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows * static_cast<int64_t>(bases));
    run.request_stop();
    static_cast<void>(db.Close());
}

BENCHMARK(BM_RowsThroughWorkers)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
