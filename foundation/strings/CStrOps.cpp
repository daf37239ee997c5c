// CStr operations on the text: compare, search, append, delete, replace,
// substrings, splitting and attribute-pair lists.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/strings/CStrMgr.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberUnicode.h"

namespace {

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// True when c is one of the bytes of set; a 0 byte is never in a set.
bool InSet(const char* set, char c) {
    if (c == 0) return false;
    return std::strchr(set, c) != nullptr;
}

// Pointer comparison across unrelated objects goes through uintptr_t.
bool PointsInto(const void* p, const CStrData* block) {
    auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto begin = reinterpret_cast<std::uintptr_t>(block->text);
    return addr >= begin && addr <= begin + static_cast<std::uintptr_t>(block->capacity);
}

// Bounded search for a byte pattern inside [hay, hay + hayLen).
const char* FindBytes(const char* hay, int hayLen, const char* pat, int patLen) {
    if (patLen <= 0 || hayLen < patLen) return nullptr;
    return static_cast<const char*>(memmem(hay, static_cast<size_t>(hayLen), pat, static_cast<size_t>(patLen)));
}

CStr BytesToCStr(const char* data, int n) {
    CStr out;
    out.AppendBytes(data, n);
    return out;
}

// The start rule of the forward searches: a negative start counts as 0; a
// start past the text (other than 0) finds nothing, given as -1.
int SearchStart(int start, int len) {
    if (start < 0) start = 0;
    return start > 0 && start >= len ? -1 : start;
}

// Inserts n bytes at position (0..Len()). The bytes must not live in s's
// buffer unless the caller holds a second reference to s's block.
void InsertBytes(CStr& s, int position, const char* bytes, int n) {
    const int len = s.Len();
    const int grown = cstr_checked_length(static_cast<long long>(len) + n);
    char* t = s.GetBuffer(grown);
    std::memmove(t + position + n, t + position, static_cast<size_t>(len - position) + 1);
    std::memcpy(t + position, bytes, static_cast<size_t>(n));
    s.ReleaseBuffer(grown);
}

// Every byte of s through map; the length stays.
void MapBytes(CStr& s, int (*map)(int)) {
    int len = s.Len();
    if (len == 0) return;
    char* t = s.GetBuffer(0);
    for (int i = 0; i < len; ++i) t[i] = static_cast<char>(map(static_cast<unsigned char>(t[i])));
    s.ReleaseBuffer(len);
}

// Hands add(begin, n) each part of t[0, len) between delimiter bytes, empty
// parts only when keepEmpty. Separators are looked for only while more()
// holds; what is left then is the last part.
template <typename More, typename Add>
void ForEachPart(const char* t, int len, const char* delimiters, bool keepEmpty, More more, Add add) {
    const char* delims = delimiters ? delimiters : "";
    int start = 0;
    for (int i = 0; i < len && more(); ++i) {
        char c = t[i];
        // A 0 byte inside the text always separates parts.
        if (c == 0 || InSet(delims, c)) {
            if (i > start || keepEmpty) add(t + start, i - start);
            start = i + 1;
        }
    }
    if (start < len || keepEmpty) add(t + start, len - start);
}

}  // namespace

// ---- Comparison and search -------------------------------------------------

bool CStr::Equals(const char* text) const {
    if (text == nullptr) return false;
    size_t n = std::strlen(text);
    return n == static_cast<size_t>(Len()) && std::memcmp(GetData()->text, text, n) == 0;
}

bool CStr::EqualsCStr(const CStr& other) const {
    return Len() == other.Len() && std::memcmp(GetData()->text, other.GetData()->text, static_cast<size_t>(Len())) == 0;
}

bool operator==(const CStr& a, const CStr& b) { return a.EqualsCStr(b); }
bool operator==(const CStr& a, const char* b) { return a.Equals(b); }
bool operator==(const char* a, const CStr& b) { return b.Equals(a); }
bool operator!=(const CStr& a, const CStr& b) { return !a.EqualsCStr(b); }
bool operator!=(const CStr& a, const char* b) { return !a.Equals(b); }
bool operator!=(const char* a, const CStr& b) { return !b.Equals(a); }

int CStr::Compare(const char* text) const { return Sign(std::strcmp(GetData()->text, text ? text : "")); }

int CStr::CompareNoCase(const char* text) const {
    return Sign(strcasecmp(GetData()->text, text ? text : ""));
}

int CStr::CompareNoCaseN(const char* text, int n) const {
    if (n <= 0) return 0;
    return Sign(strncasecmp(GetData()->text, text ? text : "", static_cast<size_t>(n)));
}

