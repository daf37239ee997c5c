/*
 * Copies a directory tree from a source to a destination. The thread that calls Convert walks the
 * tree, creates the directories itself and queues the files, which a fixed set of worker threads
 * imports. The queue and the flags its waiters test are changed under queueLock, and queueChanged
 * wakes both sides. A directory that cannot be listed or created ends the conversion, while a file
 * that keeps failing is counted and skipped. Names that repeat or are not valid UTF-8 are
 * replaced, directory by directory.
 */
#include "disk/formats/OrvaneConverter.h"

#include <cstring>
#include <thread>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/formats/IConverterDestination.h"
#include "disk/formats/IConverterSource.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/TamberText.h"
#include "net/TamberOnlineCheck.h"

namespace {

void SleepPause(int milliseconds, void*) { port::SleepMilliseconds(milliseconds); }

bool IsMissingSourceObject(const OVException& failure) {
  const OVException* http = failure.FindCode(xHTTPBadResult);
  return http != nullptr && http->GetResultCode() == 404;
}

}  // namespace

OrvaneConverter::OrvaneConverter(IConverterSource* source, IConverterDestination* destination)
    : source(source), destination(destination) {}

OrvaneConverter::~OrvaneConverter() = default;

void OrvaneConverter::SetPauseFunction(PauseFunction pause, void* context) {
  pauseFunction = pause;
  pauseContext = context;
}

void OrvaneConverter::Pause(int milliseconds) {
  (pauseFunction != nullptr ? pauseFunction : SleepPause)(milliseconds, pauseContext);
}

void OrvaneConverter::Convert(int expectedFiles) {
  // The queue state starts afresh, but cancelled is not reset, so a Cancel that came before
  // Convert still stops it.
  expected = expectedFiles;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    queue.clear();
    walkDone = false;
    workerFailure = nullptr;
    importFailed = false;
  }
  std::vector<std::thread> workers;
  std::exception_ptr walkFailure;
  // A failure is held back here, also one from starting a thread, because destroying a std::thread
  // that was not joined terminates the process.
  try {
    for (int i = 0; i < kImportWorkers; ++i) workers.emplace_back([this] { RunImportWorker(); });
    RecursiveDirectoryCopy("", "");
  } catch (...) {
    walkFailure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> guard(queueLock);
    walkDone = true;
    // A walk that failed ends the conversion: files not yet begun are left
    // for the next one, as they would be after a cancel.
    if (walkFailure != nullptr) queue.clear();
  }
  queueChanged.notify_all();
  for (std::thread& worker : workers) worker.join();

  // When a worker fails, the walk stops without an exception of its own, so the worker's failure
  // is the one thrown. If both failed, the walk's wins.
  std::exception_ptr failure = walkFailure;
  if (failure == nullptr) {
    std::lock_guard<std::mutex> guard(queueLock);
    failure = workerFailure;
  }
  if (failure != nullptr) {
    try {
      std::rethrow_exception(failure);
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
  }
  // A cancel that interrupts no running call throws nothing: Convert then returns normally and
  // completed stays unset.
  if (!cancelled) completed = true;
}

void OrvaneConverter::Cancel() {
  {
    // Under the lock, so that a wait for the queue sees it.
    std::lock_guard<std::mutex> guard(queueLock);
    cancelled = true;
  }
  queueChanged.notify_all();
  // After Detach there is no source to stop, and setting the flag and waking the waiters is all
  // that happens.
  IConverterSource* attached = source;
  if (attached != nullptr) attached->CancelActiveOperation(-1);
}

bool OrvaneConverter::Stopping() { return cancelled || importFailed; }

// Blocks the walk while kQueuedImports files wait, which bounds the memory held by cloned entries.
// False means the conversion is stopping and the job was dropped.
bool OrvaneConverter::QueueImport(ImportJob job) {
  std::unique_lock<std::mutex> guard(queueLock);
  queueChanged.wait(guard, [this] { return Stopping() || static_cast<int>(queue.size()) < kQueuedImports; });
  if (Stopping()) return false;
  queue.push_back(std::move(job));
  guard.unlock();
  // The walk and the workers wait on the same condition, so notify_one could wake a thread that
  // cannot go on.
  queueChanged.notify_all();
  return true;
}

