/*
 * Holds the state the concrete archivers share and checks their calling order, without reading or
 * writing the file itself. The open helper resets the name and both counts but leaves mode and
 * handle for the concrete archiver to set. Closing runs through BeginCloseArchive, which first
 * ends an open part through the virtual ClosePart and then hands the file handle to its caller.
 */
#include "foundation/archive/TArchiverBase.h"

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

TArchiverBase::TArchiverBase()
    : archiveFileHandle(nullptr),
      mode(ArchiveMode::Closed),
      isPartOpen(false),
      bytesWritten(0),
      bytesRead(0) {}

TArchiverBase::~TArchiverBase() = default;

int TArchiverBase::GetAutoPartSize(int64 fileSize) {
  (void)fileSize;
  return 4096;
}

void TArchiverBase::OpenNewArchiveHelper(const CStr& path, ArchiveMode mode) {
  (void)mode;
  OV_ASSERT(this->mode == ArchiveMode::Closed);
  OV_ASSERT(!isPartOpen);
  archiveFileName = path;
  bytesWritten = 0;
  bytesRead = 0;
}

void TArchiverBase::OpenPartHelper() {
  OV_ASSERT(mode == ArchiveMode::Write);
  OV_ASSERT(!isPartOpen);
  OV_ASSERT(archiveFileHandle != NULL);
}

void TArchiverBase::WriteHelper() {
  OV_ASSERT(mode == ArchiveMode::Write);
  OV_ASSERT(isPartOpen);
  OV_ASSERT(archiveFileHandle != NULL);
}

void TArchiverBase::ClosePartHelper() {
  OV_ASSERT(mode == ArchiveMode::Write);
  OV_ASSERT(isPartOpen);
  OV_ASSERT(archiveFileHandle != NULL);
}

void TArchiverBase::ReadHelper() {
  OV_ASSERT(mode == ArchiveMode::Read);
  OV_ASSERT(archiveFileHandle != NULL);
}

void TArchiverBase::CloseArchiveHelper() {
  if (!isPartOpen) return;
  try {
    OV_ASSERT(mode == ArchiveMode::Write);
    ClosePart();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  // Whatever became of the part, the archive is being closed now.
  isPartOpen = false;
}

void* TArchiverBase::BeginCloseArchive(ArchiveMode& closing) {
  CloseArchiveHelper();
  if (mode == ArchiveMode::Closed) {
    OV_ASSERT(!archiveFileHandle);
    return nullptr;
  }
  if (archiveFileHandle == nullptr) {
    // Set before the assertion throws, so that even this broken state leaves the archiver closed.
    mode = ArchiveMode::Closed;
    OV_ASSERT(archiveFileHandle);
  }
  void* handle = archiveFileHandle;
  closing = mode;
  // From here the caller alone holds the handle and has to close it on every path.
  archiveFileHandle = nullptr;
  mode = ArchiveMode::Closed;
  return handle;
}
