/*
 * Builds a reproducible folder of random and text files from a seed, then alters about a hundredth
 * of it. The constructor makes a vocabulary, Write fills the folder in two halves, and Change
 * edits the result, drawing on the entry and document lists that Write left behind. Each phase
 * seeds its own generator, so extra draws in one phase do not shift the others. Sizes, names and
 * contents come from the same stream within a phase, so reordering any draw changes everything
 * after it. Paths in the lists are relative to the root, which the file helpers prepend.
 */
#include "bench/vault/BenchDataSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace vaultbench {

namespace {

constexpr int64_t kMinRandomSize = 512;
constexpr int64_t kMaxRandomSize = 4 << 20;
constexpr int64_t kMinDocumentSize = 24 << 10;
constexpr int64_t kMaxDocumentSize = 1536 << 10;
constexpr int kRandomFolders = 16;
// Line scales its draw by this constant to index the vocabulary, so the constructor must fill
// exactly this many words.
constexpr size_t kWords = 4096;
// Media and archives (which the engine cuts into large blocks) beside plain
// binary files (small blocks), as a user's folders mix them.
const char* const kRandomExtensions[] = {"jpg", "mp4", "zip", "gz", "bin", "dat", "pdf", "iso"};
const char* const kTextExtensions[] = {"txt", "log", "csv", "md", "xml"};
// The change: overwritten ranges, inserted and appended paragraphs, new
// random files, in hundredths of the change budget (the rest goes to new
// document versions).
constexpr int64_t kOverwriteLength = 128 << 10;
constexpr int64_t kInsertLength = 16 << 10;
constexpr int64_t kAppendLength = 32 << 10;
constexpr int64_t kAddedFileSize = 512 << 10;

// Spreads sizes evenly over their logarithm, so small files are as common per doubling as large
// ones. Between 512 bytes and 4 MiB, a draw of 0.5 gives about 46 KB, where a linear spread would
// give about 2 MiB.
int64_t LogUniform(SeededRandom& random, int64_t low, int64_t high) {
  const double l = std::log(static_cast<double>(low));
  const double h = std::log(static_cast<double>(high));
  return static_cast<int64_t>(std::exp(l + random.Unit() * (h - l)));
}

// A format with one conversion may be passed too: printf ignores the surplus b. Results longer
// than 63 characters are cut.
std::string Format(const char* format, int a, int b = 0) {
  char text[64];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// n distinct indexes of [0, count), in the order drawn.
std::vector<size_t> Pick(SeededRandom& random, size_t count, size_t n) {
  // A shuffle that stops after n swaps: position i takes one of the indexes not yet chosen, so
  // none repeats. Asking for more than count gives all of them, and a count of 0 gives an empty
  // list, so callers need no check of their own.
  std::vector<size_t> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = i;
  n = std::min(n, count);
  for (size_t i = 0; i < n; ++i) std::swap(all[i], all[i + random.Below(count - i)]);
  all.resize(n);
  return all;
}

}  // namespace

BenchDataSet::BenchDataSet(std::string folder, uint64_t seed, int64_t totalBytes)
    : root(std::move(folder)), seed(seed), totalBytes(totalBytes) {
  // Pseudo-words of one to four syllables: text that deflates about three to
  // one, as prose and logs do.
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r",
                                        "s", "t", "v", "w", "z", "br", "st", "tr", "ch", "sh", "pl", "gr"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "y"};
  SeededRandom random(seed * 31 + 7);
  std::set<std::string> seen;
  while (words.size() < kWords) {
    std::string word;
    const int syllables = 1 + static_cast<int>(random.Below(4));
    for (int s = 0; s < syllables; ++s) {
      word += kOnsets[random.Below(std::size(kOnsets))];
      word += kVowels[random.Below(std::size(kVowels))];
    }
    if (random.Below(3) == 0) word += kOnsets[random.Below(std::size(kOnsets))];
    // The set rejects repeated words while the vector keeps the order drawn. That order matters,
    // because Line favours low indexes.
    if (seen.insert(word).second) words.push_back(word);
  }
}

