// The string manager: size-class free lists under one process-wide lock.
#include "foundation/strings/CStrMgr.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"

// Under the address sanitizer a cached piece is poisoned (all but its link),
// so a text read through a pointer kept after its string died is reported
// even though the piece never went back to the heap.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CSTR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CSTR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CSTR_POISON(p, n) ((void)(p), (void)(n))
#define CSTR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The lock must work for strings made during static initialisation of any
// translation unit and destroyed during static destruction, so it is
// constant-initialised and never torn down (its destructor is trivial).
constinit std::recursive_mutex g_managerLock;

// A cached piece keeps the link to the next one in its own first bytes.
struct FreePiece {
    FreePiece* next;
};

// Guarded by g_managerLock.
constinit FreePiece* g_freeLists[CStrMgr::kListCount] = {};

// Lock held. Length of one size class's list.
int CountPieces(int sizeClass) {
    int count = 0;
    for (FreePiece* p = g_freeLists[sizeClass]; p != nullptr; p = p->next) ++count;
    return count;
}

[[noreturn]] void OutOfMemory(unsigned size) {
    // Nothing sensible can continue without string memory; the string code
    // has no error path for it.
    std::fprintf(stderr, "CStr: out of memory allocating %u bytes\n", size);
    std::abort();
}

}  // namespace

void CStrMgr::Lock() { g_managerLock.lock(); }

void CStrMgr::Unlock() { g_managerLock.unlock(); }

void* CStrMgr::Alloc(unsigned size) {
    if (size < kCachedLimit) {
        FreePiece*& head = g_freeLists[size / 4];
        if (head != nullptr) {
            FreePiece* piece = head;
            head = piece->next;
            CSTR_UNPOISON(piece, size);
            return piece;
        }
        // Every cached piece must be able to hold its link.
        if (size < sizeof(FreePiece)) size = sizeof(FreePiece);
    }
    void* piece = std::malloc(size);
    if (piece == nullptr) OutOfMemory(size);
    return piece;
}

void CStrMgr::Free(void* piece, unsigned size) {
    if (piece == nullptr) return;
    if (size >= kCachedLimit) {
        std::free(piece);
        return;
    }
    FreePiece* cached = static_cast<FreePiece*>(piece);
    FreePiece*& head = g_freeLists[size / 4];
    cached->next = head;
    head = cached;
    if (size > sizeof(FreePiece))
        CSTR_POISON(reinterpret_cast<char*>(piece) + sizeof(FreePiece), size - sizeof(FreePiece));
}

void CStrMgr::TrimFreeLists(int keep) {
    if (keep < 0) keep = 0;
    for (int i = 0; i < kListCount; ++i) {
        FreePiece* excess = nullptr;
        {
            CStrMgrLock lock;
            int count = CountPieces(i);
            if (count > keep) {
                // The excess is taken from the front of the list.
                int drop = count - keep;
                excess = g_freeLists[i];
                FreePiece* last = excess;
                for (int n = 1; n < drop; ++n) last = last->next;
                g_freeLists[i] = last->next;
                last->next = nullptr;
            }
        }
        // The heap is called outside the lock: the string lock stays the
        // innermost lock and other threads are not held up by free().
        while (excess != nullptr) {
            FreePiece* next = excess->next;
            std::free(excess);
            excess = next;
        }
    }
}

int CStrMgr::CachedCount(int sizeClass) {
    if (sizeClass < 0 || sizeClass >= kListCount) return 0;
    CStrMgrLock lock;
    return CountPieces(sizeClass);
}

void cstr_abort_application(int code) {
    char text[64];
    std::snprintf(text, sizeof text, "CStr error (%d)", code);
    std::fputs(text, stdout);
    std::fflush(stdout);
    throw OVException(1, "CStrMgr", 32, "cstr_abort_application", "xFailed", nullptr, text);
}

void cstr_refuse_length() { throw std::bad_alloc(); }

int cstr_checked_length(long long n) {
    if (n < 0 || n > CStr::kMaxLength) cstr_refuse_length();
    return static_cast<int>(n);
}

// The file is compiled in a group with others: its macros end here.
#undef CSTR_POISON
#undef CSTR_UNPOISON
