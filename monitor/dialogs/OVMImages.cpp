#include "monitor/dialogs/OVMImages.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include <wx/log.h>
#include <wx/mstream.h>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/IconPack.h"
#include "net/BoundedAnswer.h"
#include "net/HTTPResult.h"
#include "net/TamberHTTP.h"

namespace {

constexpr size_t kHeaderWords = 3;
constexpr int kTextLimit = 1023;

wxImage FallbackImage() {
  wxImage image(16, 16, true);
  return image;
}

wxBitmapType TypeOfArray(uint32_t word) {
  switch (word) {
    case 1:
      return wxBITMAP_TYPE_JPEG;
    case 2:
      return wxBITMAP_TYPE_GIF;
    default:
      return wxBITMAP_TYPE_PNG;
  }
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t BigEndian16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t LittleEndian16(const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }

bool SizeFits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= static_cast<uint64_t>(kMaxImageSide) &&
         height <= static_cast<uint64_t>(kMaxImageSide) && width * height <= static_cast<uint64_t>(kMaxImagePixels);
}

// PNG: the signature, then IHDR, which must come first, with width and
// height as big-endian words.
bool PngFits(const unsigned char* p, size_t n) {
  static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n < 24 || std::memcmp(p, kSignature, sizeof kSignature) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
    return false;
  return SizeFits(BigEndian32(p + 16), BigEndian32(p + 20));
}

// JPEG: segments from the start-of-image marker up to the first start of a
// frame, which gives height and width.
bool JpegFits(const unsigned char* p, size_t n) {
  if (n < 4 || p[0] != 0xff || p[1] != 0xd8) return false;
  size_t at = 2;
  while (at + 4 <= n) {
    if (p[at] != 0xff) return false;
    const unsigned char marker = p[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = BigEndian16(p + at + 2);
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) return at + 9 <= n && SizeFits(BigEndian16(p + at + 7), BigEndian16(p + at + 5));
    if (marker == 0xd9 || marker == 0xda || length < 2) return false;  // no frame before the data
    at += 2 + length;
  }
  return false;
}

// GIF: the logical screen and every frame, whose pixels the decoder keeps
// all at once.
bool GifFits(const unsigned char* p, size_t n) {
  if (n < 13 || (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0)) return false;
  if (!SizeFits(LittleEndian16(p + 6), LittleEndian16(p + 8))) return false;
  size_t at = 13;
  if (p[10] & 0x80) at += 3u << ((p[10] & 7) + 1);
  uint64_t pixels = 0;
  // Data sub-blocks from at: each a length byte and that many bytes, up to
  // a zero length.
  auto skipBlocks = [&] {
    while (at < n && p[at] != 0) at += 1u + p[at];
    ++at;
  };
  while (at < n) {
    const unsigned char kind = p[at];
    if (kind == 0x3b) break;  // trailer
    if (kind == 0x21) {       // extension: label, then sub-blocks
      at += 2;
      skipBlocks();
    } else if (kind == 0x2c) {  // image: descriptor, colour table, code size, sub-blocks
      if (at + 10 > n) break;
      pixels += static_cast<uint64_t>(LittleEndian16(p + at + 5)) * LittleEndian16(p + at + 7);
      if (pixels > static_cast<uint64_t>(kMaxImagePixels)) return false;
      const unsigned char flags = p[at + 9];
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      ++at;
      skipBlocks();
    } else {
      break;
    }
  }
  return true;
}

// The image file in data, decoded as type; invalid when it does not decode
// (or no decoder of that type is registered) or its header gives a size
// past the bounds: the decoders make the whole picture in memory before
// they read a pixel, so a small file could ask for gigabytes.
wxImage Decode(const void* data, size_t length, wxBitmapType type) {
  wxImage image;
  if (length == 0 || !ImageWithinBounds(data, length, type)) return image;
  // A picture that does not decode is the fallback image, not a message box.
  wxLogNull quiet;
  wxMemoryInputStream stream(data, length);
  image.LoadFile(stream, type, 0);
  return image;
}

wxImage DecodeArray(uint32_t* array) {
  const size_t length = array[0];
  const size_t payloadWords = (length + 3) / 4;
  // The host test of the arrays' format: 272 from network order changes on
  // a little-endian host only.
  if (array[2] == 0 && ntohs(272) != 272) {
    array[2] = 1;
    for (size_t i = 0; i < payloadWords; ++i) array[kHeaderWords + i] = ntohl(array[kHeaderWords + i]);
  }
  wxImage image = Decode(array + kHeaderWords, length, TypeOfArray(array[1]));
  return image.IsOk() ? image : FallbackImage();
}

}  // namespace

