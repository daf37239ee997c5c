// The updater against whatever the update service answers: the feed (RSS
// with appcast attributes) and the download it names, with its length and
// MD5 checks.
//
// Input: the feed answer NUL the download answer (further parts answer
// repeated requests; fuzz/support/ScriptedNetwork.h). Checked beyond the
// sanitizers: a download either ends verified, its file holding what the
// feed promised, or leaves no file behind.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/TamberUpdater.h"

namespace {

int FilesIn(const std::string& folder) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

// The enclosure's attribute, read from the feed independently of the
// updater: the promise a verified download must keep.
CStr FeedPromise(const std::string& feedAnswer, const char* attribute) {
  const size_t body = feedAnswer.find("\n\n");
  TXMLDocument feed;
  if (body == std::string::npos || feed.Parse(feedAnswer.c_str() + body + 2, false) != 1) return CStr();
  TXMLElement* enclosure = TXMLElement::FindChild(feed.FindElementByPath("rss\\channel\\item"), "enclosure");
  return CStr(enclosure != nullptr ? enclosure->GetAttribute(attribute, "") : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size, true);
  fuzz::ScriptAnswers(parts.All());
  static const bool configured = (TamberUpdater::SetUpdateHost("127.0.0.1:9"), true);
  (void)configured;
  const std::string folder(TamberUpdater::GetDownloadFolder());
  std::filesystem::remove_all(folder);

  TamberUpdater updater;
  try {
    updater.UpdateFromFeed();
  } catch (OVException& e) {
    fuzz::Note("feed failed: %s", static_cast<const char*>(e.GetChainText()));
    return 0;
  }
  try {
    updater.Download();
  } catch (OVException& e) {
    fuzz::Note("download failed: %s", static_cast<const char*>(e.GetChainText()));
    FUZZ_CHECK(FilesIn(folder) == 0, "a failed download left a file behind");
    return 0;
  }
  CStr digest;
  std::string bytes;
  {
    FILE* file = std::fopen(updater.GetLocalFilePath(), "rb");
    FUZZ_CHECK(file != nullptr, "a verified download has no file");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
  }
  MD5Hex(bytes.data(), static_cast<int>(bytes.size()), digest);
  const std::string feedAnswer = parts.Next();
  FUZZ_CHECK(digest.CompareNoCase(FeedPromise(feedAnswer, "md5")) == 0, "a verified download does not match its MD5");
  FUZZ_CHECK(static_cast<int64>(bytes.size()) == atoll(FeedPromise(feedAnswer, "length")),
             "a verified download does not have its length");
  return 0;
}