bool CStr::StartsWith(const char* text) const {
    if (text == nullptr) return true;
    size_t n = std::strlen(text);
    return n <= static_cast<size_t>(Len()) && std::memcmp(GetData()->text, text, n) == 0;
}

bool CStr::EndsWith(const char* text) const {
    if (text == nullptr) return true;
    size_t n = std::strlen(text);
    size_t len = static_cast<size_t>(Len());
    return len >= n && std::memcmp(GetData()->text + (len - n), text, n) == 0;
}

bool CStr::StartsWithChar(char c) const { return Len() > 0 && GetData()->text[0] == c; }

bool CStr::EndsWithChar(char c) const { return Len() > 0 && GetData()->text[Len() - 1] == c; }

int CStr::Find(char c, int start) const {
    int len = Len();
    start = SearchStart(start, len);
    if (start < 0) return -1;
    const void* hit = std::memchr(GetData()->text + start, c, static_cast<size_t>(len - start));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - GetData()->text) : -1;
}

int CStr::ReverseFind(char c, int start) const {
    int len = Len();
    if (start >= len) return -1;
    if (start < 0) start = len - 1;
    for (int i = start; i >= 0; --i) {
        if (GetData()->text[i] == c) return i;
    }
    return -1;
}

int CStr::FindString(const char* text, int start) const {
    if (text == nullptr) return -1;
    start = SearchStart(start, Len());
    if (start < 0) return -1;
    const char* hit = std::strstr(GetData()->text + start, text);
    return hit ? static_cast<int>(hit - GetData()->text) : -1;
}

int CStr::FindNoCaseFrom(const char* text, int start) const {
    if (text == nullptr) return -1;
    start = SearchStart(start, Len());
    if (start < 0) return -1;
    const char* hit = FindNoCase(GetData()->text + start, text);
    return hit ? static_cast<int>(hit - GetData()->text) : -1;
}

bool CStr::ContainsNoCase(const char* text) const { return FindNoCaseFrom(text, 0) >= 0; }

int CompareUTF8NoCase(const char* a, const char* b) { return TamberUnicode::Compare(a, b, false); }

int CompareFileNames(const char* a, const char* b) {
    const int result = TamberUnicode::Compare(a, b, true);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool ContainsChar(const char* s, char c) {
    if (s == nullptr || c == 0) return false;
    return std::strchr(s, c) != nullptr;
}

const char* GetTextAfterLast(const char* s, char c) {
    if (s == nullptr) return nullptr;
    const char* last = std::strrchr(s, c);
    return last ? last + 1 : s;
}

const char* FindCharBackwards(const char* begin, const char* from, char c) {
    if (begin == nullptr || from == nullptr) return nullptr;
    for (const char* p = from; p >= begin; --p) {
        if (*p == c) return p;
        if (p == begin) break;
    }
    return nullptr;
}

bool SplitAtLast(const char* s, CStr& head, CStr& tail, char c) {
    if (s == nullptr || c == 0) return false;
    const char* last = std::strrchr(s, c);
    if (last == nullptr) return false;
    // s may be the text of head or tail; build both before assigning.
    CStr newHead = BytesToCStr(s, cstr_checked_length(last - s));
    CStr newTail(last + 1);
    head = newHead;
    tail = newTail;
    return true;
}

// ---- Appending and inserting -----------------------------------------------

void CStr::AppendBytes(const void* data, int n) {
    if (n <= 0 || data == nullptr) return;
    const char* src = static_cast<const char*>(data);
    const int len = Len();
    // Summed wide: an int sum past 2 GiB wraps, and the copy below would
    // then run past a block sized for the wrapped value.
    const int grown = cstr_checked_length(static_cast<long long>(len) + n);
    // When the bytes come from this string's own buffer, a second reference
    // keeps the old block alive (and unchanged) while this one is copied.
    CStr keep;
    if (PointsInto(src, block_)) keep = *this;
    MakeWritable(grown);
    std::memcpy(block_->text + len, src, static_cast<size_t>(n));
    block_->length = grown;
    block_->text[grown] = 0;
}

void CStr::AppendRange(const void* data, int offset, int n) {
    if (n != 0) AppendBytes(static_cast<const char*>(data) + offset, n);
}

CStr& CStr::operator+=(const char* text) {
    if (text != nullptr) AppendBytes(text, cstr_checked_length(static_cast<long long>(std::strlen(text))));
    return *this;
}

void CStr::AppendCStr(const CStr& other) {
    // A copy of other keeps its block alive when other is this string.
    CStr source(other);
    AppendBytes(source.GetData()->text, source.Len());
}

void CStr::AppendChar(char c) { AppendBytes(&c, 1); }

CStr& CStr::operator+=(char c) {
    AppendBytes(&c, 1);
    return *this;
}

void CStr::Insert(int position, const char* text) {
    if (text == nullptr || *text == 0) return;
    int len = Len();
    if (position < 0 || position > len) return;
    CStr keep;
    if (PointsInto(text, block_)) keep = *this;
    InsertBytes(*this, position, text, cstr_checked_length(static_cast<long long>(std::strlen(text))));
}

void CStr::Prepend(const char* text) { Insert(0, text); }

// Every int and unsigned value reads the same in decimal as its 64-bit value.
void CStr::AppendInt(int v) { AppendInt64(v); }

void CStr::AppendUInt(unsigned v) { AppendInt64(v); }

void CStr::AppendInt64(int64 v) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    AppendBytes(buf, n);
}

