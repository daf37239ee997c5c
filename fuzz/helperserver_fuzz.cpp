// The client of the helper server against whatever it answers: the block
// signatures of a delta upload (the table the delta is then computed
// against), resume information and the resumed upload, the garbage
// collection session, and the server-side copy of Nimbox disks.
//
// Input: selector byte (bit 0: Nimbox disk, else Amazon S3; the rest picks
// which operation gets the first answers), the local file's bytes NUL a
// resume information document NUL the server's answers, one per part
// (fuzz/support/ScriptedNetwork.h). The start of a resume is read from the
// document directly: its loop pauses seconds after a refusal.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/NXRequest.h"
#include "net/NXTamberServerRequest.h"
#include "net/S3Request.h"
#include "net/S3TamberServerRequest.h"
#include "net/TamberServerRequest.h"
#include "net/UpdateInfo.h"

namespace {

constexpr const char* kMachineKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kObject = "folder/name.txt";

struct LocalFile {
  const std::string* bytes = nullptr;
  size_t at = 0;
};

bool ReadLocalFile(char* buffer, int* outCount, int maxCount, void* readData) {
  auto* file = static_cast<LocalFile*>(readData);
  const size_t n = std::min(static_cast<size_t>(maxCount), file->bytes->size() - file->at);
  std::memcpy(buffer, file->bytes->data() + file->at, n);
  file->at += n;
  *outCount = static_cast<int>(n);
  return true;
}

void CopyProgress(int64 bytes, void*) { FUZZ_CHECK(bytes >= -1, "copy progress of %lld bytes", static_cast<long long>(bytes)); }

void UpdateProgress(int percent, void*) {
  FUZZ_CHECK(percent >= 0 && percent <= 100, "signature progress of %d percent", percent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  fuzz::Parts parts(data, size, true);
  const std::string file = parts.Next();
  const std::string resumeText = parts.Next();
  std::vector<std::string> answers(parts.All().begin() + static_cast<long>(std::min<size_t>(2, parts.Count())),
                                   parts.All().end());
  fuzz::ScriptAnswers(answers);

  const bool nimbox = (selector & 1) != 0;
  std::unique_ptr<BaseStorageRequest> storage;
  std::unique_ptr<TamberServerRequest> helper;
  if (nimbox) {
    auto request = std::make_unique<NXRequest>();
    request->SetStorageInfo("127.0.0.1:9/v1/AUTH_fuzz", "fuzz-token", false);
    request->SetBucket("disk", true);
    storage = std::move(request);
    helper = std::make_unique<NXTamberServerRequest>();
  } else {
    auto request = std::make_unique<S3Request>();
    request->SetKeys("AKIAFUZZ", "fuzz-secret");
    request->SetEndpointHost("127.0.0.1:9");
    request->SetBucket("disk", true);
    storage = std::move(request);
    helper = std::make_unique<S3TamberServerRequest>();
  }
  helper->SetStorageRequest(storage.get());
  helper->SetKestrumServer("127.0.0.1:9");
  helper->SetLoginTicket("fuzz-ticket");

  ResumeInfo resumeInfo;
  TXMLDocument resumeDocument;
  const bool haveResume = resumeDocument.Parse(resumeText.c_str(), false) == 1 && resumeInfo.Parse(resumeDocument);

  const int64 fileSize = static_cast<int64>(file.size());
  const std::vector<std::function<void()>> operations = {
      [&] {
        UpdateInfo updateInfo;
        if (!helper->StartUpdate(kMachineKey, kObject, updateInfo, UpdateProgress, nullptr)) return;
        // The delta of the local file against the table the server sent.
        LocalFile local{&file, 0};
        CStr etag;
        int64 sent = 0;
        bool uploaded = false;
        helper->UpdateFile(kMachineKey, kObject, updateInfo, fileSize, ReadLocalFile, &local, nullptr, nullptr,
                           nullptr, &etag, (selector & 2) != 0, &sent, &uploaded);
      },
      [&] {
        if (!haveResume) return;
        LocalFile local{&file, 0};
        CStr etag;
        int64 sent = 0;
        ResumeInfo info = resumeInfo;
        helper->ResumeUpload(kMachineKey, kObject, kObject, info, fileSize, ReadLocalFile, &local, nullptr, nullptr,
                             nullptr, &etag, (selector & 2) != 0, &sent);
      },
      [&] {
        const CStr session = helper->GCStart(kMachineKey, "backup-guid");
        helper->GCDownloadAndRepackChunk(kMachineKey, session, "instructions", "chunks/1");
        helper->GCUploadChunk(kMachineKey, session, 1, "chunks/1");
        helper->GCComplete(kMachineKey, session);
      },
      [&] { helper->CopyFileW("folder/a", "folder/b", nullptr, CopyProgress, nullptr, nullptr); },
  };
  fuzz::RunOperations(operations, selector >> 2);
  return 0;
}
