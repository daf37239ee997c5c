// Text helpers of the utility module: base64 in two alphabets, hexadecimal,
// URL percent-encoding, XML escaping, strict UTF-8 checks, small UTF-8 and
// code-page conversions, two tokenizers, and the hash and compare callbacks
// that the hash tables, string dictionaries and the XML name table use.
//
// Request signatures, XML-RPC values, online-disk object names and the local
// servers depend on the exact output of these functions: they are wire and
// storage formats, not conveniences.
//
// Thread rule: every function is reentrant and keeps no state. Nothing here
// throws; bad characters in encoded input count as value 0.
#pragma once

#include <string>
#include <string_view>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// ---- Base64 ---------------------------------------------------------------
//
// Two alphabets are in use: the standard one (pad '=', 62 '+', 63 '/') for
// protocol texts (signatures, authorisation headers, protected data), and the
// name-safe one (pad '_', 62 '[', 63 ']') for texts that become parts of
// object and file names.

// Writes the encoding of length bytes and a terminating 0 byte into out,
// which must hold Base64EncodedSize(length) + 1 bytes. Returns out.
char* Base64Encode(const void* data, int length, char* out, char pad, char char62, char char63);

// Bytes of the encoding of length bytes, without the terminator.
inline int Base64EncodedSize(int length) { return (length + 2) / 3 * 4; }

// Decodes text (either alphabet, even mixed) into out and returns the number
// of bytes written; out must hold (strlen(text) / 4) * 3 bytes, and at least
// one byte, because a text shorter than 4 characters writes one 0 byte and
// returns 0. Writes no terminator. Line breaks and blanks are not skipped:
// like every other foreign character they count as value 0.
int Base64Decode(const char* text, void* out);

// The same with a CStr result; the decoded string holds exactly the decoded
// bytes (0 bytes included) and Len() is their count.
CStr Base64EncodeToCStr(const void* data, int length, char pad, char char62, char char63);
CStr Base64DecodeToCStr(const char* text);

// Decodes a text of the standard alphabet only, padded to whole groups of
// four ('=' only at the end): false for anything else, so that no two texts
// decode alike. For outside texts that must name one thing (credentials,
// lists of paths).
bool Base64DecodeStrict(std::string_view text, std::string& out);

// ---- Hexadecimal ----------------------------------------------------------

// Each byte as two lower-case digits. The two functions are identical.
CStr HexEncode(const void* data, int length);
CStr HexEncodeBytes(const void* data, int length);
// The same into out, which takes 2 * length digits and a closing zero: for
// hot paths that must not take the string manager's lock.
void HexEncodeInto(const void* data, int length, char* out);

// Converts pairs of digits (either case; other characters count as 0) into
// out, first digit high; an odd last digit is ignored. out must hold
// strlen(text) / 2 bytes. Returns strlen(text) / 2.
int HexToBytes(const char* text, void* out);

// ---- URL encoding ---------------------------------------------------------

// The safe set every caller passes to URLEncode.
extern const char* const kURLSafeCharacters;

// Bytes found in safe (null counts as empty) are copied; '/' is copied when
// encodeSlash is false; a space becomes '+' when formSpaces is set; every
// other byte becomes '%' and two lower-case hexadecimal digits. Null or an
// empty text gives the empty string.
CStr URLEncode(const char* text, bool formSpaces, bool encodeSlash, const char* safe);

// '+' becomes a space when formSpaces is set; "%xy" becomes the byte of the
// two digits (foreign digits count as 0); a '%' with fewer than two
// characters after it ends the text. The result may hold 0 bytes. Null gives
// the empty string.
CStr URLDecode(const char* text, bool formSpaces);

// ---- UTF-8 and the local code page ----------------------------------------

// Strict validation up to the 0 byte: no overlong forms, no surrogates,
// nothing above U+10FFFF, no U+FFFE or U+FFFF, no cut-off sequence. Empty
// and null texts are valid.
bool IsValidUTF8(const char* text);

// Some byte is 0x80 or above (false for null).
bool HasNonASCII(const char* text);
// No byte is 0x80 or above (true for null).
bool IsASCII(const char* text);

// Writes the UTF-8 form of one UTF-16 code unit (1, 2 or 3 bytes; a
// surrogate is encoded on its own like any other unit) and a 0 byte into out,
// which must hold 4 bytes. Returns the byte count without the terminator.
int EncodeUTF8Char(unsigned short codeUnit, char* out);
// The same appended to text; returns the byte count.
int AppendUTF8Char(unsigned short codeUnit, CStr& text);

