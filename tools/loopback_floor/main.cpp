// The least server CPU a sequential request can cost on this machine: a server that does
// nothing but receive a request and send a reply over loopback TCP, measured the way the
// server bench measures ua_test_server (the server's user plus system CPU per request,
// server and client pinned to cores of their own). The kernel's and the machine's part of
// one receive, one send and the wake-ups between them is in every server's figure alike;
// this gives it alone, so that a new/base ratio can be read against the share that no
// server code can remove.
//
//     loopback_floor [--requests N] [--request BYTES] [--reply BYTES]
//                    [--server-cpu C] [--client-cpu C]
//
// Prints one line: "floor <µs> us per request (user <µs>, system <µs>)".
//
// It calls the socket functions directly rather than through the platform layer on
// purpose: any code between the request and the reply would be part of the figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct Options {
    long requests = 100000;
    long request = 108; // a Read of one Value as node-opcua-client sends it
    long reply = 86;
    long serverCpu = -1;
    long clientCpu = -1;
};

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::_Exit(1);
}

void Pin(long cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
}

bool Parse(int argc, char** argv, Options& o) {
    if (argc % 2 != 1) return false;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i], text = argv[i + 1];
        long v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc{} || end != text.data() + text.size() || v < 0) return false;
        if (name == "--requests" && v > 0) o.requests = v;
        else if (name == "--request" && v > 0 && v <= 65536) o.request = v;
        else if (name == "--reply" && v > 0 && v <= 65536) o.reply = v;
        else if (name == "--server-cpu" && v < CPU_SETSIZE) o.serverCpu = v;
        else if (name == "--client-cpu" && v < CPU_SETSIZE) o.clientCpu = v;
        else return false;
    }
    return true;
}

void NoDelay(int fd) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) Fail("setsockopt");
}

// Reads until `want` bytes have come (the peer sends one message at a time); false when
// the peer closed.
bool ReadAll(int fd, std::vector<char>& buf, long want) {
    for (long got = 0; got < want;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool SendAll(int fd, const std::vector<char>& buf) {
    for (size_t sent = 0; sent < buf.size();) {
        const ssize_t n = send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

double Micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

// The server half, in a child process of its own so that its rusage is its alone.
[[noreturn]] void Serve(int listener, const Options& o) {
    Pin(o.serverCpu);
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) Fail("accept");
    NoDelay(fd);
    std::vector<char> in(65536), out(static_cast<size_t>(o.reply), 'r');
    for (long i = 0; i < o.requests; ++i)
        if (!ReadAll(fd, in, o.request) || !SendAll(fd, out)) Fail("server exchange");
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double n = static_cast<double>(o.requests);
    const double user = Micros(u.ru_utime) / n, system = Micros(u.ru_stime) / n;
    std::printf("floor %.2f us per request (user %.2f, system %.2f)\n", user + system, user, system);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fputs("usage: loopback_floor [--requests N] [--request BYTES] [--reply BYTES] "
                   "[--server-cpu C] [--client-cpu C]\n",
                   stderr);
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("listen");

    const pid_t server = fork();
    if (server < 0) Fail("fork");
    if (server == 0) Serve(listener, o);
    close(listener);

    Pin(o.clientCpu);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
    NoDelay(fd);
    const std::vector<char> out(static_cast<size_t>(o.request), 'q');
    std::vector<char> in(65536);
    for (long i = 0; i < o.requests; ++i)
        if (!SendAll(fd, out) || !ReadAll(fd, in, o.reply)) Fail("client exchange");
    close(fd);
    int status = 0;
    if (waitpid(server, &status, 0) != server) Fail("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
