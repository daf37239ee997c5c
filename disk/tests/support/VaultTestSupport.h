// Support of the backup-vault tests of the 2.0 disk: the disk's vault limits
// lowered so that a few bytes reach several blocks and rounds, byte
// transfers in the shape of the vault callbacks, a client-side clean-up
// helper that records what reaches it, and a collector of the debug log's
// error reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disk/IGarbageCollectionHelper.h"
#include "disk/formats/OrvaneAdv.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/TestEnv.h"

// The disk's vault limits and its vault transfers (a friend of OrvaneAdv).
struct VaultStorageTestAccess {
  static void SetDatabaseBlockSize(OrvaneAdv& disk, int64 size) { disk.databaseBlockSize = size; }
  static void SetChunkListRound(OrvaneAdv& disk, int count) { disk.chunkListRound = count; }
  static ActiveOperationList& Transfers(OrvaneAdv& disk) { return disk.vaultTransfers; }
};

namespace vaulttest {

// The BackupReadCallback of the vault reads: appends to the std::string of
// context.
inline void AppendBytes(const char* data, int length, void* context) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(length));
}

// The source of a vault write that sends the bytes of a string: the
// context of TakeBytes.
struct StringSource {
  const std::string* data;
  size_t at = 0;
};

// The OrvaneWriteCallback of the vault writes: the next bytes of the
// StringSource of context, false at its end.
inline bool TakeBytes(char* buffer, int* length, int capacity, void* context) {
  StringSource* source = static_cast<StringSource*>(context);
  const size_t n = std::min(static_cast<size_t>(capacity), source->data->size() - source->at);
  std::copy_n(source->data->data() + source->at, n, buffer);
  source->at += n;
  *length = static_cast<int>(n);
  return n > 0;
}

// A client-side clean-up that only records the calls it gets (in order,
// one word each) and keeps a session id from GCStart to GCComplete.
class RecordingGCHelper : public IGarbageCollectionHelper {
 public:
  void GCStart(CStr* sessionID, const char* vault, OrvaneBase* disk, int) override {
    calls.push_back(std::string("start ") + vault);
    startedOn = disk;
    session = "client-session";
    *sessionID = session;
  }
  bool IsActive() const override { return session.NotEmpty(); }
  bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int) override {
    calls.push_back("create " + std::string(sessionID) + " " + std::to_string(chunkIndex));
    return true;
  }
  void GCDownloadAndRepackChunk(const char*, const char* sessionID, int64 chunkIndex, const char* sortMap,
                                int) override {
    calls.push_back("repack " + std::string(sessionID) + " " + std::to_string(chunkIndex) + " " + sortMap);
  }
  void GCUploadChunk(const char*, const char* sessionID, int64 chunkIndex, int) override {
    calls.push_back("upload " + std::string(sessionID) + " " + std::to_string(chunkIndex));
  }
  void GCComplete(const char* sessionID, int) override {
    calls.push_back("complete " + std::string(sessionID));
    session.Empty();
  }

  std::vector<std::string> calls;
  OrvaneBase* startedOn = nullptr;
  CStr session;
};

// Collects the texts of the error reports of the debug log while it lives
// (at debug level 3, where the disk reports what it leaves out or falls
// back from).
class ReportCollector : public IDebugEventReceiver {
 public:
  ReportCollector() {
    savedLevel_ = g_debugLevel.load();
    g_debugLevel = 3;
    RegisterDebugEventReceiver(DebugEventSlot::Application, this);
  }
  ~ReportCollector() {
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    g_debugLevel = savedLevel_;
  }
  void OnDebugPrint(const char*) override {}
  void OnException(int, const OVException*, const char* text) override {
    if (text != nullptr) texts_.emplace_back(text);
  }
  void OnClearException(unsigned int) override {}
  // How many reports carried exactly text.
  int Count(const std::string& text) {
    TDebugLogLock lock;
    int n = 0;
    for (const std::string& t : texts_) n += t == text;
    return n;
  }

 private:
  int savedLevel_;
  std::vector<std::string> texts_;
};

}  // namespace vaulttest
