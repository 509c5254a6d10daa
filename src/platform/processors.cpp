#include "platform/processors.h"

#include <dirent.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace velmora::processors {
namespace {

// Guards the starting set and serialises limit changes, so two changes cannot leave the
// threads with a mix of both masks. A leaf lock.
std::mutex mu;
bool haveStart = false;
cpu_set_t startSet;

std::set<pid_t> Threads() {
    std::set<pid_t> tids;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return tids;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        tids.insert(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
    ::closedir(d);
    return tids;
}

}  // namespace

Error SetLimit(int count) {
    std::lock_guard lock(mu);
    if (!haveStart) {
        CPU_ZERO(&startSet);
        if (::sched_getaffinity(0, sizeof startSet, &startSet) != 0)
            return Error::Text(std::string("processor set: ") + std::strerror(errno));
        haveStart = true;
    }
    cpu_set_t want = startSet;
    if (count >= 1 && count < CPU_COUNT(&startSet)) {
        CPU_ZERO(&want);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (!CPU_ISSET(cpu, &startSet)) continue;
            CPU_SET(cpu, &want);
            ++taken;
        }
    }
    // A thread started while we walk the list inherits its creator's mask, which may be the
    // old one; walk again until a pass finds no thread we have not set.
    std::set<pid_t> done;
    for (;;) {
        bool fresh = false;
        for (pid_t tid : Threads()) {
            if (done.contains(tid)) continue;
            fresh = true;
            done.insert(tid);
            if (::sched_setaffinity(tid, sizeof want, &want) != 0 && errno != ESRCH)
                return Error::Text("processor limit " + std::to_string(count) + ": " + std::strerror(errno));
        }
        if (!fresh) break;
    }
    // Without the thread list, at least the caller (and what it starts) gets the limit.
    if (done.empty() && ::sched_setaffinity(0, sizeof want, &want) != 0)
        return Error::Text("processor limit " + std::to_string(count) + ": " + std::strerror(errno));
    return Error();
}

int Allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace velmora::processors
