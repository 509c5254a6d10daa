#pragma once
// A reader-writer lock that lets a waiting writer in before new readers. The standard
// shared_mutex (glibc's default rwlock) prefers readers, so a store read by many service
// threads at once could keep a writer (a read hook, the Write service) waiting for as
// long as the reads go on. Not recursive: a thread that holds it shared must not take it
// again, which the stores never do (they call nothing while locked).
#include <pthread.h>

namespace velmora::ui {

class RwMutex {
public:
    RwMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&rw_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~RwMutex() { pthread_rwlock_destroy(&rw_); }
    RwMutex(const RwMutex&) = delete;
    RwMutex& operator=(const RwMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&rw_); }
    void unlock() { pthread_rwlock_unlock(&rw_); }
    void lock_shared() { pthread_rwlock_rdlock(&rw_); }
    void unlock_shared() { pthread_rwlock_unlock(&rw_); }

private:
    pthread_rwlock_t rw_;
};

}  // namespace velmora::ui
