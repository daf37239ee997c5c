// The system's own printf-style engine behind CStr::Format and friends.
//
// Protocol texts, object names and stored files are built with it, so its
// output is fixed: "%I64d" / "%I64u" / "%I64x" are the only 64-bit integer
// forms, every other integer form formats the low 32 bits, "%s" ignores
// width and flags, and "%!" appends a whole CStr. Numbers are rendered by
// the C library from a specification rebuilt in its own syntax, floating
// point always in the "C" locale so that a user locale set by the desktop
// monitor cannot turn "." into ",".
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include "foundation/strings/CStr.h"
#include "foundation/strings/CStrMgr.h"

namespace {

// Characters that may stand between "%" and the conversion character.
constexpr const char kSpecChars[] = "-+0 #*.123456789hlLI";
// At most this many of them; one more is fatal (code 3).
constexpr int kMaxSpecChars = 252;

bool IsSpecChar(char c) { return c != 0 && std::strchr(kSpecChars, c) != nullptr; }

// The "C" locale, made once and kept for the life of the process.
locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Rebuilds the engine's specification (between "%" and the conversion) as
// one the C library reads the same way: flags, width and precision keep
// their order; "*" is dropped (it takes no argument here); length letters
// are replaced by `length`. Anything out of place is left out rather than
// handed to the C library, where it could consume arguments that were
// never passed.
void BuildCSpec(const char* spec, int n, const char* length, char conversion, char* out) {
    int i = 0;
    int o = 0;
    out[o++] = '%';
    while (i < n && std::strchr("-+ #0", spec[i]) != nullptr) out[o++] = spec[i++];
    while (i < n && (spec[i] == '*' || (spec[i] >= '0' && spec[i] <= '9'))) {
        if (spec[i] != '*') out[o++] = spec[i];
        ++i;
    }
    if (i < n && spec[i] == '.') {
        out[o++] = spec[i++];
        while (i < n && (spec[i] == '*' || (spec[i] >= '0' && spec[i] <= '9'))) {
            if (spec[i] != '*') out[o++] = spec[i];
            ++i;
        }
    }
    for (const char* l = length; *l != 0; ++l) out[o++] = *l;
    out[o++] = conversion;
    out[o] = 0;
}

// The larger of the field width and the precision of a specification, read
// the way BuildCSpec reads them; saturates just past the longest string.
size_t WidestField(const char* spec, int n) {
    constexpr size_t kBeyond = static_cast<size_t>(CStr::kMaxLength) + 1;
    size_t widest = 0;
    int i = 0;
    while (i < n && std::strchr("-+ #0", spec[i]) != nullptr) ++i;
    for (int field = 0; field < 2; ++field) {
        size_t value = 0;
        while (i < n && (spec[i] == '*' || (spec[i] >= '0' && spec[i] <= '9'))) {
            if (spec[i] != '*') value = std::min(kBeyond, value * 10 + static_cast<size_t>(spec[i] - '0'));
            ++i;
        }
        widest = std::max(widest, value);
        if (i >= n || spec[i] != '.') break;
        ++i;
    }
    return widest;
}

// Number of 'h' letters among the length letters ("%hd" short, "%hhd" char).
const char* ShortLength(const char* spec, int n) {
    int h = 0;
    for (int i = 0; i < n; ++i) {
        if (spec[i] == 'h') ++h;
    }
    return h >= 2 ? "hh" : (h == 1 ? "h" : "");
}

// The formatted text is collected here first and reaches the target string
// in one append: the format and the arguments may point into the target's
// own text, which therefore must not change (nor its terminator move) while
// they are read. Most results fit the inline space.
class FormatBuffer {
public:
    FormatBuffer() = default;
    FormatBuffer(const FormatBuffer&) = delete;
    FormatBuffer& operator=(const FormatBuffer&) = delete;

    void Append(const void* data, size_t n) {
        if (n == 0) return;
        CheckRoom(n);
        Reserve(n);
        std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    void Append(const CStr& other) { Append(static_cast<const char*>(other), static_cast<size_t>(other.Len())); }

    // Refuses (std::bad_alloc) a result that no string could hold, before
    // anything of that size is allocated or rendered.
    void CheckRoom(size_t more) const {
        if (more > static_cast<size_t>(CStr::kMaxLength) - size_) cstr_refuse_length();
    }

    const char* Data() const { return data_; }
    int Size() const { return static_cast<int>(size_); }

private:
    void Reserve(size_t more) {
        if (size_ + more <= capacity_) return;
        size_t wanted = std::max(capacity_ * 2, size_ + more);
        std::unique_ptr<char[]> grown(new char[wanted]);
        std::memcpy(grown.get(), data_, size_);
        heap_ = std::move(grown);
        data_ = heap_.get();
        capacity_ = wanted;
    }

    char inline_[480];
    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
    std::unique_ptr<char[]> heap_;
};

// Appends what snprintf makes of one value. The usual output fits the
// stack buffer; a wide field is rendered whole rather than cut.
template <typename T>
void AppendC(FormatBuffer& target, const char* cspec, T value) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, cspec, value);
    // The C library gives up (EOVERFLOW) on a field wider than an int can
    // count: that is a result no string can hold either.
    if (n < 0) cstr_refuse_length();
    if (n < static_cast<int>(sizeof buf)) {
        target.Append(buf, static_cast<size_t>(n));
        return;
    }
    target.CheckRoom(static_cast<size_t>(n));
    std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
    std::snprintf(big.get(), static_cast<size_t>(n) + 1, cspec, value);
    target.Append(big.get(), static_cast<size_t>(n));
}

