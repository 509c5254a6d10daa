#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::signals {
namespace {

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void ReserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() returns the lowest free number, which is `fd` itself unless a lower one
        // was free too; the loop fills them in order, so it always is.
        int got = ::open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

Error BlockTermination() {
    sigset_t set = TerminationSet();
    int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) return Error::Text(std::string("block signals: ") + std::strerror(rc));
    return Error();
}

std::expected<int, Error> WaitTermination() {
    sigset_t set = TerminationSet();
    int sig = 0;
    int rc = ::sigwait(&set, &sig);
    if (rc != 0) return std::unexpected(Error::Text(std::string("wait for signal: ") + std::strerror(rc)));
    return sig;
}

std::string Name(int sig) {
    switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
    }
}

}  // namespace velmora::signals
