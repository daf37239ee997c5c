/*
 * Splits a multipart/form-data body that arrives in pieces of any size and hands its parts to a
 * sink. Feed collects bytes in held, and Process moves through the states as far as those bytes
 * allow: delimiter, end of its line, part head, data, next delimiter. For each complete part the
 * sink sees OnPartBegin, then OnPartData zero or more times, then OnPartEnd. Malformed input or a
 * false from the sink stops the reader for good. ExtractMultipartBoundary checks and supplies the
 * boundary a reader is built with.
 */
#include "drive/webdav/MultipartReader.h"

#include <strings.h>

#include <cstring>

namespace {

bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the closing NUL of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != 0;
}

std::string Trim(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(start, end - start);
}

}  // namespace

// Names match without regard to case and the first match wins; out is left untouched when the
// result is false. In form-data; name="a;b"; filename=x the name is a;b, because a quoted value is
// read to its closing quote before the next ';' is looked for.
bool GetHeaderParameter(const std::string& value, const char* name, std::string* out) {
  const size_t nameLength = std::strlen(name);
  size_t pos = value.find(';');
  while (pos != std::string::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const size_t equals = value.find('=', pos);
    const size_t semicolon = value.find(';', pos);
    if (equals == std::string::npos) return false;
    // A piece without '=' is skipped; otherwise its text would be taken as part of the next
    // parameter's name.
    if (semicolon != std::string::npos && semicolon < equals) {
      pos = semicolon;
      continue;
    }
    const std::string key = Trim(value.substr(pos, equals - pos));
    size_t cursor = equals + 1;
    while (cursor < value.size() && (value[cursor] == ' ' || value[cursor] == '\t')) ++cursor;
    std::string text;
    if (cursor < value.size() && value[cursor] == '"') {
      ++cursor;
      while (cursor < value.size() && value[cursor] != '"') {
        // A backslash makes the next character literal, so \" does not end the value.
        if (value[cursor] == '\\' && cursor + 1 < value.size()) ++cursor;
        text += value[cursor++];
      }
      if (cursor >= value.size()) return false;  // no closing quote
      ++cursor;
    } else {
      while (cursor < value.size() && value[cursor] != ';') text += value[cursor++];
      text = Trim(text);
    }
    if (key.size() == nameLength && strncasecmp(key.c_str(), name, nameLength) == 0) {
      *out = text;
      return true;
    }
    pos = value.find(';', cursor);
  }
  return false;
}

bool ExtractMultipartBoundary(const char* contentType, std::string* boundary) {
  if (contentType == nullptr) return false;
  const std::string value = contentType;
  static const char kType[] = "multipart/form-data";
  if (strncasecmp(value.c_str(), kType, sizeof(kType) - 1) != 0) return false;
  // The type must end here, or "multipart/form-database" would pass as well.
  const char next = value.size() > sizeof(kType) - 1 ? value[sizeof(kType) - 1] : 0;
  if (next != 0 && next != ';' && next != ' ' && next != '\t') return false;
  std::string found;
  if (!GetHeaderParameter(value, "boundary", &found)) return false;
  // The limit of 70 also bounds the delimiter to 74 bytes, and with it what the reader holds back
  // while searching.
  if (found.empty() || found.size() > 70 || found.back() == ' ') return false;
  for (char c : found) {
    if (!IsBoundaryChar(c)) return false;
  }
  *boundary = found;
  return true;
}

// The line break is part of the delimiter, so the one before a boundary is not handed out as file
// data. The sink is called from within Feed and must live as long as the reader is fed.
MultipartReader::MultipartReader(const std::string& boundary, MultipartSink* sink)
    : delimiter("\r\n--" + boundary), sink(sink), state(kPreamble) {
  // The first delimiter may open the body without a line break before it:
  // reading as if one came first finds it like every later one.
  held = "\r\n";
}

bool MultipartReader::Fail() {
  state = kFailed;
  held.clear();
  return false;
}

