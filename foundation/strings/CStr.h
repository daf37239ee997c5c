// CStr: the system's one string type.
//
// A CStr is a single pointer to a shared, reference-counted CStrData block.
// Copying a string copies the pointer (one atomic increment); a block is
// copied only when a holder is about to change it (copy-on-write). Text is
// UTF-8; a string may also carry 0 bytes before its length (attribute-pair
// lists, decoded binary data), so Len(), not the first 0 byte, is its size.
//
// Thread rule: two CStr objects that share a block may be used from
// different threads at the same time. One CStr object itself is not guarded:
// changing it while another thread reads or copies it needs the caller's lock.
//
// Failures: cstr_abort_application (CStrMgr.h) throws OVException code 1
// "xFailed" for a bad range (2), an overlong or "n" format conversion (3)
// and the unsupported "S" conversion (4). Every way a string grows (append,
// insert, replace, format, a C string of more than kMaxLength bytes, a
// buffer asked for past kMaxLength or below 0) throws std::bad_alloc
// instead when the result could not be held, and leaves the string as it
// was.
#pragma once

#include <atomic>
#include <cstdarg>

#include "foundation/TamberTypes.h"

class TamberStringArray;

// The shared block behind one or more CStr objects.
struct CStrData {
    // Number of CStr objects pointing here; changed only atomically.
    std::atomic<int32> refCount;
    // Buffer of capacity + 1 bytes; text[length] is always 0.
    char* text;
    int32 length;
    // Bytes the buffer holds without growing (always c | 3, at least 7, for
    // allocated blocks; 1 for the shared empty block).
    int32 capacity;
};

class CStr {
public:
    // The longest text a block can hold: its capacity is rounded to c | 3
    // and its buffer (capacity + 1 bytes) must stay within an int.
    static constexpr int kMaxLength = 0x7FFFFFFB;

    // ---- Construction and assignment -------------------------------------

    // The empty string: points at the shared empty block. Never allocates.
    CStr();
    // Shares other's block (one atomic increment, no lock).
    CStr(const CStr& other);
    // A copy of text (null counts as empty) with capacity at least
    // minCapacity. An empty text with minCapacity 0 gives the shared empty
    // block without allocating.
    CStr(const char* text, int minCapacity = 0);
    // An empty string owning a block of capacity reserve (rounded); allocates
    // even for 0.
    explicit CStr(int reserve);
    // Drops the reference; the last holder frees block and buffer.
    ~CStr();

    // Reuses an unshared buffer that is large enough; text may point into
    // this string's own text. Null or "" moves to the shared empty block.
    CStr& operator=(const char* text);
    // Shares other's block.
    CStr& operator=(const CStr& other);
    // Makes the string empty; keeps the capacity (a shared string gets a new
    // block of the same capacity).
    void Empty();
    // Points at the shared empty block, dropping any own block.
    void SetToSharedEmpty();

    // ---- Buffer access ----------------------------------------------------

    // Makes the block unshared and at least minCapacity large. Short strings
    // grow exactly; strings of 1024 bytes and more keep 10% headroom, of
    // 65536 bytes and more 50%. Throws std::bad_alloc for a minCapacity
    // below 0 (a size computed with wrapped int arithmetic) or above
    // kMaxLength.
    void MakeWritable(int minCapacity);
    // Same as MakeWritable.
    void Reserve(int minCapacity);
    // MakeWritable, then the writable text. The caller may write up to
    // minCapacity bytes and must then call ReleaseBuffer.
    char* GetBuffer(int minCapacity);
    // Sets the length after direct writes: -1 means strlen of the text; any
    // other value also writes the terminator at text[newLength].
    void ReleaseBuffer(int newLength = -1);

    // ---- Reading (no lock, no copy) --------------------------------------

    int Len() const { return block_->length; }
    bool IsEmpty() const { return block_->length == 0; }
    bool NotEmpty() const { return block_->length != 0; }
    // Never null; shows only the part before the first 0 byte.
    operator const char*() const { return block_->text; }
    // No bounds check: callers keep index <= Len().
    char GetAt(int index) const { return block_->text[index]; }
    char operator[](int index) const { return block_->text[index]; }
    char FirstChar() const { return block_->text[0]; }
    char LastChar() const { return block_->length ? block_->text[block_->length - 1] : 0; }
    // Writes in place without copy-on-write or bounds check; only for a
    // string whose block this object owns alone (after GetBuffer or
    // MakeWritable, or right after assigning a C string to it).
    void SetAt(int index, char c) { block_->text[index] = c; }

