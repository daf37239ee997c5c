// OVFSUnsentJournal: the list of local copies that hold data the online disk
// does not have yet, kept in the file "unsent" of the drive's cache folder
// so that such copies survive a crash or a failed upload and are uploaded
// later instead of being deleted.
//
// One entry per copy: the copy's file name in the folder, the remote path it
// belongs to and its pending attribute pairs. Every change rewrites the
// whole file atomically, so the file holds either the old list or the new
// one, also after a kill of the process. Flushing it to the disk waits for
// Sync: a copy's own data is not flushed while it is written either, and an
// entry is worth keeping through a power cut only once its data is (a
// program's fsync, or an upload that failed and leaves the copy for later).
// From Sync on, every rewrite is flushed until the list runs empty, so that
// an entry once flushed is never lost to a later rewrite.
//
// File format: the line "ovfs-unsent 1", then one line per entry of three
// fields separated by a tab: the copy's file name (16 lower-case hexadecimal
// digits, '-', decimal digits, ".tmp"), the remote path and the attribute
// pairs, both as lower-case hexadecimal of their bytes. Lines that do not
// have this form are skipped when the file is read.
//
// Thread rule: safe for concurrent use (one inner lock, taken last).
// Nothing throws; std::bad_alloc may pass.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct OVFSUnsentEntry {
  std::string localName;   // file name of the copy in the cache folder
  std::string remotePath;  // online-disk path
  std::string attributes;  // pending attribute pairs ("" for none)
  bool operator==(const OVFSUnsentEntry&) const = default;
};

class OVFSUnsentJournal {
 public:
  // The journal file of folder (not read yet).
  explicit OVFSUnsentJournal(const std::string& folder);

  // The entries of the text of a journal file; malformed lines are skipped.
  // *understood (may be null) is false when the text does not start with the
  // header line (another version, or no journal at all): then it gives none.
  static std::vector<OVFSUnsentEntry> Parse(const std::string& text, bool* understood = nullptr);
  // The text of a journal file holding entries.
  static std::string Format(const std::vector<OVFSUnsentEntry>& entries);
  // Whether name has the form of a copy's file name.
  static bool IsCopyName(const std::string& name);

  // Reads the file: its entries (none when it is missing) become the list.
  // *understood (may be null) is false when a file is there that Parse does
  // not understand, so that the caller keeps the copies it cannot account
  // for.
  std::vector<OVFSUnsentEntry> Load(bool* understood = nullptr);
  // Adds or replaces the entry of entry.localName. False (errno set) when
  // the file could not be written; the list in memory holds the entry all
  // the same, and the next successful write records it.
  bool Put(const OVFSUnsentEntry& entry);
  // Removes the entry of localName (nothing when absent).
  bool Remove(const std::string& localName);
  // Entries at oldPath or below it take newPath in its place.
  bool Rename(const std::string& oldPath, const std::string& newPath);
  // Flushes the file, with every entry in it, to the disk; true when there
  // is nothing to flush. False (errno set) when it could not be written.
  bool Sync();
  bool Contains(const std::string& localName);
  size_t Count();
  std::vector<OVFSUnsentEntry> Entries();
  // The journal file's path.
  const std::string& path() const { return path_; }

 private:
  bool WriteLocked();

  std::mutex lock_;
  std::string path_;
  std::map<std::string, OVFSUnsentEntry> entries_;
  // The file on the disk holds entries that Sync flushed: each rewrite is
  // flushed too until the list runs empty. flushed_: the last rewrite was.
  bool flushing_ = false;
  bool flushed_ = false;
};
