// Pictures for the monitor's windows and two text conversions.
//
// An icon array is an image file packed into 32-bit words: word 0 the
// payload length n in bytes, word 1 the image type (0 PNG, 1 JPEG, 2 GIF,
// anything else PNG), word 2 the converted flag, then the file's bytes four
// to a word with the first byte most significant (big-endian words, the last
// padded). The first decoding on a little-endian host swaps the payload words
// to host order in place and sets word 2, so that later decodings read the
// bytes directly: the arrays are writable data.
//
// The named pictures of the windows ("cb_checked", "folder", ...) are the
// monitor's scalable icons of those names (IconPack.h), drawn at any scale.
//
// Thread rule: GUI thread only (the in-place conversion is not locked).
// Never throws: a picture that cannot be had is the fallback image, 16 x 16
// black pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/string.h>

#include "foundation/strings/CStr.h"

// Pictures are decoded only when their header gives a size within these
// bounds (width and height each at most kMaxImageSide, at most
// kMaxImagePixels in all, every frame of a GIF together); a picture fetched
// from an address may have at most kMaxImageBytes and take at most
// kImageTimeLimitSeconds.
inline constexpr int kMaxImageSide = 8192;
inline constexpr int64_t kMaxImagePixels = 4096 * 4096;
inline constexpr int64_t kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr unsigned kImageTimeLimitSeconds = 60;

// Whether the image file in data (PNG, JPEG or GIF by type; any other type
// is read as PNG) has a header that gives its size, within the bounds above.
// Reads only the header; never decodes.
bool ImageWithinBounds(const void* data, size_t length, wxBitmapType type);

// The image an icon array holds, or the fallback image.
wxImage ImageFromIconArray(uint32_t* array);
// The same for an array of `words` words that came from outside the program:
// an array shorter than its header or than the payload word 0 announces
// gives the fallback image and is left unchanged.
wxImage ImageFromIconArray(uint32_t* array, size_t words);

// The picture of the error dialogs and the set-up wizard's first page: a
// 48 x 48 PNG with alpha in icon-array form.
extern uint32_t BuiltinMessageIcon[];
extern const size_t kBuiltinMessageIconWords;

// The image at an "http://" or "https://" address, fetched with a 20-second
// stall time-out and the bounds above through proxy (the HTTP client's proxy form; null or "" for a
// direct connection). The answer's status is not examined: an error page
// simply does not decode. The "Content-Type" picks the decoder ("image/png",
// "image/jpeg", "image/gif"; anything else PNG). A failed request is
// reported as a warning "Failed to load image from: <url>" while the debug
// level is above 2. Blocks the calling thread for the request.
wxImage ImageFromUrl(const char* url, const char* proxy);
// The picture of an HTTP answer (its header lines and body) as ImageFromUrl
// reads it; the fallback image when it does not decode.
wxImage ImageFromReply(const CStr& headers, const CStr& body);

// The monitor's scalable icon `name` (without the "_tpm" of the arrays'
// names) as a bundle for any scale; an empty bundle when there is none.
wxBitmapBundle IconPackBundle(const char* name);

// Text in the locale's character set to a wide string, and back; each
// limited to 1023 characters (units of the target), as the settings fields
// that use them are. Characters the locale cannot write come back as '?'.
wxString WxStringFromAnsi(const CStr& text);
CStr ToNarrowString(wxString text);
