// The pictures the monitor takes from outside: an icon array (its words as
// the bytes give them in host order) and an HTTP answer's header lines and
// body, decoded with only the PNG decoder registered, as the monitor runs.
//
// Input: selector byte; 0 an icon array from the rest; otherwise, escaped
// parts: header lines NUL body.
// Checked beyond the sanitizers: every call gives a valid image within the
// size bounds; an array announcing more bytes than it holds is left
// unchanged; a decoded array is marked converted and decodes to the same
// size again.
#include <cstring>
#include <string>
#include <vector>

#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "fuzz/support/FuzzSupport.h"
#include "monitor/dialogs/OVMImages.h"

namespace {

struct Toolkit {
  Toolkit() {
    wxImage::AddHandler(new wxPNGHandler);
    // Decoder complaints are the fallback image's business, not a log's.
    wxLog::EnableLogging(false);
  }
  wxInitializer base;
};

bool WithinBounds(const wxImage& image) {
  return image.GetWidth() <= kMaxImageSide && image.GetHeight() <= kMaxImageSide &&
         static_cast<int64_t>(image.GetWidth()) * image.GetHeight() <= kMaxImagePixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Toolkit toolkit;
  if (fuzz::TakeSelector(data, size, 2) == 0) {
    std::vector<uint32_t> words((size + 3) / 4, 0);
    if (size > 0) std::memcpy(words.data(), data, size);
    const std::vector<uint32_t> before = words;
    const wxImage image = ImageFromIconArray(words.data(), words.size());
    FUZZ_CHECK(image.IsOk(), "an icon array of %zu words gave no image", words.size());
    FUZZ_CHECK(WithinBounds(image), "an icon array gave a picture past the size bounds");
    const bool fits = words.size() >= 3 && (static_cast<uint64_t>(before[0]) + 3) / 4 <= words.size() - 3;
    if (!fits) {
      FUZZ_CHECK(words == before, "a refused array of %zu words was changed", words.size());
    } else {
      FUZZ_CHECK(words[2] != 0 || before[2] == 0, "the converted flag was cleared");
      const wxImage again = ImageFromIconArray(words.data(), words.size());
      FUZZ_CHECK(again.IsOk() && again.GetSize() == image.GetSize(), "a second decoding gave another size");
    }
    return 0;
  }
  fuzz::Parts parts(data, size, true);
  const CStr headers = fuzz::BytesToCStr(parts.Next());
  const CStr body = fuzz::BytesToCStr(parts.Next());
  const wxImage image = ImageFromReply(headers, body);
  FUZZ_CHECK(image.IsOk(), "an answer of %d bytes gave no image", body.Len());
  FUZZ_CHECK(WithinBounds(image), "an answer gave a picture past the size bounds");
  // The header readers of every decoder, whichever is registered.
  for (const wxBitmapType type : {wxBITMAP_TYPE_PNG, wxBITMAP_TYPE_JPEG, wxBITMAP_TYPE_GIF})
    (void)ImageWithinBounds(static_cast<const char*>(body), static_cast<size_t>(body.Len()), type);
  return 0;
}
