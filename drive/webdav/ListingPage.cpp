/*
 * Turns a DirectoryList into a browser page or compact XML, and supplies the head and security
 * headers that go with the pages. RenderDirectoryListing works in two passes over the built-in
 * template: TemplateSection copies the text before the row section, expands that section once per
 * listed entry and copies the rest, then ReplaceTemplateVariable fills the page-wide variables in
 * the finished output. The style sheet and script constants feed both the pages and the hashes in
 * the policy, so the two always agree. The template and the headers are built once and shared by
 * all callers.
 */
#include "drive/webdav/ListingPage.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"

namespace {

// Both markers are HTML comments because they stay in the finished page: Begin copies the first
// and Finish the second, and a browser shows neither.
constexpr char kBeginMarker[] = "<!-- ov:directorylisting -->";
constexpr char kEndMarker[] = "<!-- ov:enddirectorylisting -->";
constexpr char kDelimiter[] = "%%%";
// Must equal the length of kDelimiter; Expand steps over delimiters by this number.
constexpr int kDelimiterLength = 3;
// A listing row is about this long once expanded.
constexpr int kBytesPerEntry = 600;

// The style sheet and the script of the pages. The policy allows exactly
// these two texts (by their SHA-256), so they must stay byte for byte as
// the pages carry them.
constexpr char kStyle[] =
    "body{font-family:\"Century Gothic\",Verdana,Arial,Helvetica,sans-serif;background:#fff}"
    "table.dectable{border-collapse:collapse}"
    "table.dectable td{background:#ECEFEB;border:1px solid #799991;padding:5px}"
    "table.dectable th{background:#CED6CD;border:1px solid #799991;padding:5px}"
    "input{border:1px solid #799991}"
    "form.del{margin:0}"
    ".hidden{visibility:hidden}.visible{visibility:visible}";
// One listener on the document serves every delete form, told apart by its class "del". An
// onsubmit attribute on each form would not run, as a hash in the policy covers script elements
// and not inline handlers.
constexpr char kScript[] =
    "document.addEventListener('submit',function(e){"
    "if(e.target.className==='del'&&!confirm('Are you sure you want to delete?'))e.preventDefault();});";

// The style and script go in with nothing added between them and their tags: one extra line break
// inside an element would change its hash and the browser would drop it.
std::string BuildTemplate() {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%%%product%%% Web Access</title>\n"
      "<style>";
  page += kStyle;
  page += "</style>\n<script>";
  page += kScript;
  page +=
      "</script>\n</head><body>\n<h1>%%%product%%% Web Access</h1>\n"
      "<p><a href=\"..\">Parent Directory</a></p>\n"
      "<table class=\"dectable\">\n<tr><th>Name</th><th>Size</th><th>Modified Time</th><th>Delete</th></tr>\n";
  page += kBeginMarker;
  page +=
      "\n<tr><td><a href=\"%%%link%%%\">%%%name%%%</a></td><td>%%%size%%%</td><td>%%%mtime%%%</td>"
      "<td><form class=\"del\" method=\"post\" action=\"%%%link%%%\">"
      "<input type=\"hidden\" name=\"delete\" value=\"1\"><input type=\"hidden\" name=\"rv\" value=\"%%%rv%%%\">"
      "<input type=\"submit\" value=\"Delete\"></form></td></tr>\n";
  page += kEndMarker;
  page +=
      "\n</table>\n<div class=\"%%%uploadvisible%%%\">\n"
      "<form method=\"post\" enctype=\"multipart/form-data\" action=\"?rv=%%%rv%%%\">"
      "<p>Upload a new file: <input type=\"file\" name=\"filename\"> <input type=\"submit\" value=\"Upload\"></p></form>\n"
      "<form method=\"post\" action=\"\">"
      "<p>Create a new directory: <input type=\"text\" name=\"dir\">"
      "<input type=\"hidden\" name=\"createdir\" value=\"1\"><input type=\"hidden\" name=\"rv\" value=\"%%%rv%%%\">"
      " <input type=\"submit\" value=\"Create Directory\"></p></form>\n"
      "</div>\n</body></html>\n";
  return page;
}

// Gives a policy source such as 'sha256-...' with its single quotes, which the syntax requires.
// The hash covers the text without its closing NUL, as the browser sees it; 32 digest bytes become
// 44 Base64 characters, the last a '='.
std::string HashSource(const char* text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
  return std::string("'sha256-") +
         static_cast<const char*>(Base64EncodeToCStr(digest, sizeof(digest), '=', '+', '/')) + "'";
}

// form-action, base-uri and frame-ancestors do not fall back to default-src, so each has to be
// named here to be restricted.
std::string BuildSecurityHeaders() {
  return "Content-Security-Policy: default-src 'none'; style-src " + HashSource(kStyle) + "; script-src " +
         HashSource(kScript) +
         "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'\r\n"
         // X-Content-Type-Options comes with every answer of the server.
         "X-Frame-Options: DENY\r\n"
         // "no-referrer" would make the browser send "Origin: null" with the
         // page's own forms, which the server must refuse.
         "Referrer-Policy: same-origin\r\n";
}

// Returns a pointer into path, good only as long as path is: "docs/a.txt" gives "a.txt", and a
// path without '/' is returned whole.
const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// ---- Template engine -------------------------------------------------------------------

void TemplateVariables::Set(const char* name, const char* value) {
  // Replacing in place lets one object serve all rows: a value set once before the loop stays
  // until it is set again.
  for (auto& pair : values) {
    if (pair.first == name) {
      pair.second = value != nullptr ? value : "";
      return;
    }
  }
  values.emplace_back(name, value != nullptr ? value : "");
}

const char* TemplateVariables::Find(const char* name, size_t nameLength) const {
  for (const auto& pair : values) {
    // name points into the template and is not NUL-terminated there, so the length is compared
    // first and then just that many bytes.
    if (pair.first.size() == nameLength && std::memcmp(pair.first.data(), name, nameLength) == 0)
      return pair.second.c_str();
  }
  return nullptr;
}

void TemplateSection::Begin(const char* text, const char* beginMarker, const char* endMarker, int reserve) {
  templateText = text;
  output = CStr();
  output.Reserve(reserve);
  const char* whole = templateText;
  const char* begin = std::strstr(whole, beginMarker);
  const char* end = begin != nullptr ? std::strstr(begin + std::strlen(beginMarker), endMarker) : nullptr;
  if (begin == nullptr || end == nullptr) {
    // Two zeros mean "no section". A section that was found starts after its marker and so never
    // at 0, which lets Finish tell the cases apart, while Expand finds nothing to copy.
    sectionStart = sectionEnd = 0;
    return;
  }
  sectionStart = static_cast<int>(begin - whole) + static_cast<int>(std::strlen(beginMarker));
  sectionEnd = static_cast<int>(end - whole);
  output.AppendBytes(whole, sectionStart);
}

void TemplateSection::Expand(const TemplateVariables& variables) {
  const char* whole = templateText;
  int pos = sectionStart;
  // pos is the first template byte not yet copied. Each round copies the plain text up to a
  // variable, then its value, and moves pos past the closing delimiter; values go straight to
  // output and are not scanned in this pass.
  while (pos < sectionEnd) {
    const char* open = std::strstr(whole + pos, kDelimiter);
    // strstr runs on to the end of the whole template, so a hit at or past sectionEnd belongs to
    // the page after the rows and must not be used.
    if (open == nullptr || open - whole >= sectionEnd) break;
    const char* close = std::strstr(open + kDelimiterLength, kDelimiter);
    if (close == nullptr || close - whole >= sectionEnd) {
      OV_DEBUG_PRINT(4, "Unbalanced template variable starting at %d.", static_cast<int>(open - whole));
      break;
    }
    output.AppendBytes(whole + pos, static_cast<int>(open - (whole + pos)));
    const char* name = open + kDelimiterLength;
    const size_t nameLength = static_cast<size_t>(close - name);
    if (const char* value = variables.Find(name, nameLength)) {
      output += value;
    } else {
      OV_DEBUG_PRINT(4, "Template variable %s undefined.", std::string(name, nameLength).c_str());
    }
    pos = static_cast<int>(close - whole) + kDelimiterLength;
  }
  if (pos < sectionEnd) output.AppendBytes(whole + pos, sectionEnd - pos);
}

void TemplateSection::Finish() {
  const char* whole = templateText;
  const int from = sectionEnd > 0 ? sectionEnd : 0;
  // Begin copied nothing in this case, so the whole template goes out here.
  if (sectionEnd == 0 && sectionStart == 0) {
    output += whole;
    return;
  }
  output += whole + from;
}

// Works on finished text, unlike Expand, and leaves variables of other names alone. A null value
// removes the variable.
void ReplaceTemplateVariable(CStr& text, const char* name, const char* value) {
  const std::string pattern = std::string(kDelimiter) + name + kDelimiter;
  std::string result;
  const char* cursor = text;
  const char* found = nullptr;
  bool changed = false;
  while ((found = std::strstr(cursor, pattern.c_str())) != nullptr) {
    result.append(cursor, static_cast<size_t>(found - cursor));
    result += value != nullptr ? value : "";
    // The search goes on behind the variable in the old text, so a value that contains its own
    // pattern cannot make the loop endless.
    cursor = found + pattern.size();
    changed = true;
  }
  if (!changed) return;
  result += cursor;
  text = CStr(result.c_str());
}

// Works byte by byte on the input only, so the '&' of a reference just written is not escaped
// again: "a<b" becomes "a&lt;b". Null gives an empty text.
CStr HTMLEscape(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return CStr(out.c_str());
}

CStr EncodeListingLink(const char* name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index outside kHex. A UTF-8 "é"
  // (C3 A9) becomes "%c3%a9".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name != nullptr ? name : ""); *p != 0; ++p) {
    const unsigned char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-_.!~*()", c) != nullptr;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return CStr(out.c_str());
}

int CompareListingEntries(DirectoryEntry* a, DirectoryEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? -1 : 1;
  const int order = std::strcmp(a->path, b->path);  // strcmp compares as unsigned char
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Leaves body and html open for the caller to close. It uses the same style and script constants
// as the listing, so the one policy fits these pages too.
CStr BuildPageHead(const char* title) {
  std::string head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  head += static_cast<const char*>(HTMLEscape(title));
  head += "</title>\n<style>";
  head += kStyle;
  head += "</style>\n<script>";
  head += kScript;
  head += "</script>\n</head><body>\n";
  return CStr(head.c_str());
}

// A local static is initialised once even when threads race for the first call, and the string is
// not changed later, so the pointer can be shared.
const char* GetListingTemplate() {
  static const std::string page = BuildTemplate();
  return page.c_str();
}

const char* GetPageSecurityHeaders() {
  static const std::string headers = BuildSecurityHeaders();
  return headers.c_str();
}

CStr RenderDirectoryListing(DirectoryList& listing, const char* verifier, bool writable) {
  listing.BubbleSort(&CompareListingEntries);
  TemplateSection section;
  // One share more than there are entries leaves room for the page around the rows: 10 entries
  // reserve 600 * 11 = 6600 bytes.
  section.Begin(GetListingTemplate(), kBeginMarker, kEndMarker, kBytesPerEntry * (listing.GetCount() + 1));
  // Expand drops variables it does not know, so "rv" must be defined here: the page-wide
  // replacement below would find none left in the rows.
  TemplateVariables row;
  // The verifier goes into every row's delete form.
  row.Set("rv", verifier);
  for (DirectoryEntry* entry = listing.GetFirst(); entry != nullptr; entry = listing.GetNext(entry)) {
    // The version archive is kept off the browser page; the XML listing does include it.
    if (std::strcmp(entry->path, kVersionArchiveRoot) == 0) continue;
    const char* name = LastComponent(entry->path);
    // The slash of a directory is added after encoding, or it would become "%2f". The link needs
    // no HTML escaping, since none of the characters that encoding leaves is special in an
    // attribute.
    CStr link = EncodeListingLink(name);
    if (entry->isDirectory) link += "/";
    row.Set("link", link);
    row.Set("name", HTMLEscape(name));
    // Set copies the text, so the temporary made by FromFormat may end with this statement.
    row.Set("size", entry->isDirectory ? "" : static_cast<const char*>(CStr::FromFormat("%I64d", entry->fileSize)));
    // WriteXMLDirectoryListing picks the time the same way; change both together or the two
    // listings will disagree about a date.
    const int64 time = entry->isDirectory ? entry->modifiedTime : entry->GetModifiedTimeAttr(entry->modifiedTime);
    char date[kRFC1123DateSize];
    row.Set("mtime", FormatRFC1123Date(time, date));
    section.Expand(row);
  }
  section.Finish();
  CStr page = section.output;
  // These variables stand outside the repeated section, where Expand does not look, so they are
  // filled in after Finish has added the end of the page. writable only chooses a CSS class; the
  // forms are in the markup either way.
  ReplaceTemplateVariable(page, "uploadvisible", writable ? "visible" : "hidden");
  ReplaceTemplateVariable(page, "product", "Orvane");
  ReplaceTemplateVariable(page, "rv", verifier);
  return page;
}

CStr WriteXMLDirectoryListing(DirectoryList& listing) {
  CStr out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><directory>";
  for (DirectoryEntry* entry = listing.GetFirst(); entry != nullptr; entry = listing.GetNext(entry)) {
    const int64 time = entry->isDirectory ? entry->modifiedTime : entry->GetModifiedTimeAttr(entry->modifiedTime);
    char date[kRFC1123DateSize];
    out += CStr::FromFormat("<directoryentry isdir=\"%d\" size=\"%I64d\" mtime=\"%s\">", entry->isDirectory ? 1 : 0,
                            entry->fileSize, FormatRFC1123Date(time, date));
    // The name is encoded as XML text, so a '<' or '&' in it cannot break the document. A
    // directory "docs/a" is written as "a/" with isdir="1".
    out += XMLEncode(LastComponent(entry->path));
    if (entry->isDirectory) out += "/";
    out += "</directoryentry>";
  }
  out += "</directory>";
  return out;
}