DataSetSummary BenchDataSet::Write() {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  // A repeated Write starts its lists over; otherwise the old entries would be counted again in
  // the summary.
  entries.clear();
  documents.clear();
  WriteRandomHalf(totalBytes / 2);
  // Takes the remainder rather than another half, so an odd total loses no byte: 101 splits into
  // 50 and 51.
  WriteTextHalf(totalBytes - totalBytes / 2);
  DataSetSummary summary;
  for (const Entry& e : entries) {
    ++summary.files;
    summary.bytes += e.size;
  }
  return summary;
}

void BenchDataSet::WriteRandomHalf(int64_t target) {
  SeededRandom random(seed * 1000003 + 1);
  int64_t written = 0;
  for (int i = 0; written < target; ++i) {
    // The cap makes the half end exactly on its target, so the last file may be smaller than the
    // minimum size.
    const int64_t size = std::min(LogUniform(random, kMinRandomSize, kMaxRandomSize), target - written);
    const char* extension = kRandomExtensions[random.Below(std::size(kRandomExtensions))];
    const std::string path =
        Format("random/set%02d/", i % kRandomFolders) + Format("file%05d.", i) + extension;
    WriteRandomFile(path, size, random);
    entries.push_back({path, size, true, -1});
    written += size;
  }
}

void BenchDataSet::WriteTextHalf(int64_t target) {
  SeededRandom random(seed * 1000003 + 2);
  int64_t written = 0;
  for (int d = 0; written < target; ++d) {
    Document doc{Format("text/doc%03d", d), kTextExtensions[random.Below(std::size(kTextExtensions))], 0, {}};
    const int64_t baseSize = LogUniform(random, kMinDocumentSize, kMaxDocumentSize);
    // Between 8 and 32 versions are planned, but the loop below stops early once the target is
    // reached. The last version is not cut, so this half can overshoot.
    const int versions = 8 + static_cast<int>(random.Below(25));
    std::vector<std::string> lines;
    int64_t size = 0;
    while (size < baseSize) {
      lines.push_back(Line(random));
      // The extra byte is the newline that JoinLines adds, so size matches the text as written.
      size += static_cast<int64_t>(lines.back().size()) + 1;
    }
    // A note shorter than any block, stored inside the database.
    const std::string note = "doc " + std::to_string(d) + " " + Line(random).substr(0, 40) + "\n";
    WriteWhole(doc.folder + "/note.txt", note);
    // The -1 keeps the note out of Change's choice of document versions.
    entries.push_back({doc.folder + "/note.txt", static_cast<int64_t>(note.size()), false, -1});
    written += static_cast<int64_t>(note.size());
    for (int v = 1; v <= versions && written < target; ++v) {
      // Version 1 is the base text; each later one applies 1 to 6 more edits to the version
      // before, so differences accumulate.
      if (v > 1) EditLines(lines, random, 1 + static_cast<int>(random.Below(6)));
      const std::string text = JoinLines(lines);
      const std::string path = doc.folder + "/" + Format("doc%03d-v%02d.", d, v) + doc.extension;
      WriteWhole(path, text);
      // d is also the document's index in documents, since each pass of the outer loop appends
      // exactly one. Change relies on this when it names new versions.
      entries.push_back({path, static_cast<int64_t>(text.size()), false, d});
      written += static_cast<int64_t>(text.size());
      doc.versions = v;
    }
    doc.lines = std::move(lines);
    documents.push_back(std::move(doc));
  }
}

std::string BenchDataSet::Line(SeededRandom& random) {
  std::string line;
  const int n = 5 + static_cast<int>(random.Below(10));
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ' ';
    // Frequent words far more often than rare ones, as in any language.
    const double u = random.Unit();
    // Cubing the draw favours the front of the vocabulary: 0.5 gives index 512 of 4096, so half of
    // the range falls on the first eighth of the words.
    std::string word = words[static_cast<size_t>(u * u * u * kWords)];
    if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    line += word;
    if (random.Below(12) == 0) {
      line += ' ';
      line += std::to_string(random.Below(100000));
    }
  }
  line += random.Below(5) == 0 ? "," : ".";
  return line;
}