    // Inspection of the block (capacity, sharing) for diagnostics and tests.
    const CStrData* GetData() const { return block_; }
    // The one static block every shared empty string points at.
    static const CStrData* SharedEmptyData();

    // ---- Comparison and search -------------------------------------------

    // False for null; else equal length and equal bytes.
    bool Equals(const char* text) const;
    // Equal lengths and equal bytes, 0 bytes included.
    bool EqualsCStr(const CStr& other) const;
    // strcmp, normalised to -1, 0 or 1.
    int Compare(const char* text) const;
    bool operator<(const CStr& other) const { return Compare(other) < 0; }
    // ASCII case-insensitive comparison, -1, 0 or 1.
    int CompareNoCase(const char* text) const;
    // The same over at most n characters.
    int CompareNoCaseN(const char* text, int n) const;

    bool StartsWith(const char* text) const;
    bool EndsWith(const char* text) const;
    bool StartsWithChar(char c) const;
    bool EndsWithChar(char c) const;

    // Index of the first c at or after start; -1 when absent or when
    // start > 0 and start >= Len().
    int Find(char c, int start = 0) const;
    // Index of the last c at or before start (-1: from the last byte); -1
    // when absent or when start >= Len().
    int ReverseFind(char c, int start = -1) const;
    // Index of the first occurrence of text at or after start (start rule as
    // Find).
    int FindString(const char* text, int start = 0) const;
    // The same, comparing without regard to ASCII case.
    int FindNoCaseFrom(const char* text, int start) const;
    bool ContainsNoCase(const char* text) const;

    // ---- Appending and inserting ------------------------------------------

    // Appends n bytes (0 bytes allowed) and the terminator.
    void AppendBytes(const void* data, int n);
    // AppendBytes(data + offset, n) when n is not 0.
    void AppendRange(const void* data, int offset, int n);
    // Appends strlen(text) bytes; null appends nothing.
    CStr& operator+=(const char* text);
    // Appends all of other's bytes; other may be this string.
    void AppendCStr(const CStr& other);
    // Appends one byte, which may be 0.
    void AppendChar(char c);
    CStr& operator+=(char c);
    // Inserts text before position (== Len() appends); nothing for null or
    // empty text or position > Len().
    void Insert(int position, const char* text);
    void Prepend(const char* text);
    // Append the value as "%d", "%u" and 64-bit "%I64d".
    void AppendInt(int v);
    void AppendUInt(unsigned v);
    void AppendInt64(int64 v);

    // ---- Removing and trimming -------------------------------------------

    // Removes count bytes at position (everything from position when
    // position + count reaches the end). position must be below Len().
    void Delete(int position, int count);
    // Removes the first n bytes; n >= Len() empties.
    void DeleteLeft(int n);
    // Removes the last n bytes; n >= Len() empties.
    void DeleteRight(int n);
    // Cuts to n bytes; nothing when n >= Len().
    void Truncate(int n);
    // Removes trailing bytes found in set (spaces when null).
    void TrimRight(const char* set = nullptr);
    // Removes leading bytes found in set (spaces when null); returns how
    // many were removed.
    int TrimLeft(const char* set = nullptr);

    // ---- Replacing and case ------------------------------------------------

    // Replaces every non-overlapping occurrence, left to right; an inserted
    // replacement is not searched again. Returns the count; 0 for an empty
    // pattern.
    int Replace(const char* pattern, const char* replacement);
    // Replaces every from at or after start; 0 for an empty string.
    // Throws (cstr_abort_application 2) when start >= Len() on a non-empty
    // string.
    int ReplaceChar(char from, char to, int start);
    // Replaces count bytes at position by the first n bytes of text. Throws
    // (cstr_abort_application 2) when position >= Len() or
    // position + count > Len() on a non-empty string.
    void ReplaceRange(int position, int count, const char* text, int n);
    // Every byte through toupper / tolower of the process locale.
    void MakeUpper();
    void MakeLower();
    // The first byte through toupper.
    void CapitalizeFirst();

    // ---- Substrings and splitting ----------------------------------------

