// In-memory deflate helpers and a one-entry zip writer.
//
// DeflateCStr / InflateCStr carry the relay gateway's compressed XML-RPC
// frames; ZipSingleFile packs a report log for upload. All three keep no
// state and may be called from any thread. Failures throw OVException.
#pragma once

#include "foundation/strings/CStr.h"

// The largest expansion InflateCStr accepts unless the caller names another:
// frames are far smaller, and a few hundred bytes of crafted input could
// otherwise expand into gigabytes.
inline constexpr int kInflateCStrDefaultLimit = 64 * 1024 * 1024;

// The zlib stream (RFC 1950: header, deflate data, Adler-32) of the bytes at
// zlib's default level. Throws 89 "xAssertFailed" when zlib refuses its state.
CStr DeflateCStr(const CStr& data);

// The bytes of one zlib stream. Throws 79 "xDeflateError" with
// "Error deflating string: %d" (zlib's result) when the input is not a zlib
// stream or is damaged (-3), needs a preset dictionary (2), memory runs out
// (-4) or the stream ends before its end marker and checksum (-5), and when
// the expansion would exceed maxLength bytes.
CStr InflateCStr(const CStr& data, int maxLength = kInflateCStrDefaultLimit);

// Writes a new zip archive at zipPath (replacing any file there) holding the
// file at sourcePath as one deflated entry named entryName (level 9, zero
// dates). CR LF pairs of the source are stored as LF, as the report readers
// expect of a text log. description names the file in error texts. Returns
// the result of closing the archive (0 on success). Throws 15
// "xFileOpenFailed" and 16 "xFileWriteFailed"; a failure leaves no zip file.
int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath,
                  const char* description);