void OrvaneConverter::RunImportWorker() {
  for (;;) {
    ImportJob job;
    {
      std::unique_lock<std::mutex> guard(queueLock);
      queueChanged.wait(guard, [this] { return Stopping() || !queue.empty() || walkDone; });
      // Stopping is tested before the queue, so files still waiting are discarded, not imported.
      if (Stopping()) {
        queue.clear();
        guard.unlock();
        queueChanged.notify_all();
        return;
      }
      if (queue.empty()) return;  // the walk is done and every file taken
      // The job is moved out under the lock but imported without it, so the workers can run side
      // by side.
      job = std::move(queue.front());
      queue.pop_front();
    }
    // The walk may be waiting for room.
    queueChanged.notify_all();
    try {
      ImportFileWithRetries(job.entry.get(), job.sourcePath);
    } catch (...) {
      {
        // An exception leaving a thread's function would terminate the process, so the first one
        // is kept for Convert to throw. importFailed makes Stopping true for the walk and the
        // other workers.
        std::lock_guard<std::mutex> guard(queueLock);
        if (workerFailure == nullptr) workerFailure = std::current_exception();
        importFailed = true;
      }
      queueChanged.notify_all();
      return;
    }
  }
}

// Drops the pointers without deleting the objects. The walk and the workers use them without a
// null test, so this must not happen while Convert runs.
void OrvaneConverter::Detach() {
  source = nullptr;
  destination = nullptr;
}

bool OrvaneConverter::WaitUntilOnline() {
  TamberOnlineCheck& onlineCheck = TamberOnlineCheck::Instance();
  if (onlineCheck.CheckOnline(false, nullptr)) return true;
  // While offline the online check tests again on its own schedule; here
  // only its state is read, so a cancel is seen within one poll.
  while (!cancelled) {
    Pause(kOnlinePollMilliseconds);
    if (cancelled) break;
    if (onlineCheck.CheckOnline(true, nullptr)) return true;
  }
  return false;
}

// Either returns, and the caller tries again, or throws the failure. The wait for the connection
// costs one retry however long it lasts.
void OrvaneConverter::NoteFailedAttempt(OVException& failure, int* retries) {
  // A cancel stops the source's transfers, and their failure must end the
  // conversion instead of being retried.
  if (cancelled || *retries >= kMaxRetries) OV_RETHROW(failure);
  ++*retries;
  if (!WaitUntilOnline()) OV_RETHROW(failure);
}

DirectoryList* OrvaneConverter::ListWithRetries(const char* sourcePath) {
  int retries = 0;
  for (;;) {
    try {
      // The caller owns the returned list.
      return source->GetDirectoryListing(sourcePath, nullptr);
    } catch (OVException& e) {
      NoteFailedAttempt(e, &retries);
    }
  }
}

void OrvaneConverter::CreateDirectoryWithRetries(const char* path, const CStr& attributes) {
  int retries = 0;
  for (;;) {
    try {
      // A retry repeats both calls, so if only the attributes failed, the destination is asked to
      // create a directory that already exists.
      destination->CreateDirectoryW(path, 0);
      if (attributes.NotEmpty()) destination->SetFileAttributesW(path, attributes, 0);
      return;
    } catch (OVException& e) {
      NoteFailedAttempt(e, &retries);
    }
  }
}

void OrvaneConverter::ImportFileWithRetries(DirectoryEntry* entry, const char* sourcePath) {
  int retries = 0;
  for (;;) {
    CStr objectName;
    try {
      objectName = source->GetObjectName(sourcePath, 1);
      destination->ImportFile(entry, objectName, source->GetStorageRequest());
      ++processed;
      return;
    } catch (OVException& e) {
      // The first attempt is not a retry, so a file gets up to kMaxRetries + 1 attempts. After a
      // cancel the failure goes on to NoteFailedAttempt, which throws it.
      if (retries >= kMaxRetries && !cancelled) {
        OV_REPORT_ERROR(3, 2, &e, "Failed to import file: %s (%s)", sourcePath, static_cast<const char*>(objectName));
        ++failed;
        ++processed;
        return;
      }
      NoteFailedAttempt(e, &retries);
      // A 404 is not tried again: the file counts as failed and as processed, and the worker takes
      // the next one.
      if (IsMissingSourceObject(e)) {
        OV_REPORT_ERROR(3, 2, &e, "Source file not found during conversion: %s", sourcePath);
        ++failed;
        ++processed;
        return;
      }
      OV_REPORT_ERROR(3, 1, &e, "Retry import file: %s (%s)", sourcePath, static_cast<const char*>(objectName));
      // retries was already raised, so the pauses grow as one, two, three times
      // kRetryPauseMilliseconds.
      Pause(retries * kRetryPauseMilliseconds);
    }
  }
}

