/*
 * Tracks a running operation from construction to destruction, with a shared list as the meeting
 * point between threads. The owner updates progress and polls the cancel flag through
 * ThrowIfCancelled or the idle callback, while two list walks copy figures into a report or raise
 * cancel flags. Cancelling only marks an operation; it ends when its own thread next polls.
 */
#include "disk/ActiveOperation.h"

#include <atomic>
#include <memory>

#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"

namespace {

// Starts at 1 so that the first identifier handed out is 2: 0 marks queued
// operations in reports and -1 means "all" in a cancel request.
std::atomic<int> operationCounter{1};

}  // namespace

int ActiveOperation::NextOperationID() { return operationCounter.fetch_add(1) + 1; }

ActiveOperation::ActiveOperation(ActiveOperationList* ownerList, int opType, const char* path)
    : opType(opType),
      path(path),
      startTime(GetCurrentUnixTime()),
      totalProgress(0),
      maxProgress(0),
      cancelled(false),
      operationID(NextOperationID()),
      ownerList(ownerList),
      cipherMode(kCipherNone) {
  // Linking comes last, because a walk on another thread may read the fields as soon as the
  // operation is listed.
  if (ownerList != nullptr) ownerList->AddTail(this);
}

ActiveOperation::~ActiveOperation() {
  if (ownerList != nullptr) ownerList->Remove(this);
}

void ActiveOperation::AddProgress(int64 count, int64 max) {
  totalProgress += count;
  if (max != -1) maxProgress = max;
}

void ActiveOperation::SetProgress(int64 progress, int64 max) {
  totalProgress = progress;
  if (max != -1) maxProgress = max;
}

// Leaves the cancel flag alone, so a cancelled operation stays cancelled. A request carrying the
// earlier identifier no longer matches.
void ActiveOperation::Restart(int newOpType) {
  opType = newOpType;
  operationID = NextOperationID();
  startTime = GetCurrentUnixTime();
  Reset();
}

int ActiveOperation::GetElapsedTime() const { return static_cast<int>(GetCurrentUnixTime() - startTime); }

void ActiveOperation::ThrowIfCancelled() const {
  if (IsCancelled()) OV_THROW(xOperationAborted, "Operation cancelled");
}

int OnActiveOperationIdle(ActiveOperation* operation) {
  operation->ThrowIfCancelled();
  return 0;
}

OperationReport* AddActiveOperationsToReport(ActiveOperationList& list, OperationReport* report) {
  // Holds only a report made here: a throw below frees it, while a caller's report survives with
  // the entries added so far.
  std::unique_ptr<OperationReport> created(report == nullptr ? new OperationReport() : nullptr);
  OperationReport* target = report != nullptr ? report : created.get();
  for (ActiveOperation* op = list.GetFirst(); op != nullptr; op = list.GetNext(op)) {
    try {
      target->AddEntry(op->opType, op->operationID, op->path, op->maxProgress, op->GetElapsedTime(),
                       op->totalProgress);
    } catch (...) {
      // Leaving before GetNext returns null means ending the walk by hand, or the list would stay
      // locked.
      list.EndIteration();
      throw;
    }
  }
  created.release();
  return target;
}

int CancelActiveOperations(ActiveOperationList& list, int operationID) {
  int marked = 0;
  for (ActiveOperation* op = list.GetFirst(); op != nullptr; op = list.GetNext(op)) {
    if (operationID == -1 || op->operationID == operationID) {
      op->Cancel();
      ++marked;
      if (operationID != -1) {
        list.EndIteration();
        break;
      }
    }
  }
  return marked;
}
