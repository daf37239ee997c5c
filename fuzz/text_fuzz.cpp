// The text decoders and tokenizers of the text helpers, the time readers of
// listings and headers, and the wildcard match of exclusion patterns.
//
// Input: text NUL second text. The first text goes through every decoder;
// the pair is a wildcard pattern and a name. Checked beyond the sanitizers:
// what the encoders write their decoders read back, every text that XML
// escaping changes counts as needing it, escaped text is well-formed XML,
// the code-page conversion yields UTF-8, and a time read and written again
// reads the same.
#include <cstring>
#include <memory>
#include <string>

#include "foundation/strings/TamberText.h"
#include "foundation/files/TamberPath.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool SameBytes(const CStr& text, const std::string& bytes) {
  return text.Len() == static_cast<int>(bytes.size()) && std::memcmp(text, bytes.data(), bytes.size()) == 0;
}

void Base64(const std::string& text, const std::string& bytes) {
  // Arbitrary text decodes without overrunning the buffer the header sizes.
  std::unique_ptr<char[]> out(new char[text.size() / 4 * 3 + 1]);
  Base64Decode(text.c_str(), out.get());
  Base64DecodeToCStr(text.c_str());
  // Both alphabets carry any bytes there and back.
  for (const char* alphabet : {"=+/", "_[]"}) {
    const CStr encoded = Base64EncodeToCStr(bytes.data(), static_cast<int>(bytes.size()), alphabet[0], alphabet[1],
                                            alphabet[2]);
    FUZZ_CHECK(encoded.Len() == Base64EncodedSize(static_cast<int>(bytes.size())), "base64 length");
    FUZZ_CHECK(SameBytes(Base64DecodeToCStr(encoded), bytes), "base64 with '%s' does not read back", alphabet);
  }
}

void Hex(const std::string& text, const std::string& bytes) {
  std::unique_ptr<char[]> out(new char[text.size() / 2 + 1]);
  FUZZ_CHECK(HexToBytes(text.c_str(), out.get()) == static_cast<int>(text.size() / 2), "hex count");
  const CStr encoded = HexEncode(bytes.data(), static_cast<int>(bytes.size()));
  std::unique_ptr<char[]> back(new char[bytes.size() + 1]);
  FUZZ_CHECK(HexToBytes(encoded, back.get()) == static_cast<int>(bytes.size()) &&
                 std::memcmp(back.get(), bytes.data(), bytes.size()) == 0,
             "hex does not read back");
}

void Url(const std::string& text) {
  for (bool form : {false, true}) {
    URLDecode(text.c_str(), form);
    const CStr encoded = URLEncode(text.c_str(), form, true, kURLSafeCharacters);
    FUZZ_CHECK(SameBytes(URLDecode(encoded, form), text), "URL encoding (form %d) does not read back", form);
  }
}

void Utf8AndXml(const std::string& text) {
  IsValidUTF8(text.c_str());
  HasNonASCII(text.c_str());
  const CStr converted = ANSIToUTF8(text.c_str());
  FUZZ_CHECK(IsValidUTF8(converted), "the code-page conversion gave text that is not UTF-8");

  const CStr escaped = XMLEncode(text.c_str());
  FUZZ_CHECK(NeedsXMLEncoding(text.c_str()) || escaped.Equals(text.c_str()),
             "XML escaping changes a text that is said to need none");
  // As element text and as an attribute value the escaped text is XML.
  const CStr document = CStr::FromFormat("<a b=\"%s\">%s</a>", static_cast<const char*>(escaped),
                                         static_cast<const char*>(escaped));
  TXMLDocument parsed;
  FUZZ_CHECK(parsed.Parse(document, false) == 1, "escaped text does not parse: %s", parsed.GetErrorString());
}

void Tokenizers(const std::string& text, char delimiter, int maxLength) {
  // Only the first maxLength bytes exist: the tokenizer must not look past
  // them (the sanitizer watches the end of this exact-size block).
  if (maxLength > static_cast<int>(text.size())) maxLength = static_cast<int>(text.size());
  std::unique_ptr<char[]> limited(new char[maxLength > 0 ? maxLength : 1]);
  std::memcpy(limited.get(), text.data(), static_cast<size_t>(maxLength));
  for (bool skipEmpty : {false, true}) {
    TStringTokenizer bounded(limited.get(), delimiter, maxLength, skipEmpty);
    while (bounded.NextToken() != nullptr) {
    }
    TStringTokenizer whole(text.c_str(), delimiter, -1, skipEmpty);
    while (whole.NextToken() != nullptr) {
    }
  }
  std::string writable = text;
  char* cursor = nullptr;
  for (char* token = NextToken(writable.data(), delimiter, &cursor); token != nullptr;
       token = NextToken(nullptr, delimiter, &cursor)) {
  }
}

void Times(const std::string& text) {
  // Within the calendar the writers cover, what is read is written and read
  // back as the same moment.
  constexpr int64 kLastWritable = 253402300799LL;  // 9999-12-31T23:59:59Z
  const int64 iso = ParseISO8601Time(text.c_str());
  if (iso > 0 && iso <= kLastWritable) {
    char out[kISO8601TimeSize];
    FUZZ_CHECK(ParseISO8601Time(FormatISO8601Time(iso, out)) == iso, "ISO 8601 time %lld does not read back",
               static_cast<long long>(iso));
  }
  const int64 rfc = ParseRFC1123Date(text.c_str());
  if (rfc > 0 && rfc <= kLastWritable) {
    char out[kRFC1123DateSize];
    FUZZ_CHECK(ParseRFC1123Date(FormatRFC1123Date(rfc, out)) == rfc, "RFC 1123 date %lld does not read back",
               static_cast<long long>(rfc));
  }
  ParseUInt32Time(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  fuzz::Parts parts(data, size);
  const std::string text = parts.Next();
  const std::string name = parts.Next();
  // The raw input, NUL bytes included, for the round trips of binary data.
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  Base64(text, bytes);
  Hex(text, bytes);
  Url(text);
  Utf8AndXml(text);
  Tokenizers(text, static_cast<char>(selector & 0x7F ? selector & 0x7F : ','), static_cast<int>(name.size()));
  Times(text);
  HashString(text.c_str(), 97);
  HashStringNoCase(text.c_str(), 97);
  CompareStringsNoCase(text.c_str(), name.c_str());

  const bool ignoreCase = (selector & 1) != 0;
  const bool stopAtSeparator = (selector & 2) != 0;
  WildcardMatch(text.c_str(), name.c_str(), ignoreCase, stopAtSeparator, '/');
  return 0;
}