CStr CStrConcatChar(const CStr& a, char c) {
    CStr out(cstr_checked_length(static_cast<long long>(a.Len()) + 1));
    out.AppendCStr(a);
    out.AppendChar(c);
    return out;
}

CStr CStrConcatString(const CStr& a, const char* b) {
    const int bl = b ? cstr_checked_length(static_cast<long long>(std::strlen(b))) : 0;
    CStr out(cstr_checked_length(static_cast<long long>(a.Len()) + bl));
    out.AppendCStr(a);
    out.AppendBytes(b, bl);
    return out;
}

CStr CStrConcatCStr(const CStr& a, const CStr& b) {
    CStr out(cstr_checked_length(static_cast<long long>(a.Len()) + b.Len()));
    out.AppendCStr(a);
    out.AppendCStr(b);
    return out;
}

CStr StringConcatCStr(const char* a, const CStr& b) {
    const int al = a ? cstr_checked_length(static_cast<long long>(std::strlen(a))) : 0;
    CStr out(cstr_checked_length(static_cast<long long>(al) + b.Len()));
    out.AppendBytes(a, al);
    out.AppendCStr(b);
    return out;
}

// ---- Removing and trimming ---------------------------------------------------

void CStr::Delete(int position, int count) {
    int len = Len();
    if (position < 0 || position >= len || count <= 0) return;
    if (count >= len - position) {
        Truncate(position);
        return;
    }
    MakeWritable(0);
    char* t = block_->text;
    std::memmove(t + position, t + position + count, static_cast<size_t>(len - position - count) + 1);
    block_->length = len - count;
}

void CStr::DeleteLeft(int n) {
    int len = Len();
    if (n <= 0) return;
    if (n >= len) {
        Empty();
        return;
    }
    MakeWritable(0);
    char* t = block_->text;
    std::memmove(t, t + n, static_cast<size_t>(len - n) + 1);
    block_->length = len - n;
}

void CStr::DeleteRight(int n) {
    if (n <= 0) return;
    int len = Len();
    if (n >= len) {
        Empty();
        return;
    }
    Truncate(len - n);
}

void CStr::Truncate(int n) {
    if (n >= Len()) return;
    if (n <= 0) {
        Empty();
        return;
    }
    MakeWritable(0);
    block_->length = n;
    block_->text[n] = 0;
}

void CStr::TrimRight(const char* set) {
    const char* bytes = set ? set : " ";
    int i = Len();
    while (i > 0 && InSet(bytes, block_->text[i - 1])) --i;
    Truncate(i);
}

int CStr::TrimLeft(const char* set) {
    const char* bytes = set ? set : " ";
    int len = Len();
    int n = 0;
    while (n < len && InSet(bytes, block_->text[n])) ++n;
    DeleteLeft(n);
    return n;
}

// ---- Replacing and case ------------------------------------------------------