// Converts a text of the process's local code page to UTF-8, character by
// character, stopping at the first byte sequence that is not a character of
// that code page. Empty for null.
//
// This platform has no "ANSI code page": the local code page is the
// LC_CTYPE locale's character set when that is a legacy multibyte or
// single-byte set; where the locale is UTF-8 or plain ASCII (the usual case,
// and the one in which text that fails IsValidUTF8 arrives) Windows-1252
// stands in, so that stray Latin-1/1252 bytes in names are kept, not lost.
CStr ANSIToUTF8(const char* text);

// ---- XML text ---------------------------------------------------------------

// True exactly when XMLEncode would change text: it is not valid UTF-8, or
// holds '&', '<', '"', '\'', the '>' of "]]>" or any byte below 0x20
// (carriage return, line feed and tab included).
bool NeedsXMLEncoding(const char* text);

// The escaped text for element content and attribute values: "&amp;",
// "&lt;", "&quot;", "&apos;", "&#xA;" for a line feed or a CR LF pair,
// "&#x9;" for a tab and "&#xd;" for a lone carriage return; '>' stays except
// in "]]>". Every other byte below 0x20 becomes U+FFFD (EF BF BD): XML 1.0
// forbids those characters even as references, and one of them would make
// the parser reject the whole document. A text that is not valid UTF-8 is
// first converted with ANSIToUTF8, and at debug level 3 or more that repair
// is reported (warning, under the debug-log lock). Null gives the empty
// string. Never throws.
CStr XMLEncode(const char* text);

// ---- Tokenizers -------------------------------------------------------------

// Walks the tokens of a text separated by one delimiter character, without
// changing the text. Without skipEmpty two adjacent delimiters give an empty
// token and a delimiter at the very end gives no extra token ("a,,b," gives
// "a", "", "b"); with skipEmpty empty tokens are dropped. maxLength limits the
// walk to the first maxLength bytes (-1: up to the 0 byte); bytes at or after
// that limit are never read, so the text need not be terminated there.
// One object is used by one thread; the text must outlive it.
class TStringTokenizer {
 public:
  TStringTokenizer(const char* text, char delimiter, int maxLength, bool skipEmpty);
  ~TStringTokenizer();
  TStringTokenizer(const TStringTokenizer&) = delete;
  TStringTokenizer& operator=(const TStringTokenizer&) = delete;

  // The next token, or null at the end. The text stays valid until the next
  // call (it belongs to the tokenizer).
  const char* NextToken();

 private:
  bool AtEnd() const;

  const char* text;  // not owned
  char delimiter;
  int position;
  CStr token;
  bool skipEmpty;
  int maxLength;
};

// Splits a writable text in place: when text is not null the cursor starts
// there; the token runs from the cursor to the next delimiter (overwritten
// with 0, cursor moved behind it) or the end. Returns null for an empty
// token, which ends a caller's loop at the end of the text and also at two
// adjacent delimiters.
char* NextToken(char* text, char delimiter, char** cursor);

// ---- Hash and compare callbacks ---------------------------------------------
//
// A hash maps a key and the bucket count n to a bucket; a compare returns 0
// for equal keys. A bucket count of 0 gives the full hash value (buckets are
// never 0 in a hash table; the value is used as a plain hash elsewhere).

// Bob Jenkins' one-at-a-time hash of the bytes, modulo n.
unsigned int HashString(const char* key, unsigned int n);
// The same over the bytes lower-cased by the C library's tolower.
unsigned int HashStringNoCase(const char* key, unsigned int n);
// The same over length bytes.
unsigned int HashBytes(const void* data, int length, unsigned int n);
// The low 32 bits of the key, modulo n.
unsigned int HashUInt(int64 key, unsigned int n);
// key modulo n (two identical functions, for two tables of one record).
unsigned int HashUInt32(uint32 key, unsigned int n);
unsigned int HashUInt32Alt(uint32 key, unsigned int n);

// Byte-wise unsigned comparison: -1, 0 or 1.
int CompareStrings(const char* a, const char* b);
// Case-insensitive comparison of the bytes lower-cased by tolower, the
// difference of the first unequal pair (sign as strcmp).
int CompareStringsNoCase(const char* a, const char* b);
// 1 when a < b, -1 when a > b, 0 when equal: a descending order.
int CompareInt64Descending(int64 a, int64 b);
// b - a as a signed 32-bit value (two identical functions).
int CompareUInt32(uint32 a, uint32 b);
int CompareUInt32Alt(uint32 a, uint32 b);

// ---- ICU status -------------------------------------------------------------

// ICU error codes are positive; warnings are negative.
inline bool IsICUFailure(int status) { return status > 0; }
inline bool IsICUSuccess(int status) { return status <= 0; }
