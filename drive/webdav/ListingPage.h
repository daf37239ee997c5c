// The pages the local server shows a browser: the listing of a directory
// ("Web Access", or compact XML for programs with format=xml) and the small
// template engine the pages are made with: one repeated section between two
// marker comments and variables written "%%%name%%%".
//
// Pages come from templates built into the program only, and go out with a
// Content-Security-Policy that lets them run nothing but their own style
// sheet and script: a name shown in a listing can never become markup or
// code. Changes are made by POST forms that carry the request verifier; the
// page's script only asks before a delete.
//
// Thread rule: any thread; the built-in texts are constant. Nothing here
// throws except std::bad_alloc.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/strings/CStr.h"

class DirectoryEntry;
class DirectoryList;

// The variables of one repeated row, in order; setting a name that is
// present replaces its value; lookup is exact and case-sensitive.
class TemplateVariables {
 public:
  void Set(const char* name, const char* value);
  // Null when the name is not defined.
  const char* Find(const char* name, size_t nameLength) const;

 private:
  std::vector<std::pair<std::string, std::string>> values;
};

// One page with one repeated section being rendered.
struct TemplateSection {
  CStr templateText;
  CStr output;
  int sectionStart = 0;  // just after the begin marker
  int sectionEnd = 0;    // the end marker's index

  // The output receives the template up to and including the begin marker.
  // Without both markers (the end after the begin) the section is empty
  // and Finish copies the rest.
  void Begin(const char* text, const char* beginMarker, const char* endMarker, int reserve);
  // Appends one copy of the section with the variables replaced: an
  // undefined variable is left out, an unbalanced "%%%" ends the expansion
  // with the rest copied as it is.
  void Expand(const TemplateVariables& variables);
  // The output receives the template from the end marker to its end.
  void Finish();
};

// Every occurrence of "%%%name%%%" in text replaced by value.
void ReplaceTemplateVariable(CStr& text, const char* name, const char* value);

// &, <, >, " and ' as character references.
CStr HTMLEscape(const char* text);

// A name as a link: letters, digits and - _ . ! ~ * ( ) stay, every other
// byte (the apostrophe and '/' among them) becomes '%' and two lower-case
// hexadecimal digits.
CStr EncodeListingLink(const char* name);

// Directories first, then byte-wise (unsigned) by path.
int CompareListingEntries(DirectoryEntry* a, DirectoryEntry* b);

// The page of listing (sorted in place). writable shows the upload and
// create-directory forms; verifier is the server's request verifier.
CStr RenderDirectoryListing(DirectoryList& listing, const char* verifier, bool writable);

// The XML listing, entries in the order given, the version archive
// included.
CStr WriteXMLDirectoryListing(DirectoryList& listing);

// The header lines every page of the server carries (each ending in CR LF):
// the Content-Security-Policy that allows the built-in style sheet and
// script only, and no content sniffing or framing.
const char* GetPageSecurityHeaders();

// The start of every page of the server up to its open body: the title
// (HTML-escaped here), the built-in style sheet and script.
CStr BuildPageHead(const char* title);

// The built-in listing template (tests check it against the policy).
const char* GetListingTemplate();
