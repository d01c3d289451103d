#pragma once
// Recursive mutex of the core. Every lock of the core, the archive library
// and the downloader is one of these: a thread that holds it may lock it
// again and must unlock it as often.

#include <pthread.h>

namespace Tarvolin {

class Mutex {
public:
    // Construction initialises the mutex (Initialize).
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    // No destructor of its own: owners call Destroy when they are done. A
    // mutex that is never destroyed holds no system resource on Linux, so
    // static mutexes that may still be used while the process exits are
    // simply left alone.

    // Makes the mutex recursive. All mutexes share one attribute object,
    // made once.
    void Initialize();
    // Lock failures are not reported.
    void Lock();
    // The system's result (0 on success).
    int Unlock();
    void Destroy();

    // For std::lock_guard / std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    pthread_mutex_t* Native() { return &m_mutex; }

    // Holds the mutex for the lifetime of the scope.
    class ScopedLock {
    public:
        explicit ScopedLock(Mutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
        ~ScopedLock() { m_mutex.Unlock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

    private:
        Mutex& m_mutex;
    };

private:
    pthread_mutex_t m_mutex;
};

} // namespace Tarvolin