// Of ten kinds, 0 to 4 replace a line, 5 to 7 insert one to four, and 8 and 9 delete up to two. A
// replacement drawn at the end position, where no line exists, becomes an insertion. Below 8 lines
// a deletion becomes an insertion too, so the text cannot be edited down to nothing.
void BenchDataSet::EditLines(std::vector<std::string>& lines, SeededRandom& random, int edits) {
  for (int e = 0; e < edits; ++e) {
    const uint64_t kind = random.Below(10);
    const size_t at = random.Below(lines.size() + 1);
    if (kind < 5 && at < lines.size()) {
      lines[at] = Line(random);
    } else if (kind < 8 || lines.size() < 8) {
      const int n = 1 + static_cast<int>(random.Below(4));
      // The position stays the same for the whole run, so later lines land before earlier ones: A,
      // B, C end up as C, B, A.
      for (int i = 0; i < n; ++i) lines.insert(lines.begin() + static_cast<long>(std::min(at, lines.size())), Line(random));
    } else {
      // Clamped to the lines left after the position; at the very end this is 0 and nothing is
      // erased.
      const size_t n = std::min<size_t>(1 + random.Below(2), lines.size() - std::min(at, lines.size()));
      lines.erase(lines.begin() + static_cast<long>(std::min(at, lines.size())),
                  lines.begin() + static_cast<long>(std::min(at, lines.size()) + n));
    }
  }
}

// Adds whole lines until the length is reached, so the result may exceed bytes by part of a line.
std::string BenchDataSet::Paragraph(SeededRandom& random, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += Line(random) + "\n";
  return out;
}

