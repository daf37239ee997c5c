/*
 * Turns one S3 request into its version-4 signature and the path to send with it. SignS3V4 decodes
 * and re-encodes the path and query, sorts the parameters and header lines, hashes the resulting
 * canonical text and signs that hash with a key derived from the secret, the day and the region.
 * The body is not read here: the caller's payloadHash goes in as given. The request must then go
 * out with the returned wirePath and amzDate and with the same host, payload hash and headers, or
 * the store computes another signature. No state is kept between calls.
 */
#include "net/S3SignatureV4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

std::string ToHex(const unsigned char* bytes, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kHexLower[bytes[i] >> 4];
    out += kHexLower[bytes[i] & 15];
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex, because SignS3V4 feeds each result in as the next key.
// They may contain NUL bytes, so the string is built with its length.
std::string Hmac(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Gives -1 for a character that is no hex digit; Decode tests for that before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xy" becomes its byte; a '%' without two digits stays as it is. With
// formBlanks a '+' is a blank (the query form the listing writes).
std::string Decode(const std::string& text, bool formBlanks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "a%2" the '%' is at 1 and 1 + 2 is not below 3, so
    // it is copied as it is and S3V4Encode later writes it as "%25".
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && formBlanks) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A header value as signed: blanks around it removed, runs of blanks
// inside folded to one.
std::string TrimValue(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading blanks
      // (out still empty) and trailing ones (nothing follows) vanish.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// One query parameter after re-encoding; hasValue tells "location" from "location=", which are
// signed alike but sent differently.
struct QueryParameter {
  std::string name;   // encoded
  std::string value;  // encoded
  bool hasValue = false;
};

}  // namespace

std::string S3V4Encode(const std::string& bytes, bool encodeSlash) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: byte 0xE9 gives the
    // digits 14 and 9, "%E9".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string S3V4Sha256Hex(const void* data, size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), length, digest);
  return ToHex(digest, sizeof digest);
}

S3V4Signed SignS3V4(const S3V4Input& input, const char* accessKey, const char* secretKey) {
  S3V4Signed out;

  time_t seconds = static_cast<time_t>(input.unixTime);
  struct tm utc {};
  // Fills a local struct in UTC; gmtime's shared buffer would not be usable from several threads.
  gmtime_r(&seconds, &utc);
  char amzDate[32];
  strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &utc);
  out.amzDate = amzDate;
  const std::string day = out.amzDate.substr(0, 8);

  // Path and query.
  const size_t mark = input.pathAndQuery.find('?');
  const std::string rawPath = input.pathAndQuery.substr(0, mark);
  // Decoding first keeps an already encoded path from being encoded twice: "a%20b" becomes "a b"
  // and then "a%20b" again, not "a%2520b". A '+' in the path is a plain character and becomes
  // "%2B".
  const std::string canonicalPath = S3V4Encode(Decode(rawPath.empty() ? "/" : rawPath, false), false);
  std::vector<QueryParameter> parameters;
  if (mark != std::string::npos) {
    const std::string query = input.pathAndQuery.substr(mark + 1);
    size_t start = 0;
    // The last part sets end to query.size(), so start passes it and the loop ends; empty parts,
    // as in "a=1&&b=2", are skipped.
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string part = query.substr(start, end - start);
      if (!part.empty()) {
        QueryParameter parameter;
        const size_t equals = part.find('=');
        parameter.hasValue = equals != std::string::npos;
        parameter.name = S3V4Encode(Decode(part.substr(0, equals), true), true);
        // Only the first '=' splits; a later one belongs to the value and becomes "%3D".
        if (parameter.hasValue) parameter.value = S3V4Encode(Decode(part.substr(equals + 1), true), true);
        parameters.push_back(std::move(parameter));
      }
      start = end + 1;
    }
  }
  // Sorted after encoding, since the signature's order is that of the encoded names, with the
  // value deciding between equal names.
  std::stable_sort(parameters.begin(), parameters.end(), [](const QueryParameter& a, const QueryParameter& b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  });
  std::string canonicalQuery;
  std::string wireQuery;
  for (const QueryParameter& parameter : parameters) {
    if (!canonicalQuery.empty()) {
      canonicalQuery += '&';
      wireQuery += '&';
    }
    // The signed form has '=' even without a value: "?location" is signed as "location=".
    canonicalQuery += parameter.name + "=" + parameter.value;
    // "?location" is sent as the store's documents write it.
    wireQuery += parameter.hasValue ? parameter.name + "=" + parameter.value : parameter.name;
  }
  out.wirePath = canonicalPath;
  if (!wireQuery.empty()) out.wirePath += "?" + wireQuery;

  // Headers: sorted by name, several of one name joined by commas.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("host", input.host);
  headers.emplace_back("x-amz-content-sha256", input.payloadHash);
  headers.emplace_back("x-amz-date", out.amzDate);
  for (const auto& header : input.headers) headers.emplace_back(Lower(header.first), TrimValue(header.second));
  // Stable, so values of a repeated header are joined in the order the caller gave them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Removes the previous line's newline to append to it: "x-amz-meta-a:1" followed by a second
      // value 2 becomes "x-amz-meta-a:1,2", and the name is listed once in signedHeaders.
      canonicalHeaders.pop_back();
      canonicalHeaders += "," + headers[i].second + "\n";
      continue;
    }
    if (!out.signedHeaders.empty()) out.signedHeaders += ';';
    out.signedHeaders += headers[i].first;
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
  }

  // Each header line already ends in a newline, so the extra one makes the blank line required
  // before signedHeaders.
  out.canonicalRequest = input.verb + "\n" + canonicalPath + "\n" + canonicalQuery + "\n" + canonicalHeaders + "\n" +
                         out.signedHeaders + "\n" + input.payloadHash;
  const std::string scope = day + "/" + input.region + "/s3/aws4_request";
  out.stringToSign = "AWS4-HMAC-SHA256\n" + out.amzDate + "\n" + scope + "\n" +
                     S3V4Sha256Hex(out.canonicalRequest.data(), out.canonicalRequest.size());

  // Each step keys the next, so the signing key holds only for this day, region and service; day
  // and region must be the ones in scope. A null secret counts as empty.
  const std::string dateKey = Hmac(std::string("AWS4") + (secretKey != nullptr ? secretKey : ""), day);
  const std::string regionKey = Hmac(dateKey, input.region);
  const std::string serviceKey = Hmac(regionKey, "s3");
  const std::string signingKey = Hmac(serviceKey, "aws4_request");
  const std::string signature = Hmac(signingKey, out.stringToSign);
  out.signature = ToHex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(accessKey != nullptr ? accessKey : "") + "/" +
                      scope + ", SignedHeaders=" + out.signedHeaders + ", Signature=" + out.signature;
  return out;
}
