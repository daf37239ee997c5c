// Writing a file that must never be seen half-written: the settings file
// and its backup copies, and any other file whose loss would cost the user
// their configuration.
//
// The data goes to a new temporary file in the target's own folder (so the
// final rename never crosses file systems), is flushed to the disk, gets its
// mode, and only then takes the target's name; the folder is flushed too, so
// that the rename itself survives a crash. A reader, or the file after a
// power cut, holds either the old content or the whole new content. When any
// step fails the temporary file is removed and the old file is left exactly
// as it was.
//
// Safe for concurrent use on different paths; two writers of one path end
// with one of the two contents whole. Never throws.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace port {

// Replaces (or creates) path with length bytes of data and the permission
// bits mode (set exactly; the umask does not apply). A symbolic link at path
// is replaced by the file, never written through. True on success; false
// with errno set by the failing step (ENOSPC for a full disk, EACCES for a
// folder that may not be written...).
bool WriteFileAtomically(const char* path, const void* data, size_t length, unsigned mode);

// WriteFileAtomically without its two flushes to the disk: readers, and the
// file after the writing process is killed, still find the old content or
// the whole new content, but after a power cut the file may hold neither
// (it may be empty). For a file that lists what is itself not flushed yet,
// and is written with WriteFileAtomically once that must change.
bool WriteFileAtomicallyUnflushed(const char* path, const void* data, size_t length, unsigned mode);

// The same as WriteFileAtomically, but an existing path is never replaced:
// false with errno EEXIST when something already has that name (checked
// atomically with the final step, so two creators cannot both win).
bool CreateFileAtomically(const char* path, const void* data, size_t length, unsigned mode);

// A new file written in place (not through a rename) that something else
// is about to point at durably, such as a database row naming it: the
// stream's buffered bytes, then the file's data reach the disk, so that
// after a power cut the pointer never finds a short file. The file's own
// flush also carries the name it was created under (the journaling file
// systems commit the new entry with the file's data); a file renamed into
// place needs FlushFileToDisk. The stream stays open. True on success;
// false with errno set by the failing step.
bool FlushStreamToDisk(FILE* stream);

// A closed file that was just renamed into place: its data, then its
// folder's entry, so that the new name survives a power cut too.
bool FlushFileToDisk(const char* path);

// Many closed files written in place, flushed as one group before
// something durable names them: each file's data, then each of their
// folders once. A file gone meanwhile (removed or renamed by its owner) is
// skipped. *failed (may be null) receives the paths that could not be
// flushed. True when every file there and every folder was flushed; false
// with errno set by the last failing step.
bool FlushFilesToDisk(const std::vector<std::string>& paths, std::vector<std::string>* failed);

}  // namespace port