int CStr::Replace(const char* pattern, const char* replacement) {
    if (pattern == nullptr || *pattern == 0) return 0;
    if (replacement == nullptr) replacement = "";
    const int patLen = cstr_checked_length(static_cast<long long>(std::strlen(pattern)));
    const int repLen = cstr_checked_length(static_cast<long long>(std::strlen(replacement)));
    const int len = Len();

    std::vector<int> hits;
    for (const char* p = block_->text; (p = FindBytes(p, len - static_cast<int>(p - block_->text), pattern, patLen));
         p += patLen) {
        hits.push_back(static_cast<int>(p - block_->text));
    }
    if (hits.empty()) return 0;

    const int count = static_cast<int>(hits.size());
    const int newLen =
        cstr_checked_length(static_cast<long long>(len) + (static_cast<long long>(repLen) - patLen) * count);

    // Pattern or replacement taken from this string's own text must survive
    // the rewrite: a second reference keeps the old block unchanged.
    CStr keep;
    if (PointsInto(pattern, block_) || PointsInto(replacement, block_)) keep = *this;
    MakeWritable(newLen);
    char* t = block_->text;
    if (repLen <= patLen) {
        // Shrinking or equal: one forward pass.
        int out = hits[0];
        for (int k = 0; k < count; ++k) {
            std::memcpy(t + out, replacement, static_cast<size_t>(repLen));
            out += repLen;
            int from = hits[k] + patLen;
            int to = (k + 1 < count) ? hits[k + 1] : len;
            std::memmove(t + out, t + from, static_cast<size_t>(to - from));
            out += to - from;
        }
    } else {
        // Growing: one backward pass, so nothing is overwritten before it
        // has been moved.
        int out = newLen;
        int segEnd = len;
        for (int k = count - 1; k >= 0; --k) {
            int from = hits[k] + patLen;
            int seg = segEnd - from;
            out -= seg;
            std::memmove(t + out, t + from, static_cast<size_t>(seg));
            out -= repLen;
            std::memcpy(t + out, replacement, static_cast<size_t>(repLen));
            segEnd = hits[k];
        }
    }
    block_->length = newLen;
    t[newLen] = 0;
    return count;
}

int CStr::ReplaceChar(char from, char to, int start) {
    int len = Len();
    if (len == 0) return 0;
    if (start < 0 || start >= len) cstr_abort_application(2);
    int count = 0;
    for (int i = start; i < len; ++i) {
        if (block_->text[i] == from) ++count;
    }
    if (count == 0) return 0;
    MakeWritable(0);
    for (int i = start; i < len; ++i) {
        if (block_->text[i] == from) block_->text[i] = to;
    }
    return count;
}

void CStr::ReplaceRange(int position, int count, const char* text, int n) {
    int len = Len();
    if (len == 0) return;
    if (position < 0 || count < 0 || position >= len || static_cast<int64>(position) + count > len)
        cstr_abort_application(2);
    if (count == 0 || text == nullptr) return;
    CStr keep;
    if (PointsInto(text, block_)) keep = *this;
    if (*text == 0 || n <= 0) {
        Delete(position, count);
        return;
    }
    int textLen = static_cast<int>(strnlen(text, static_cast<size_t>(n)));
    if (n > textLen) n = textLen;
    if (n == count) {
        MakeWritable(0);
        std::memcpy(block_->text + position, text, static_cast<size_t>(n));
        return;
    }
    Delete(position, count);
    InsertBytes(*this, position, text, n);
}

void CStr::MakeUpper() {
    MapBytes(*this, [](int c) { return std::toupper(c); });
}

void CStr::MakeLower() {
    MapBytes(*this, [](int c) { return std::tolower(c); });
}

void CStr::CapitalizeFirst() {
    if (Len() == 0) return;
    MakeWritable(0);
    block_->text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(block_->text[0])));
}

// ---- Substrings and splitting ------------------------------------------------

void CStr::Mid(int position, int count, CStr& out) const {
    int len = Len();
    if (len == 0 || position < 0 || position >= len || count <= 0) {
        out = "";
        return;
    }
    if (count > len - position) count = len - position;
    out = BytesToCStr(block_->text + position, count);
}

void CStr::Left(int n, CStr& out) const { Mid(0, n, out); }

void CStr::Right(int n, CStr& out) const {
    int len = Len();
    if (n >= len) {
        out = *this;
        return;
    }
    if (n <= 0) {
        out = "";
        return;
    }
    out = BytesToCStr(block_->text + (len - n), n);
}

TamberStringArray* CStr::Split(const char* delimiters, bool keepEmpty) const {
    auto* parts = new TamberStringArray(50, 25);
    ForEachPart(block_->text, Len(), delimiters, keepEmpty, [] { return true; },
                [parts](const char* part, int n) { parts->Add(BytesToCStr(part, n)); });
    return parts;
}

int CStr::SplitInto(const char* delimiters, CStr* parts, int maxParts, bool keepEmpty) const {
    if (parts == nullptr || maxParts <= 0) return 0;
    // parts may include this string; scan a copy of the block.
    CStr source(*this);
    int filled = 0;
    ForEachPart(source.GetData()->text, source.Len(), delimiters, keepEmpty,
                [&filled, maxParts] { return filled < maxParts - 1; },
                [&filled, parts](const char* part, int n) { parts[filled++].AppendBytes(part, n); });
    return filled;
}