bool ImageWithinBounds(const void* data, size_t length, wxBitmapType type) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr) return false;
  switch (type) {
    case wxBITMAP_TYPE_JPEG:
      return JpegFits(p, length);
    case wxBITMAP_TYPE_GIF:
      return GifFits(p, length);
    default:
      return PngFits(p, length);
  }
}

wxImage ImageFromIconArray(uint32_t* array) {
  if (array == nullptr) return FallbackImage();
  return DecodeArray(array);
}

wxImage ImageFromIconArray(uint32_t* array, size_t words) {
  if (array == nullptr || words < kHeaderWords) return FallbackImage();
  const uint64_t payloadWords = (static_cast<uint64_t>(array[0]) + 3) / 4;
  if (payloadWords > words - kHeaderWords) return FallbackImage();
  return DecodeArray(array);
}

wxImage ImageFromReply(const CStr& headers, const CStr& body) {
  wxBitmapType type = wxBITMAP_TYPE_PNG;
  CStr contentType;
  if (GetHeaderValue("Content-Type: ", headers, contentType)) {
    if (contentType.Equals("image/jpeg")) {
      type = wxBITMAP_TYPE_JPEG;
    } else if (contentType.Equals("image/gif")) {
      type = wxBITMAP_TYPE_GIF;
    }
  }
  wxImage image = Decode(static_cast<const char*>(body), static_cast<size_t>(body.Len()), type);
  return image.IsOk() ? image : FallbackImage();
}

wxImage ImageFromUrl(const char* url, const char* proxy) {
  wxImage image;
  try {
    TamberHTTP http;
    http.SetProxyServer(proxy);
    CStr host;
    CStr path;
    bool useSSL = false;
    ParseHTTPURL(url != nullptr ? url : "", host, path, useSSL);
    // Bounded like the picture itself: a server that sends without end must
    // not grow the monitor nor hold the window that waits.
    BoundedAnswer picture("Image", kMaxImageBytes, kImageTimeLimitSeconds);
    HTTPResult result;
    picture.Watch(result);
    http.MakeGetRequestWithCallbacks(result, useSSL, host, path, nullptr, 0, &BoundedAnswer::OnData,
                                     &BoundedAnswer::OnHeader, &picture, &BoundedAnswer::OnProgress, &picture, 20);
    image = ImageFromReply(result.headers, result.IsSuccess() ? picture.body() : result.body);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "ImageFromUrl");
    if (g_debugLevel > 2) ReportError(1, &e, "Failed to load image from: %s", url != nullptr ? url : "");
  }
  return image.IsOk() ? image : FallbackImage();
}

wxBitmapBundle IconPackBundle(const char* name) {
  const char* svg = FindIconPackSvg(name);
  if (svg == nullptr) return wxBitmapBundle();
  return wxBitmapBundle::FromSVG(svg, wxSize(16, 16));
}

wxString WxStringFromAnsi(const CStr& text) {
  // Character by character, so that one byte sequence the locale cannot
  // read does not lose the whole text.
  std::wstring out;
  const char* bytes = text;
  size_t left = static_cast<size_t>(text.Len());
  std::mbstate_t state{};
  while (left > 0 && out.size() < static_cast<size_t>(kTextLimit)) {
    wchar_t ch = 0;
    const size_t used = std::mbrtowc(&ch, bytes, left, &state);
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      out.push_back(L'?');
      state = std::mbstate_t{};
      ++bytes;
      --left;
      continue;
    }
    if (used == 0) break;
    out.push_back(ch);
    bytes += used;
    left -= used;
  }
  return wxString(out.c_str(), out.size());
}

CStr ToNarrowString(wxString text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wchar_t ch = static_cast<wchar_t>((*it).GetValue());
    size_t used = std::wcrtomb(buffer, ch, &state);
    if (used == static_cast<size_t>(-1)) {
      state = std::mbstate_t{};
      buffer[0] = '?';
      used = 1;
    }
    if (out.size() + used > static_cast<size_t>(kTextLimit)) break;
    out.append(buffer, used);
  }
  return CStr(out.c_str());
}
