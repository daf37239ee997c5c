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

// The image file in data, decoded as type; invalid when it does not decode
// (or no decoder of that type is registered).
wxImage Decode(const void* data, size_t length, wxBitmapType type) {
  wxImage image;
  if (length == 0) return image;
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
    HTTPResult result;
    http.MakeGetRequest(result, useSSL, host, path, nullptr, 20);
    image = ImageFromReply(result.headers, result.body);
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