bool MultipartReader::Feed(const char* data, size_t length) {
  if (state == kFailed) return false;
  // Whatever follows the closing delimiter is ignored. True means only "no error so far", not that
  // the body is complete.
  if (state == kDone) return true;
  held.append(data, length);
  return Process();
}

// A state that lacks bytes returns true and leaves held ready for the next Feed to continue.
bool MultipartReader::Process() {
  while (true) {
    switch (state) {
      case kPreamble: {
        const size_t at = held.find(delimiter);
        if (at == std::string::npos) {
          // Keep what could still be the start of a delimiter.
          if (held.size() >= delimiter.size()) held.erase(0, held.size() - (delimiter.size() - 1));
          return true;
        }
        held.erase(0, at + delimiter.size());
        state = kAfterDelimiter;
        break;
      }
      case kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (held.size() < 2) return true;
        if (held[0] == '-' && held[1] == '-') {
          state = kDone;
          held.clear();
          return true;
        }
        // Transport padding (blanks) may stand before the line break.
        size_t pos = 0;
        while (pos < held.size() && (held[pos] == ' ' || held[pos] == '\t')) ++pos;
        // Checked before waiting for more, so that endless blanks cannot pile up in held.
        if (pos > 80) return Fail();
        if (held.size() < pos + 2) return true;
        if (held[pos] != '\r' || held[pos + 1] != '\n') return Fail();
        held.erase(0, pos + 2);
        state = kHead;
        break;
      }
      case kHead: {
        // An empty head is allowed: the blank line comes at once.
        size_t end = std::string::npos;
        size_t skip = 0;
        if (held.size() >= 2 && held[0] == '\r' && held[1] == '\n') {
          end = 0;
          skip = 2;
        } else {
          end = held.find("\r\n\r\n");
          skip = 4;
        }
        if (end == std::string::npos) {
          // Limits what is collected while the blank line is still to come; the same test below
          // catches a long head that arrived in one piece.
          if (held.size() > kMaxHeadLength) return Fail();
          return true;
        }
        if (end > kMaxHeadLength) return Fail();
        const std::string head = held.substr(0, end);
        held.erase(0, end + skip);
        if (!ParseHead(head)) return Fail();
        state = kData;
        break;
      }
      case kData: {
        const size_t at = held.find(delimiter);
        if (at == std::string::npos) {
          // The last bytes may be the start of a delimiter cut by the end of this piece. With a
          // 5-byte delimiter and 10 bytes held, 6 go to the sink and 4 wait.
          const size_t keep = delimiter.size() - 1;
          if (held.size() > keep) {
            const size_t give = held.size() - keep;
            if (!sink->OnPartData(held.data(), give)) return Fail();
            held.erase(0, give);
          }
          return true;
        }
        // An empty part gets no OnPartData call, but still its OnPartEnd.
        if (at > 0 && !sink->OnPartData(held.data(), at)) return Fail();
        held.erase(0, at + delimiter.size());
        if (!sink->OnPartEnd()) return Fail();
        state = kAfterDelimiter;
        break;
      }
      case kDone:
        held.clear();
        return true;
      case kFailed:
        return false;
    }
  }
}

// Reads the head line by line and reports the part to the sink, so a false may also be the sink's
// own refusal.
bool MultipartReader::ParseHead(const std::string& head) {
  MultipartPartInfo info;
  size_t start = 0;
  bool sawDisposition = false;
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    // The last line has no line break; start then lands past the end of head and the loop stops.
    start = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Content-Disposition") != 0) continue;
    if (sawDisposition) return false;
    sawDisposition = true;
    if (strncasecmp(value.c_str(), "form-data", 9) != 0) return false;
    GetHeaderParameter(value, "name", &info.name);
    // hasFileName keeps filename="", which browsers send when no file was chosen, apart from a
    // field with no filename at all.
    info.hasFileName = GetHeaderParameter(value, "filename", &info.fileName);
  }
  // A part must have a Content-Disposition, so an empty head ends here too.
  if (!sawDisposition) return false;
  return sink->OnPartBegin(info);
}
