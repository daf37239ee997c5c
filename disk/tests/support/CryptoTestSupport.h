// Helpers of the encryption and key-file tests: the openssl command-line tool
// and Python as outside readers of the stored format, and an online disk's
// bucket in the local object store, through the S3 API or the Swift API
// (Nimbox), with the raw bytes and headers of its objects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/crypto/KeyManager.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/BaseStorageRequest.h"
#include "net/NXRequest.h"
#include "net/S3Request.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

namespace crypttest {

using testenv::ToStd;

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// As `openssl enc -P` prints keys.
inline std::string UpperHex(const unsigned char* bytes, size_t length) {
  std::string out = Hex(std::string(reinterpret_cast<const char*>(bytes), length));
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The output of `openssl enc <arguments>` over input; "(failed: ...)" when
// the tool fails.
inline std::string OpensslEnc(const std::string& arguments, const std::string& input) {
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("in"), input);
  const testenv::CommandResult r =
      testenv::RunCommand("openssl enc " + arguments + " -in " + testenv::ShellQuote(dir.file("in")) + " -out " +
                          testenv::ShellQuote(dir.file("out")) + " 2>&1");
  if (r.exitCode != 0) return "(failed: " + r.output + ")";
  return testenv::ReadWholeFile(dir.file("out"));
}

// The lower-case hex MD5 of text, from the md5sum tool.
inline std::string ToolMd5Hex(const std::string& text) {
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("t"), text);
  return testenv::RunCommand("md5sum " + testenv::ShellQuote(dir.file("t"))).output.substr(0, 32);
}

// What openssl makes of data with the stored format's derivation done by
// openssl itself: EVP_BytesToKey (MD5, no salt, one round) over the key text
// and the lower-cased salt, the first counter block the MD5 of the salt.
// cipher: "aes-256-ctr" or "rc4".
inline std::string OpensslObjectCipher(const std::string& cipher, const std::string& key, const std::string& salt,
                                       const std::string& data) {
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("material"), key + Lower(salt));
  std::string arguments = "-" + cipher + " -nosalt -md md5 -pass file:" + testenv::ShellQuote(dir.file("material"));
  if (cipher == "rc4") {
    arguments += " -provider legacy -provider default";
  } else {
    arguments += " -iv " + ToolMd5Hex(salt);
  }
  return OpensslEnc(arguments, data);
}

// The key EVP_BytesToKey gives for the material, as `openssl enc -P` prints
// it (upper-case hex).
inline std::string OpensslDerivedKey(const std::string& cipher, const std::string& material) {
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("material"), material);
  std::string command = "openssl enc -" + cipher + " -nosalt -md md5 -P -pass file:" +
                        testenv::ShellQuote(dir.file("material"));
  if (cipher == "rc4") command += " -provider legacy -provider default";
  const std::string out = testenv::RunCommand(command + " 2>/dev/null").output;
  const size_t at = out.find("key=");
  if (at == std::string::npos) return "(no key: " + out + ")";
  return out.substr(at + 4, out.find('\n', at) - at - 4);
}

// Runs a Python 3 script over a file holding content (its path is the first
// argument, then arguments); its standard output and error, final line
// breaks removed.
inline std::string PythonOverFile(const std::string& script, const std::string& content,
                                  const std::string& arguments = "") {
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("script.py"), script);
  testenv::WriteWholeFile(dir.file("input"), content);
  std::string out = testenv::RunCommand("python3 " + testenv::ShellQuote(dir.file("script.py")) + " " +
                                        testenv::ShellQuote(dir.file("input")) + " " + arguments + " 2>&1")
                        .output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Python's judgement of a "crypt" key hash: "be" or "le" when it is the hash
// of key with r in that byte order, "no" otherwise.
inline std::string PythonKeyHashOrder(const std::string& keyHash, const std::string& key) {
  const std::string script =
      "import hashlib, struct, sys\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "h = sys.argv[2]\n"
      "r = int(h[:8], 16)\n"
      "for order, fmt in (('be', '>I'), ('le', '<I')):\n"
      "    if len(h) == 40 and h == '%08x' % r + hashlib.md5(struct.pack(fmt, r) + key).hexdigest():\n"
      "        print(order); sys.exit(0)\n"
      "print('no')\n";
  return PythonOverFile(script, key, testenv::ShellQuote(keyHash));
}

// The value of a metadata header (any case) in a header text; "(absent)".
inline std::string MetadataHeader(const CStr& headers, const std::string& prefix, const std::string& word) {
  return s3test::HeaderValueNoCase(headers, prefix + word);
}

enum class StorageKind { kS3, kNimbox };

inline const char* StorageKindName(StorageKind kind) { return kind == StorageKind::kS3 ? "S3" : "Nimbox"; }