// Needs the lists from Write. A second call would write random/new/added000.bin again and list it
// twice.
DataSetChange BenchDataSet::Change() {
  SeededRandom random(seed * 1000003 + 3);
  const int64_t budget = totalBytes / 100;
  DataSetChange change;
  std::set<size_t> touched;

  // Ranges overwritten in place (a database or a disk image being worked on).
  std::vector<size_t> large;
  // Requiring 512 KiB limits an overwrite to a quarter of the file and keeps the range of offsets
  // below positive.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].random && entries[i].size >= 4 * kOverwriteLength) large.push_back(i);
  // For a total of 1 GiB the budget is 10737418 bytes, 45 hundredths of it 4831838, which makes 36
  // overwrites of 128 KiB. The minimum of 1 keeps this kind of change present in small data sets.
  const size_t overwrites = static_cast<size_t>(std::max<int64_t>(1, budget * 45 / 100 / kOverwriteLength));
  for (size_t pick : Pick(random, large.size(), overwrites)) {
    Entry& e = entries[large[pick]];
    const int64_t offset = static_cast<int64_t>(random.Below(static_cast<uint64_t>(e.size - kOverwriteLength)));
    std::string bytes(kOverwriteLength, '\0');
    random.Fill(bytes.data(), bytes.size());
    const std::string path = root + "/" + e.path;
    // Mode r+b keeps the existing content and length, where wb would empty the file first. The
    // range lies inside the file, so e.size stays valid.
    FILE* f = fopen(path.c_str(), "r+b");
    if (f == nullptr || fseeko(f, offset, SEEK_SET) != 0 || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      if (f != nullptr) fclose(f);
      throw std::runtime_error("cannot overwrite " + path);
    }
    fclose(f);
    touched.insert(large[pick]);
    change.newContentBytes += kOverwriteLength;
    change.bytesWritten += e.size;
  }

  // Paragraphs inserted into document versions, and appended to others.
  std::vector<size_t> versions;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].document >= 0) versions.push_back(i);
  const size_t inserts = static_cast<size_t>(std::max<int64_t>(1, budget * 10 / 100 / kInsertLength));
  const size_t appends = static_cast<size_t>(std::max<int64_t>(1, budget * 5 / 100 / kAppendLength));
  // One draw serves both kinds, so no version gets an insert and an append. When there are too few
  // versions, the appends are the ones dropped.
  std::vector<size_t> picked = Pick(random, versions.size(), inserts + appends);
  for (size_t n = 0; n < picked.size(); ++n) {
    // The reference holds because nothing is added to entries in this loop; the appends further
    // down could move the elements.
    Entry& e = entries[versions[picked[n]]];
    std::string text = ReadWhole(e.path);
    const bool insert = n < inserts;
    const std::string paragraph = Paragraph(random, insert ? kInsertLength : kAppendLength);
    if (insert) {
      // Searches from a random byte to the next line end, so the paragraph starts on a fresh line.
      // In "ab\ncd\n" a start at 1 finds the newline at 2 and inserts at 3.
      size_t at = text.find('\n', random.Below(text.size()));
      at = at == std::string::npos ? text.size() : at + 1;
      text.insert(at, paragraph);
    } else {
      text += paragraph;
    }
    WriteWhole(e.path, text);
    e.size = static_cast<int64_t>(text.size());
    touched.insert(versions[picked[n]]);
    change.newContentBytes += static_cast<int64_t>(paragraph.size());
    change.bytesWritten += e.size;
  }
  change.filesChanged = static_cast<int>(touched.size());

  // New random files.
  const int added = static_cast<int>(std::max<int64_t>(1, budget * 30 / 100 / kAddedFileSize));
  for (int i = 0; i < added; ++i) {
    const std::string path = Format("random/new/added%03d.bin", i);
    WriteRandomFile(path, kAddedFileSize, random);
    entries.push_back({path, kAddedFileSize, true, -1});
    change.newContentBytes += kAddedFileSize;
    change.bytesWritten += kAddedFileSize;
    ++change.filesAdded;
  }

  // A new version of some documents.
  const size_t newVersions = std::max<size_t>(1, documents.size() / 10);
  for (size_t pick : Pick(random, documents.size(), newVersions)) {
    Document& doc = documents[pick];
    const int d = static_cast<int>(pick);
    // Kept for its length: growth plus a flat 240 bytes estimates the new content. From 5000 to
    // 5100 bytes counts 340; a text that shrank counts 240.
    const std::string before = JoinLines(doc.lines);
    EditLines(doc.lines, random, 3);
    const std::string text = JoinLines(doc.lines);
    // Raised before the name is built, so the new file follows the last version instead of
    // replacing it.
    ++doc.versions;
    const std::string path = doc.folder + "/" + Format("doc%03d-v%02d.", d, doc.versions) + doc.extension;
    WriteWhole(path, text);
    entries.push_back({path, static_cast<int64_t>(text.size()), false, d});
    // About three lines of new text.
    change.newContentBytes += std::max<int64_t>(0, static_cast<int64_t>(text.size()) - static_cast<int64_t>(before.size())) + 3 * 80;
    change.bytesWritten += static_cast<int64_t>(text.size());
    ++change.filesAdded;
  }

  // Recounts from the entries, whose sizes were updated above, so the totals include both grown
  // and added files.
  for (const Entry& e : entries) {
    ++change.totalFiles;
    change.totalBytes += e.size;
  }
  return change;
}

void BenchDataSet::WriteWhole(const std::string& path, const std::string& data) {
  const std::string full = root + "/" + path;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  FILE* f = fopen(full.c_str(), "wb");
  if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size()) {
    if (f != nullptr) fclose(f);
    throw std::runtime_error("cannot write " + full);
  }
  // Buffered data may reach the disk only on closing, so a full disk can first show up here.
  if (fclose(f) != 0) throw std::runtime_error("cannot write " + full);
}

void BenchDataSet::WriteRandomFile(const std::string& path, int64_t size, SeededRandom& random) {
  const std::string full = root + "/" + path;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  FILE* f = fopen(full.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + full);
  // Content is made in pieces of at most 1 MiB, so memory use does not follow file size: 2.5 MiB
  // takes three rounds, the last one half full.
  std::vector<char> buffer(1 << 20);
  for (int64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    random.Fill(buffer.data(), n);
    if (fwrite(buffer.data(), 1, n, f) != n) {
      fclose(f);
      throw std::runtime_error("cannot write " + full);
    }
    left -= static_cast<int64_t>(n);
  }
  if (fclose(f) != 0) throw std::runtime_error("cannot write " + full);
}

std::string BenchDataSet::ReadWhole(const std::string& path) {
  const std::string full = root + "/" + path;
  FILE* f = fopen(full.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + full);
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

}  // namespace vaultbench
