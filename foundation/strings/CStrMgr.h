// CStrMgr: the string manager behind every CStr block and text buffer.
//
// Pieces below 1024 bytes are recycled through 256 free lists, one per size
// class (size / 4); larger pieces go straight to the C heap. One
// process-wide recursive lock guards the lists and every reference-count
// decision of the string code. It is always the innermost lock: nothing is
// called while it is held.
#pragma once

class CStrMgr {
public:
    // Enter / leave the process-wide recursive lock. Usable from static
    // initialisation until static destruction (the lock is never torn down).
    static void Lock();
    static void Unlock();

    // Caller holds the lock. A cached piece of that size class when one is
    // there, else the C heap. Never returns null: an exhausted heap ends the
    // process.
    static void* Alloc(unsigned size);
    // Caller holds the lock. size must be the size the piece was allocated
    // with. Below 1024 bytes the piece is cached (last in, first out).
    static void Free(void* piece, unsigned size);

    // Returns cached pieces beyond keep per size class to the C heap. Takes
    // the lock once per non-empty list, not for the whole pass. Safe from
    // any thread.
    static void TrimFreeLists(int keep);

    // Number of cached pieces in one size class (size / 4), 0..255; for
    // diagnostics and tests. Takes the lock.
    static int CachedCount(int sizeClass);

    static constexpr unsigned kCachedLimit = 1024;
    static constexpr int kListCount = 256;
};

// Scoped hold of the string manager's lock.
class CStrMgrLock {
public:
    CStrMgrLock() { CStrMgr::Lock(); }
    ~CStrMgrLock() { CStrMgr::Unlock(); }
    CStrMgrLock(const CStrMgrLock&) = delete;
    CStrMgrLock& operator=(const CStrMgrLock&) = delete;
};

// The string code's error path for misuse: writes "CStr error (<code>)" to
// standard output and throws OVException code 1 "xFailed" (file "CStrMgr",
// line 32, function "cstr_abort_application") with that text as message.
// Codes: 2 bad range, 3 overlong specification or "%n", 4 "%S".
[[noreturn]] void cstr_abort_application(int code);

// A string asked to grow past CStr::kMaxLength, or handed a length that
// wrapped below 0: throws std::bad_alloc, the system's out-of-memory
// failure, before a byte is written. Lengths are int, so the alternative
// would be a sum that wraps and a copy past the end of the block.
[[noreturn]] void cstr_refuse_length();

// n as a string length, or cstr_refuse_length when no string can hold it.
int cstr_checked_length(long long n);