// Handles one conversion whose specification starts at *cursor (just after
// the "%"). Advances *cursor past the conversion character. Returns false
// when the format ends inside the conversion specification, which is then dropped.
bool AppendConversion(FormatBuffer& target, const char** cursor, va_list* args) {
    const char* p = *cursor;
    char spec[kMaxSpecChars + 2];
    int n = 0;
    char conversion;
    for (;;) {
        char c = *p;
        if (c == 0) {
            *cursor = p;
            return false;
        }
        ++p;
        if (!IsSpecChar(c)) {
            conversion = c;
            break;
        }
        if (n >= kMaxSpecChars) cstr_abort_application(3);
        spec[n++] = c;
    }
    spec[n] = 0;
    *cursor = p;

    char cspec[kMaxSpecChars + 8];
    // The C library would pad such a field byte by byte (seconds for a
    // width near 2^31) only for the result to be refused afterwards. "%s"
    // reads its precision as a cut, never as output.
    if (conversion != 's' && std::strchr("cCdiouxXeEfgGp", conversion) != nullptr)
        target.CheckRoom(WidestField(spec, n));
    switch (conversion) {
        case 's': {
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) text = "(null)";
            size_t len = std::strlen(text);
            // Only a precision counts: "." followed by at least one character
            // (the conversion itself included, so "%.s" is precision 0).
            const char* dot = std::strchr(spec, '.');
            if (dot != nullptr) {
                long precision = std::strtol(dot + 1, nullptr, 10);
                if (precision >= 0 && static_cast<unsigned long>(precision) < len) len = static_cast<size_t>(precision);
            }
            target.Append(text, len);
            return true;
        }
        case 'c':
        case 'C': {
            int value = va_arg(*args, int);
            if (conversion == 'C') {
                // A wide character: only the values of one byte have a
                // single-byte form.
                if (value < 0 || value > 255) return true;
            }
            BuildCSpec(spec, n, "", 'c', cspec);
            AppendC(target, cspec, value);
            return true;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            bool wide = n >= 3 && std::memcmp(spec + n - 3, "I64", 3) == 0;
            if (wide) {
                long long value = va_arg(*args, long long);
                BuildCSpec(spec, n, "ll", conversion, cspec);
                AppendC(target, cspec, value);
            } else {
                int value = va_arg(*args, int);
                BuildCSpec(spec, n, ShortLength(spec, n), conversion, cspec);
                AppendC(target, cspec, value);
            }
            return true;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double value = va_arg(*args, double);
            BuildCSpec(spec, n, "", conversion, cspec);
            locale_t previous = uselocale(CLocale());
            AppendC(target, cspec, value);
            uselocale(previous);
            return true;
        }
        case 'p': {
            void* value = va_arg(*args, void*);
            BuildCSpec(spec, n, "", 'p', cspec);
            AppendC(target, cspec, value);
            return true;
        }
        case '!': {
            const CStr* value = va_arg(*args, const CStr*);
            if (value == nullptr) target.Append("(null)", size_t{6});
            else target.Append(*value);
            return true;
        }
        case 'S':
            cstr_abort_application(4);
        case 'n':
            cstr_abort_application(3);
        default:
            // "%%" and unknown letters stand for themselves; no argument.
            target.Append(&conversion, size_t{1});
            return true;
    }
}

// Runs the engine over the whole format into out. Throws (through
// cstr_abort_application) before anything reaches the target string.
void FormatInto(FormatBuffer& out, const char* format, va_list args) {
    if (format == nullptr) return;
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    try {
        for (;;) {
            const char* percent = std::strchr(p, '%');
            if (percent == nullptr) {
                out.Append(p, std::strlen(p));
                break;
            }
            if (percent > p) out.Append(p, static_cast<size_t>(percent - p));
            p = percent + 1;
            if (!AppendConversion(out, &p, &ap)) break;
        }
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

}  // namespace

void CStr::AppendFormatV(const char* format, va_list args) {
    FormatBuffer out;
    FormatInto(out, format, args);
    AppendBytes(out.Data(), out.Size());
}

void CStr::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        AppendFormatV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void CStr::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatBuffer out;
    try {
        FormatInto(out, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    // Emptied only now: an argument may have been this string's own text.
    Empty();
    AppendBytes(out.Data(), out.Size());
}

CStr CStr::FromFormat(const char* format, ...) {
    CStr result;
    va_list args;
    va_start(args, format);
    try {
        result.AppendFormatV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}
