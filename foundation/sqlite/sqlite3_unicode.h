// Unicode-aware SQL functions and the NOCASE collation for SQLite.
//
// Every connection that SQLite opens after sqlite3_unicode_load() gets the
// SQL functions unicode_version(), like() with 2 and 3 arguments, fold(),
// lower(), upper(), title(), unaccent() and a case- and accent-insensitive
// "NOCASE" collation in place of SQLite's ASCII-only ones. The character data
// is that of Unicode 5.1, taken per UTF-16 code unit.
//
// The same source also builds as a loadable module for the sqlite3 shell
// (".load <module>"), whose entry point is sqlite3_extension_init.
//
// All functions are safe on any thread: the tables are constant and nothing
// keeps state, except that sqlite3_unicode_load/free change SQLite's
// process-wide list of automatic extensions.
#pragma once

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers sqlite3_extension_init as an automatic extension, so that every
// connection opened afterwards gets the functions. Registering twice is
// harmless. Returns SQLite's result code.
int sqlite3_unicode_load(void);

// Removes every automatic extension of the process (SQLite has no way to
// remove just one). Always SQLITE_OK.
int sqlite3_unicode_free(void);

// SQLite's extension entry point: registers the functions on `db`.
int sqlite3_extension_init(sqlite3* db, char** errorMessage,
                           const sqlite3_api_routines* api);

// Registers the SQL functions and the NOCASE collation on `db`. Returns
// SQLITE_OK, or the first failing registration's code (the connection is then
// unusable for the caller's purpose; SQLite fails the open).
int sqlite3_unicode_init(sqlite3* db);

// Simple case mappings of one UTF-16 code unit; the unit itself when it has
// none. Turkish dotted I: fold keeps U+0130, lower maps it to 'i'.
unsigned short sqlite3_unicode_fold(unsigned short unit);
unsigned short sqlite3_unicode_lower(unsigned short unit);
unsigned short sqlite3_unicode_upper(unsigned short unit);
unsigned short sqlite3_unicode_title(unsigned short unit);

// The unit without accents: its compatibility decomposition less the
// combining marks, with stroked and hooked letters and the Latin ligatures
// taken to their base letters. Returns the first unit of the mapping. When
// `values` / `count` are given they receive all units of the mapping and
// their number (the unit itself and 1 when nothing changes); the units are
// constant data that stay valid for the life of the process.
unsigned short sqlite3_unicode_unacc(unsigned short unit,
                                     const unsigned short** values, int* count);

// The NOCASE comparison, in the shape of an SQLite collation callback.
// `encoding` carries SQLITE_UTF8 (keys are UTF-8) or SQLITE_UTF16 (keys are
// UTF-16 in native byte order); lengths are in bytes and the keys need no
// terminator. Characters compare by fold(first unaccent unit) to the end of
// both keys; a key that runs out first sorts first; keys that compare equal
// character by character are ordered by byte length, so "e" < "é". This is a
// consistent total order, fit for indexes.
int sqlite3_unicode_collate(void* encoding, int length1, const void* key1,
                            int length2, const void* key2);

#ifdef __cplusplus
}
#endif