// ---- Attribute-pair lists ------------------------------------------------------
//
// The list is "name", 0, "value", 0, ...; the walk stops at an empty name or
// at the end of the length.

namespace {

struct AttributePair {
    const char* name;
    const char* value;
    const char* end;  // one past the value's 0 byte
};

// Finds the first pair named name (exact, case-sensitive).
bool FindPair(const CStrData* block, const char* name, AttributePair& pair) {
    const char* p = block->text;
    const char* end = block->text + block->length;
    while (p < end && *p != 0) {
        const char* value = p + std::strlen(p) + 1;
        // text[length] is always 0, so a name that runs to the end still has
        // an (empty) value there; anything further is outside the text.
        if (value > end) return false;
        const char* next = value + std::strlen(value) + 1;
        if (std::strcmp(p, name) == 0) {
            pair = {p, value, next};
            return true;
        }
        p = next;
    }
    return false;
}

}  // namespace

const char* CStr::FindAttribute(const char* name) const {
    if (name == nullptr) return nullptr;
    AttributePair pair;
    return FindPair(block_, name, pair) ? pair.value : nullptr;
}

int64 CStr::GetAttributeInt64(const char* name, int64 def) const {
    const char* value = FindAttribute(name);
    if (value == nullptr) return def;
    return static_cast<int64>(std::strtoll(value, nullptr, 10));
}

unsigned CStr::GetAttributeUInt(const char* name, unsigned def) const {
    const char* value = FindAttribute(name);
    if (value == nullptr) return def;
    // Read as a 32-bit unsigned long: a magnitude beyond 32 bits saturates,
    // a leading minus negates within 32 bits.
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    errno = 0;
    unsigned long long magnitude = std::strtoull(negative ? p + 1 : (*p == '+' ? p + 1 : p), nullptr, 10);
    if (negative && (p[1] == '-' || p[1] == '+')) return 0;
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    unsigned v = static_cast<unsigned>(magnitude);
    return negative ? 0u - v : v;
}

bool CStr::RemoveAttribute(const char* name) {
    if (name == nullptr) return false;
    AttributePair pair;
    if (!FindPair(block_, name, pair)) return false;
    int position = static_cast<int>(pair.name - block_->text);
    int count = static_cast<int>(pair.end - pair.name);
    Delete(position, count);
    return true;
}

void CStr::SetAttribute(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return;
    CStr keep;
    if (PointsInto(name, block_) || PointsInto(value, block_)) keep = *this;
    // Refused whole, before the old pair goes: a pair cut in half would
    // leave a name without its value.
    const int nameBytes = cstr_checked_length(static_cast<long long>(std::strlen(name)) + 1);
    const int valueBytes = cstr_checked_length(static_cast<long long>(std::strlen(value)) + 1);
    cstr_checked_length(static_cast<long long>(Len()) + nameBytes + valueBytes);
    RemoveAttribute(name);
    AppendBytes(name, nameBytes);
    AppendBytes(value, valueBytes);
}

void CStr::SetAttributeInt64(const char* name, int64 value) {
    if (name == nullptr) return;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    SetAttribute(name, buf);
}

// Every int and unsigned value reads the same in decimal as its 64-bit value.
void CStr::SetAttributeUInt(const char* name, unsigned value) { SetAttributeInt64(name, value); }

void CStr::SetAttributeInt(const char* name, int value) { SetAttributeInt64(name, value); }

const char* CStr::GetAttributesEscaped(CStr& out) const {
    CStr escaped;
    const char* p = block_->text;
    const char* end = block_->text + block_->length;
    // Each part (name or value) is followed by "-+-"; the first empty part
    // ends the escaped text.
    while (p < end && *p != 0) {
        const int n = cstr_checked_length(static_cast<long long>(std::strlen(p)));
        escaped.AppendBytes(p, n);
        escaped.AppendBytes("-+-", 3);
        p += n + 1;
    }
    out = escaped;
    return out;
}

void CStr::SetAttributesFromEscaped(const char* escaped) {
    if (escaped == nullptr) return;
    CStr keep;
    if (PointsInto(escaped, block_)) keep = *this;
    const char* p = escaped;
    while (*p != 0) {
        // A part is at least one character long: the separator is searched
        // for from its second character on.
        const char* sep = std::strstr(p + 1, "-+-");
        if (sep == nullptr) break;
        AppendBytes(p, cstr_checked_length(sep - p));
        AppendChar(0);
        p = sep + 3;
    }
}
