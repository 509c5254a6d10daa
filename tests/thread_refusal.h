#pragma once
// Makes the system refuse new threads for a while, as it does when a process reaches its
// thread limit or has no memory left for a stack: pthread_create of this test program is
// replaced by one that fails with EAGAIN while a ThreadRefusal lives and otherwise calls
// the real one. Include this header from exactly one source file of a test program.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace velmora::testing {

inline std::atomic<int> refusedThreads{0};
inline std::atomic<bool> refusingThreads{false};
// Threads that still start while refusing, each taking one.
inline std::atomic<int> threadsLeft{0};

// While it lives, no new thread starts but the first `allowed`, so that a test reaches
// the one start it means to refuse.
class ThreadRefusal {
public:
    explicit ThreadRefusal(int allowed = 0) {
        threadsLeft.store(allowed);
        refusingThreads.store(true);
    }
    ~ThreadRefusal() { refusingThreads.store(false); }
    ThreadRefusal(const ThreadRefusal&) = delete;
    ThreadRefusal& operator=(const ThreadRefusal&) = delete;
};

}  // namespace velmora::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (velmora::testing::refusingThreads.load() && velmora::testing::threadsLeft.fetch_sub(1) <= 0) {
        velmora::testing::refusedThreads.fetch_add(1);
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
