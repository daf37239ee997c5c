// BenchDataSet: the files the vault benchmark backs up, written from a seed
// so that every run (and both tools within a run) sees the same bytes.
//
// Half of the bytes are random files (incompressible, nothing repeats), of
// sizes spread between 512 bytes and 4 MiB, with media and archive
// extensions as well as plain ones; the other half are text documents, each
// kept in a row of versions that differ from the one before by a few
// replaced, inserted and deleted lines, as saved drafts and rotated logs do.
// A few tiny files (shorter than a block) sit beside the documents.
//
// Change() then alters about one hundredth of the data, again from the seed:
// ranges overwritten inside random files, paragraphs inserted into and
// appended to documents, new random files and new document versions.
//
// Thread rule: one thread. Throws std::runtime_error when a file cannot be
// written or read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/tests/support/TestData.h"

namespace vaultbench {

using SeededRandom = testdata::SeededRandom;

struct DataSetSummary {
  int files = 0;
  int64_t bytes = 0;
};

struct DataSetChange {
  int filesChanged = 0;
  int filesAdded = 0;
  int64_t newContentBytes = 0;  // bytes no earlier file had
  int64_t bytesWritten = 0;     // size of every file changed or added
  int64_t totalBytes = 0;       // the data set afterwards
  int totalFiles = 0;
};

class BenchDataSet {
 public:
  // folder is removed and written anew by Write.
  BenchDataSet(std::string folder, uint64_t seed, int64_t totalBytes);

  DataSetSummary Write();
  // Once, after Write.
  DataSetChange Change();

  const std::string& folder() const { return root; }

 private:
  struct Entry {
    std::string path;  // relative to root
    int64_t size;
    bool random;     // a random file (else a text document version or tiny file)
    int document;    // the document of a version, -1 otherwise
  };

  void WriteRandomHalf(int64_t target);
  void WriteTextHalf(int64_t target);
  std::string Line(SeededRandom& random);
  void EditLines(std::vector<std::string>& lines, SeededRandom& random, int edits);
  std::string Paragraph(SeededRandom& random, size_t bytes);
  void WriteWhole(const std::string& path, const std::string& data);
  void WriteRandomFile(const std::string& path, int64_t size, SeededRandom& random);
  std::string ReadWhole(const std::string& path);

  std::string root;
  uint64_t seed;
  int64_t totalBytes;
  std::vector<std::string> words;
  std::vector<Entry> entries;
  // Per document: its folder, extension, number of versions written and
  // the lines of the newest one.
  struct Document {
    std::string folder;
    std::string extension;
    int versions;
    std::vector<std::string> lines;
  };
  std::vector<Document> documents;
};

}  // namespace vaultbench
