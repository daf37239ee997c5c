// UTF-8 / UTF-16 conversion, name comparison and normalisation of the
// Unicode helpers, which see every name of a listing and a local folder.
//
// Input: text NUL second text; the raw bytes are also taken as UTF-16 code
// units. Checked beyond the sanitizers: a text equals itself, comparison is
// antisymmetric for names that fit the comparison buffers, normalising is
// idempotent and keeps the name equal to the original, and a conversion to
// UTF-16 and back gives the same text for valid UTF-8.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/strings/TamberUnicode.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

void Conversions(const std::string& text, const uint8_t* data, size_t size) {
  int length = 0;
  std::unique_ptr<char16_t[]> wide(TamberUnicode::UTF8ToUTF16(text.c_str(), &length));
  if (wide) {
    FUZZ_CHECK(wide[length] == 0, "UTF-16 form not terminated at its length");
    const CStr back = TamberUnicode::UTF16ToUTF8String(wide.get());
    FUZZ_CHECK(!IsValidUTF8(text.c_str()) || back.Equals(text.c_str()), "valid UTF-8 does not come back from UTF-16");
  }
  // Into buffers of every small size: never past the end, always ended.
  for (int units : {0, 1, 2, 3, 8, 64}) {
    std::vector<char16_t> buffer(static_cast<size_t>(units > 0 ? units : 1), u'x');
    if (units > 0) {
      TamberUnicode::UTF8ToUTF16(text.c_str(), buffer.data(), units);
      FUZZ_CHECK(std::char_traits<char16_t>::find(buffer.data(), buffer.size(), 0) != nullptr,
                 "UTF-16 buffer of %d units left unterminated", units);
    }
  }
  // The raw bytes as UTF-16, unpaired surrogates and all.
  std::vector<char16_t> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, size / 2 * 2);
  std::replace(units.begin(), units.end() - 1, u'\0', u'?');
  CStr utf8;
  TamberUnicode::UTF16ToUTF8(units.data(), utf8);
  for (int bytes : {1, 2, 4, 16, 256}) {
    std::vector<char> buffer(static_cast<size_t>(bytes), 'x');
    TamberUnicode::UTF16ToUTF8(units.data(), buffer.data(), bytes);
    FUZZ_CHECK(std::memchr(buffer.data(), 0, buffer.size()) != nullptr, "UTF-8 buffer of %d bytes left unterminated",
               bytes);
  }
}

void Comparison(const std::string& a, const std::string& b) {
  // Names too long for the comparison buffers answer by position, not
  // order (as documented); the rest is an order.
  const bool fit = a.size() < TamberUnicode::kCompareUnits / 4 && b.size() < TamberUnicode::kCompareUnits / 4;
  for (bool caseSensitive : {false, true}) {
    if (fit) {
      FUZZ_CHECK(TamberUnicode::Compare(a.c_str(), a.c_str(), caseSensitive) == 0, "a name differs from itself");
      FUZZ_CHECK(Sign(TamberUnicode::Compare(a.c_str(), b.c_str(), caseSensitive)) ==
                     -Sign(TamberUnicode::Compare(b.c_str(), a.c_str(), caseSensitive)),
                 "comparison is not antisymmetric (case-sensitive %d)", caseSensitive);
    }
  }
}

void Normalization(const std::string& text) {
  for (bool decomposed : {false, true}) {
    const CStr once = TamberUnicode::NormalizePath(text.c_str(), decomposed);
    const CStr twice = TamberUnicode::NormalizePath(once, decomposed);
    FUZZ_CHECK(twice.EqualsCStr(once), "normalising (NFD %d) is not idempotent", decomposed);
    TamberUnicode::IsNormalized(text.c_str(), decomposed);
    if (IsValidUTF8(text.c_str()) && text.size() < TamberUnicode::kCompareUnits / 4)
      FUZZ_CHECK(TamberUnicode::Compare(text.c_str(), once, true) == 0, "a name differs from its normal form");
  }
  TamberUnicode::HasBidiText(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string a = parts.Next();
  const std::string b = parts.Next();
  Conversions(a, data, size);
  Comparison(a, b);
  Normalization(a);
  return 0;
}
