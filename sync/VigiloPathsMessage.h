// The text that carries changed directories on an online disk's change
// channel: "<paths channel='...'>" with one "<path>" element per directory
// of the disk, no declaration and no line break.
//
// A received message comes from any computer that knows the channel (or
// from whoever answers in the service's place), so the reader bounds what it
// hands on: the text's size, the number of paths, and each path must be a
// path of the disk. The writer keeps to the same bounds by splitting a long
// list over several messages, so that a peer never drops what this computer
// sent.
//
// Thread rule: plain functions of their arguments; any thread. Nothing here
// throws except an allocation failure.
#pragma once

#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "sync/VigiloEventsReader.h"

// A received text above this size is dropped whole (the client drops such
// messages already; the reader does not rely on it).
constexpr int kMaxPathsMessageBytes = kMaxVigiloMessageBytes;
// A directory cache flushes a handful of directories at a time; a message
// naming more is no flush of a peer, and each path costs a cache expiry and
// a queued sync request here.
constexpr int kMaxPathsPerMessage = 256;
// Directories of the version archive are never announced: no computer
// lists or syncs them.
constexpr const char* kVersionArchivePrefix = "/~VersionArchive";

struct PathsMessage {
  PathsMessage() : paths(50, 25) {}
  CStr channel;               // the root's "channel" attribute; "" when absent
  TamberStringArray paths;    // valid disk paths, in document order
  int rejectedPaths = 0;      // children whose text is no disk path
};

// True when path names a directory of an online disk: "/" alone, or '/'
// followed by names separated by single '/' (one trailing '/' allowed), no
// name "", "." or "..", and
// no byte below 0x20 (XML cannot carry those, so no peer can send them).
bool IsDiskDirectoryPath(const char* path);

// The messages announcing paths on channel. Paths under kVersionArchivePrefix
// and paths that fail IsDiskDirectoryPath are left out; an empty (or all-archive) list gives one message without a
// path element, which is still posted. Longer lists are split so that no
// message exceeds kMaxPathsPerMessage paths or kMaxPathsMessageBytes bytes;
// a single path too long for any message is left out (debug level 3).
std::vector<CStr> BuildPathsMessages(const char* channel, const TamberStringArray& paths);

// Reads a received text into *out. False (nothing handed on) when it is
// not XML, has no root, is above kMaxPathsMessageBytes or holds more than
// kMaxPathsPerMessage children. Otherwise the text of each child element
// of the root, whatever its name, that passes IsDiskDirectoryPath becomes a
// path; the others are counted in rejectedPaths.
bool ParsePathsMessage(const char* text, PathsMessage* out);