CStr OrvaneConverter::MakeValidName(const char* name, bool isDirectory, std::set<std::string>* taken) {
  std::string replaced(name);
  for (char& c : replaced) {
    // Each byte from 128 up becomes its own '_', so a valid two-byte character elsewhere in the
    // name turns into "__". The cast is needed because char may be signed.
    if (static_cast<unsigned char>(c) >= 128) c = '_';
  }
  return MakeUniqueName(replaced, isDirectory, taken);
}

CStr OrvaneConverter::MakeUniqueName(const std::string& name, bool isDirectory, std::set<std::string>* taken) {
  std::string base = name;
  std::string extension;
  const size_t dot = base.rfind('.');
  // The number goes before a file's extension: "a.txt" becomes "a-2.txt", then "a-3.txt". A
  // leading dot starts no extension, and a directory "v1.0" becomes "v1.0-2".
  if (!isDirectory && dot != std::string::npos && dot > 0) {
    extension = base.substr(dot);
    base.erase(dot);
  }
  std::string candidate = name;
  for (int n = 2; taken->count(candidate) != 0; ++n) {
    candidate = base + "-" + std::to_string(n) + extension;
  }
  taken->insert(candidate);
  return CStr(candidate.c_str());
}

OrvaneConverter::NamePlan::NamePlan(DirectoryList* listing) {
  // All valid names are reserved first, so a replaced name cannot take that of a later entry: if
  // "a_" is listed after a broken name that maps to "a_", the broken one becomes "a_-2".
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) {
    if (IsValidUTF8(e->GetFileName())) taken.insert(e->GetFileName());
  }
}

// Call this once per entry. taken holds the valid names from the start and cannot show a repeat,
// so given records those handed out: of two entries "a", the second becomes "a-2".
CStr OrvaneConverter::NamePlan::NameFor(const DirectoryEntry* entry) {
  const char* name = entry->GetFileName();
  CStr result;
  if (!IsValidUTF8(name)) {
    result = MakeValidName(name, entry->isDirectory, &taken);
  } else if (given.count(name) != 0) {
    result = MakeUniqueName(name, entry->isDirectory, &taken);
  } else {
    result = name;
  }
  given.insert(static_cast<const char*>(result));
  return result;
}

void OrvaneConverter::RecursiveDirectoryCopy(const char* sourcePath, const char* destinationPath) {
  DirectoryListHolder listing;
  try {
    listing.reset(ListWithRetries(sourcePath));
    NamePlan names(listing.get());
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr && !Stopping();
         entry = listing->GetNext(entry)) {
      // Kept before SetPath below replaces the entry's path with the destination's; the listing of
      // a subdirectory and the import still need the source path.
      const CStr entrySource(entry->path);
      const CStr name = names.NameFor(entry);
      if (!IsValidUTF8(entry->GetFileName())) {
        if (g_debugLevel >= 3) {
          OVException notice(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, "xInvalidFilename",
                             static_cast<const OVException*>(nullptr), "Invalid UTF8 characters in filename");
          TDebugLogLock lock;
          ReportError(1, &notice, "Renamed invalid filename: %s", static_cast<const char*>(entrySource));
        }
      } else if (!name.Equals(entry->GetFileName())) {
        OV_REPORT_ERROR(3, 1, nullptr, "Renamed second entry of one name: %s as %s",
                        static_cast<const char*>(entrySource), static_cast<const char*>(name));
      }
      CStr entryDestination(destinationPath);
      entryDestination += '/';
      entryDestination.AppendCStr(name);
      entry->SetPath(entryDestination);
      if (entry->isDirectory) {
        // Created here and not by a worker, so a directory exists before anything inside it is
        // queued.
        CreateDirectoryWithRetries(entryDestination, entry->attributes);
        RecursiveDirectoryCopy(entrySource, entryDestination);
      } else {
        ImportJob job;
        // The listing is freed when this call returns, perhaps before a worker gets to the file,
        // so the job carries its own copy.
        job.entry.reset(entry->Clone());
        job.sourcePath = entrySource;
        if (!QueueImport(std::move(job))) return;
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