// A bucket of its own in the local store, reached the way an online disk of
// that kind reaches it; removed with its contents afterwards.
class TestDisk {
 public:
  TestDisk(const objectstore::ObjectStoreEnv& env, StorageKind kind)
      : env_(env), kind_(kind), bucket_(objectstore::UniqueBucketName()) {
    try {
      if (kind == StorageKind::kNimbox) {
        storage_ = nimboxtest::OpenNimboxContainer(env, bucket_, error_);
      } else {
        auto s3 = std::make_unique<S3Request>();
        s3test::Configure(*s3, env);
        s3->CreateAndSetBucket(bucket_.c_str(), nullptr);
        storage_ = std::move(s3);
      }
    } catch (OVException& e) {
      error_ = static_cast<const char*>(e.GetChainText());
      storage_.reset();
    }
  }

  ~TestDisk() {
    if (storage_ == nullptr) return;
    try {
      storage_->DeleteBucketAndContents(bucket_.c_str());
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;

  bool ok() const { return storage_ != nullptr; }
  const std::string& error() const { return error_; }
  BaseStorageRequest* storage() const { return storage_.get(); }
  const std::string& bucket() const { return bucket_; }
  StorageKind kind() const { return kind_; }
  // The metadata prefix the online disk of this kind writes.
  const char* prefix() const { return kind_ == StorageKind::kS3 ? "x-amz-meta-" : "X-Object-Meta-"; }

  // The object's stored bytes, undecrypted.
  std::string RawBytes(const std::string& name) const { return s3test::GetString(*storage_, name).data; }
  CStr Headers(const std::string& name) const { return storage_->GetFileHeaders(name.c_str()); }
  // Stores bytes as they are, with extra header lines.
  void PutRaw(const std::string& name, const std::string& data, const std::string& headers = "") const {
    s3test::PutString(*storage_, name, data, headers.empty() ? nullptr : headers.c_str());
  }

  // The swift client on the store's plain endpoint, for this bucket.
  testenv::CommandResult Swift(const std::string& arguments) const {
    return testenv::RunCommand("LC_ALL=C.UTF-8 swift -A " + testenv::ShellQuote(env_.SwiftAuthURL()) + " -U " +
                               testenv::ShellQuote(env_.SwiftUser()) + " -K " + testenv::ShellQuote(env_.SwiftKey()) +
                               " " + arguments + " 2>&1");
  }

 private:
  const objectstore::ObjectStoreEnv& env_;
  StorageKind kind_;
  std::string bucket_;
  std::string error_;
  std::unique_ptr<BaseStorageRequest> storage_;
};

// A producer of upload data that hands out data in the given piece sizes
// (then whatever the buffer takes).
struct PieceSource {
  const std::string* data;
  const std::vector<int>* pieces;
  size_t at = 0;
  size_t next = 0;
};

inline bool ProducePieces(char* buffer, int* length, int capacity, void* context) {
  PieceSource* source = static_cast<PieceSource*>(context);
  size_t n = source->data->size() - source->at;
  if (source->next < source->pieces->size()) n = std::min(n, static_cast<size_t>((*source->pieces)[source->next++]));
  n = std::min(n, static_cast<size_t>(capacity));
  memcpy(buffer, source->data->data() + source->at, n);
  source->at += n;
  *length = static_cast<int>(n);
  return true;
}

// A consumer of download data that appends it to the std::string context.
inline void CollectPlain(const char* data, int length, const NetworkReadContext* info, void* context) {
  auto* out = static_cast<std::string*>(context);
  out->append(data, static_cast<size_t>(length));
  EXPECT_EQ(length, info->length);
  EXPECT_EQ(context, info->context);
}

// Stores plain as name through the encrypting stream under the key
// manager's data key (in plain when it has none), as a disk uploads.
inline void UploadThroughStream(const TestDisk& disk, const std::string& name, const std::string& plain,
                                KeyManager& keys, ActiveOperationList& operations) {
  ActiveOperation op(&operations, kOpWrite, name.c_str());
  CStr headers;
  BuildCryptHeaders(keys.GetDataKey().NotEmpty(), nullptr, headers, &op, nullptr, nullptr, &keys, disk.prefix());
  const std::vector<int> pieces = {1, 15, 16, 17, 5000};
  PieceSource source{&plain, &pieces};
  NetworkWriteState state;
  state.producer = ProducePieces;
  state.user = &source;
  state.operation = &op;
  disk.storage()->WriteFile(name.c_str(), static_cast<int64>(plain.size()), OnNetworkWriteFileGetData, &state, false,
                            headers.IsEmpty() ? nullptr : &headers, nullptr);
}

// Reads name back through the decrypting read.
inline std::string ReadThroughStream(const TestDisk& disk, const std::string& name, KeyManager& keys,
                                     ActiveOperationList& operations) {
  ActiveOperation op(&operations, kOpRead, name.c_str());
  std::string plain;
  NetworkReadState state;
  state.consumer = CollectPlain;
  state.user = &plain;
  state.operation = &op;
  state.keyManager = &keys;
  state.metadataPrefix = disk.prefix();
  ReadObjectThroughState(disk.storage(), name.c_str(), &state);
  EXPECT_EQ(static_cast<int64>(plain.size()), state.totalLength);
  EXPECT_EQ(32, state.etag.Len());
  return plain;
}

}  // namespace crypttest