    // out = count bytes from position, cut at the end of the text.
    void Mid(int position, int count, CStr& out) const;
    void Left(int n, CStr& out) const;
    // out = the last n bytes, or the whole string (shared) when n >= Len().
    void Right(int n, CStr& out) const;
    // A new owning array (capacity 50, growth 25%) of the parts between
    // delimiter bytes; the caller deletes it.
    TamberStringArray* Split(const char* delimiters, bool keepEmpty) const;
    // The same into the caller's maxParts (empty) strings; the last one
    // receives the whole rest. Returns the number of parts filled.
    int SplitInto(const char* delimiters, CStr* parts, int maxParts, bool keepEmpty) const;

    // ---- Formatting --------------------------------------------------------
    //
    // The system's own printf-style engine: "%s" (flags and width ignored,
    // precision cuts), "%!" (a CStr*, appended whole), integer conversions
    // "cCdiouxX" (32-bit unless the conversion specification ends in "I64"), floating
    // "eEfgG" (always in the "C" locale), "%p". "%n", "%S" and specifications
    // longer than 252 characters throw via cstr_abort_application (3, 4, 3).
    // A "*" takes no argument. Any other conversion character is output
    // itself ("%%" gives "%").

    void AppendFormatV(const char* format, va_list args);
    void AppendFormat(const char* format, ...);
    // Empties the string (keeping its capacity), then appends.
    void Format(const char* format, ...);
    static CStr FromFormat(const char* format, ...);

    // ---- Attribute-pair lists -------------------------------------------
    //
    // The whole string is the list: "name", 0, "value", 0, ... An empty
    // name ends the list. The escaped form ("name-+-value-+-...") is stored
    // by the local cache database.

    // The value of the first pair named exactly name, or null.
    const char* FindAttribute(const char* name) const;
    // The value as a signed decimal number (leading spaces and a sign
    // allowed), or def when absent.
    int64 GetAttributeInt64(const char* name, int64 def) const;
    unsigned GetAttributeUInt(const char* name, unsigned def) const;
    // Removes the first pair of that name and appends the new pair at the
    // end. Nothing when name or value is null.
    void SetAttribute(const char* name, const char* value);
    void SetAttributeInt64(const char* name, int64 value);
    void SetAttributeUInt(const char* name, unsigned value);
    void SetAttributeInt(const char* name, int value);
    // True when a pair was removed.
    bool RemoveAttribute(const char* name);
    // The escaped form into out; returns out's text ("" for an empty list).
    const char* GetAttributesEscaped(CStr& out) const;
    // Appends the pairs of an escaped text; nothing for null.
    void SetAttributesFromEscaped(const char* escaped);

private:
    CStrData* block_;
};

// Equality in both operand orders (same length, same bytes). Without these a
// comparison would silently fall back to comparing text pointers.
bool operator==(const CStr& a, const CStr& b);
bool operator==(const CStr& a, const char* b);
bool operator==(const char* a, const CStr& b);
bool operator!=(const CStr& a, const CStr& b);
bool operator!=(const CStr& a, const char* b);
bool operator!=(const char* a, const CStr& b);

// Unicode-aware case-insensitive comparison of two UTF-8 texts: negative, 0
// or positive.
int CompareUTF8NoCase(const char* a, const char* b);
// How two file names order wherever local and remote names are matched up:
// byte for byte, and names that differ only in their Unicode normalisation
// (a name written precomposed on one side, decomposed on the other) count
// as the same name. -1, 0 or 1.
int CompareFileNames(const char* a, const char* b);

// New strings reserved for the sum of both lengths.
CStr CStrConcatChar(const CStr& a, char c);
CStr CStrConcatString(const CStr& a, const char* b);
CStr CStrConcatCStr(const CStr& a, const CStr& b);
CStr StringConcatCStr(const char* a, const CStr& b);

// Free functions on C strings.
bool ContainsChar(const char* s, char c);
// The text after the last c, or s itself when c does not occur.
const char* GetTextAfterLast(const char* s, char c);
// Scans from `from` down to `begin` for c; null when absent.
const char* FindCharBackwards(const char* begin, const char* from, char c);
// False when c does not occur; else head = text before the last c, tail =
// text after it.
bool SplitAtLast(const char* s, CStr& head, CStr& tail, char c);
