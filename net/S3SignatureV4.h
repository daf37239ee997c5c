// Signature version 4 (AWS4-HMAC-SHA256) of one Amazon S3 request.
//
// Amazon S3 takes only this signature in every region opened since 2014
// and for every bucket made since mid-2020; S3Request signs with it
// whenever it holds the account's secret itself (a remote signer of the
// service's account signs version 2).
//
// The canonical request is built from what the server will see: the path
// decoded and encoded again with the unreserved characters kept (S3 does
// not encode twice), the query's parameters decoded ('+' is a blank, as
// the listing writes it), encoded the same way and sorted, the host, every
// x-amz- header and the content type, and the payload's hash. The request
// is sent with the path and query in that same canonical form, so a store
// that takes the path as sent and one that decodes and encodes it again
// agree with the signature.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The payload hash of a body that streams, and of no body at all.
constexpr const char* kS3UnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr const char* kS3EmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct S3V4Input {
  std::string verb;         // "GET", "PUT", ...
  std::string host;         // the Host header's value ("host[:port]")
  std::string pathAndQuery; // as the caller builds it ("/bkt/a%20b?prefix=x+y&marker=")
  // Header lines to sign besides host, x-amz-date and x-amz-content-sha256
  // (names in any case; values trimmed and inner blanks folded when signed).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash = kS3EmptyPayloadHash;  // hex SHA-256, or kS3UnsignedPayload
  std::string region = "us-east-1";
  int64_t unixTime = 0;
};

struct S3V4Signed {
  std::string amzDate;          // "20260101T000000Z"
  std::string wirePath;         // the path and query to send
  std::string signedHeaders;    // "host;x-amz-content-sha256;x-amz-date"
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;        // 64 lower-case hex digits
  std::string authorization;    // the Authorization header's value
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and '/' unless
// encodeSlash), with upper-case digits.
std::string S3V4Encode(const std::string& bytes, bool encodeSlash);
// Lower-case hex SHA-256 of the bytes.
std::string S3V4Sha256Hex(const void* data, size_t length);
// The signed request; accessKey and secretKey are the account's.
S3V4Signed SignS3V4(const S3V4Input& input, const char* accessKey, const char* secretKey);
