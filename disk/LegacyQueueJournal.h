// LegacyQueueJournal: the queue journal the 1.0 client left in the file
// cache's folder ("2._-tmp.queuedoperations_-log.file"), read once by the
// offline queue at start.
//
// The journal is a sequence of records, each starting with a line of two
// decimal integers A B. A -1: B is the format version of the records after
// it (5 before any such line). B -1: the oldest operation not yet marked
// finished was finished. Otherwise an operation of type B follows as the
// lines path, srcPath, two integers, the 64-bit size and, from version 6,
// the attributes. "*" stands for an empty path or srcPath and for "no
// attributes"; in attributes every byte 1 stands for a NUL. Lines of any
// length are read whole, so no long name is cut or skipped.
//
// Thread rule: none (pure function). Never throws: a line that does not
// read as the record asks ends the journal there.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

struct LegacyQueueEntry {
  // false: "the oldest unfinished operation was finished"; true: an operation.
  bool isOperation = false;
  int opType = 0;
  CStr path;
  CStr srcPath;
  int64 fileSize = 0;
  CStr attributes;
  bool attrSet = false;
};

// The entries of the journal in data[0..length), in order. *complete (when
// given) is false when the journal ended on a line that could not be read.
std::vector<LegacyQueueEntry> ReadLegacyQueueJournal(const char* data, size_t length, bool* complete);

// The number n of a 1.0 write's srcPath "/.tmp/<n>.temp"; false for any
// other form.
bool ParseLegacyTempName(const char* srcPath, unsigned* number);
