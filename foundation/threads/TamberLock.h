// Lock policies of the containers and the scoped lock.
//
// Every container takes its locking as a template argument: TFastMutex for
// containers shared between threads, TNullMutex for containers that one
// thread (or an owner's outer lock) guards.
#pragma once

#include <mutex>

// Recursive lock: the holding thread may lock again and must unlock once per
// lock. There is no try-lock and no time-out. Not virtual; long-lived
// classes derive from it to lock themselves. Safe for concurrent use.
class TFastMutex {
public:
    TFastMutex() = default;
    ~TFastMutex() = default;
    TFastMutex(const TFastMutex&) = delete;
    TFastMutex& operator=(const TFastMutex&) = delete;

    // Blocks while another thread holds the lock.
    void Lock() { section_.lock(); }
    // Leaves the lock once; only the holding thread may call it.
    void Unlock() { section_.unlock(); }

private:
    std::recursive_mutex section_;
};

// Lock policy of single-threaded containers: both operations do nothing.
class TNullMutex {
public:
    void Lock() {}
    void Unlock() {}
};

// Holds a TFastMutex for the lifetime of the object (a function's whole body).
class TAutoLock {
public:
    explicit TAutoLock(TFastMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~TAutoLock() { mutex_->Unlock(); }
    TAutoLock(const TAutoLock&) = delete;
    TAutoLock& operator=(const TAutoLock&) = delete;

private:
    TFastMutex* mutex_;
};
