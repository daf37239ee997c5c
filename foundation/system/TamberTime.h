// Time, size and file-type helpers of the utility module: the current time,
// the ISO 8601 time stamps of storage listings and WebDAV properties, the
// RFC 1123 dates of HTTP headers, readable byte sizes and grouped numbers for
// the monitor, and the file-type table (MIME type, file-type group, icon
// class) keyed by a file name's extension.
//
// Times are 64-bit Unix seconds in UTC throughout the system.
// Thread rule: every function is reentrant; the table is constant. Nothing
// here throws.
#pragma once

#include <ctime>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class TamberStringArray;

// ---- Time ---------------------------------------------------------------------

// Now in Unix seconds; also stored in *out when out is not null.
int64 GetTime(int64* out);
// t broken down in UTC, in storage private to the calling thread (valid until
// that thread's next call); null when t cannot be represented.
struct tm* GetGMTime(const int64* t);
// Now in Unix seconds.
int64 GetCurrentUnixTime();
// now - t.
int64 SecondsSince(int64 t);

// Buffer sizes the formatters need, terminator included.
constexpr int kISO8601TimeSize = 32;
constexpr int kRFC1123DateSize = 40;

// Writes "YYYY-MM-DDThh:mm:ss.0Z" of t in UTC into out (kISO8601TimeSize
// bytes) and returns out. A negative t, or one too large for a calendar
// year, is written as 0 (1970-01-01T00:00:00.0Z).
char* FormatISO8601Time(int64 t, char* out);
// Reads year-month-dayThour:minute:second as UTC, ignoring anything after
// the seconds (a fraction, "Z"). 0 when fewer than six numbers are found.
int64 ParseISO8601Time(const char* text);

// Writes "Fri, 13 Feb 2009 23:31:30 GMT" (English names) of t into out
// (kRFC1123DateSize bytes) and returns out. Out-of-range t as above.
char* FormatRFC1123Date(int64 t, char* out);
// Reads the same form. 0 when fewer than seven fields are found. The month
// name must match exactly ("Feb"); one that matches no month counts as
// January. The day name is not checked.
int64 ParseRFC1123Date(const char* text);

// Times that still travel in 32-bit fields (record attributes, log columns)
// keep only their low 32 bits. Written and read back as unsigned they cover
// 1970 to 2106, where a signed reading turns every date after January 2038
// into a negative number.
//
// The low 32 bits of t, to be written with "%u".
uint32 UnixTimeToUInt32(int64 t);
// Reads a decimal time (leading blanks and a sign allowed) and takes its low
// 32 bits as unsigned, so "2208988800" (2040) comes back as 2208988800 and a
// negative text from an older signed writer ("-2085978496") names the same
// moment. 0 for null, an empty text or one without digits.
int64 ParseUInt32Time(const char* text);

// ---- Sizes and numbers ----------------------------------------------------------

// "1.50 GB", "12 MB", "3 KB", "1024 bytes": a unit is used only when the size
// is more than one whole unit (1024 is "1024 bytes"); TB and GB with two
// decimals, MB and KB rounded down. The empty text for 0 when emptyForZero.
CStr FormatByteSize(int64 size, bool emptyForZero);
// The decimal number with "," between groups of three digits ("1,234,567").
// value must not be negative.
CStr FormatThousands(int64 value);

// ---- File types -----------------------------------------------------------------

// One row of the file-type table.
struct FileTypeInfo {
  const char* extension;    // without the dot; "" for names without one
  const char* mimeType;
  int iconClass;            // 0..18, the image in the remote folder tree
  const char* description;  // display text of the file-type statistics
  int group;                // 0..13, see GetFileGroupName
};

// The number of file-type groups (0..13).
constexpr int kFileGroupCount = 14;

// The row whose extension equals, case-insensitively, the text after the
// last '.' of name ("" when there is none), or null. A dot inside a folder
// name gives a key with a path separator, which matches no row. Null name
// counts as "".
const FileTypeInfo* FindFileTypeInfo(const char* name);
// The row's group; 0 when no row matches.
int GetFileGroupForName(const char* name);
// The row's icon class; 0 when no row matches.
int GetFileTypeCategoryForName(const char* name);
// The row's MIME type; "application/octet-stream" when no row matches.
const char* GetMimeTypeForName(const char* name);
// "All Videos", ...; "Group: Unknown" for a number outside 0..13.
const char* GetFileGroupName(int group);
// A new array with "." + extension of every row of the group, in table
// order. The caller deletes it.
TamberStringArray* GetExtensionsForFileGroup(int group);
// The table's order: the C library's case-insensitive comparison of the
// extensions of two FileTypeInfo rows (qsort/bsearch form).
int CompareFileTypeEntries(const void* a, const void* b);

// The whole table, for the monitor's statistics and for checks.
const FileTypeInfo* GetFileTypeTable();
int GetFileTypeTableSize();
