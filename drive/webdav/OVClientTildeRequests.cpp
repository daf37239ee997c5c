// The "/~" requests of the local server: the greeting, a disk's operation
// report, the request log, the read-only database report and publishing.
//
// Publishing is two steps: a GET of "/~publish?paths=..." (what the file
// manager's share command opens) only shows the files and a POST form; the
// POST, which carries the request verifier and this server's Origin, shares
// them. A GET changes nothing, whoever makes the browser send it, and no
// header of an answer is built from the request's text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/OrvaneAPI.h"
#include "drive/webdav/ListingPage.h"
#include "drive/webdav/OVClient.h"
#include "drive/webdav/OVServer.h"
#include "drive/webdav/OVServerHost.h"
#include "drive/webdav/WebDbReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"

namespace {

constexpr char kPublishTitle[] = "Public File Sharing";
constexpr char kEncryptionWarning[] =
    "<br />Warning: Sharing files from an online disk with a HIGH security setting will require you to provide your "
    "online disk password to the recipient.  It is recommended that you create a separate online disk with STANDARD "
    "security for sharing files.";

// The paths a "paths" value names: base64 of UTF-8 paths joined by "\n",
// empty parts dropped. False when the value is not such a text.
bool DecodePaths(const std::string& value, std::vector<std::string>* paths) {
  std::string decoded;
  if (!Base64DecodeStrict(value, decoded)) return false;
  if (decoded.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    if (end > start) paths->push_back(decoded.substr(start, end - start));
    start = end + 1;
  }
  return !paths->empty();
}

// The raw value of a query parameter, percent-decoded with '+' kept: the
// share command appends base64 text without escaping it.
std::string RawQueryValue(const char* query, const char* field) {
  const size_t length = std::strlen(field);
  const char* p = query;
  while (p != nullptr && *p != 0) {
    if (std::strncmp(p, field, length) == 0) {
      const char* end = std::strchr(p + length, '&');
      const std::string raw = end != nullptr ? std::string(p + length, static_cast<size_t>(end - p - length))
                                             : std::string(p + length);
      return static_cast<const char*>(URLDecode(raw.c_str(), false));
    }
    p = std::strchr(p, '&');
    if (p != nullptr) ++p;
  }
  return std::string();
}

CStr PublishPage(const std::string& body) {
  CStr page = BuildPageHead(kPublishTitle);
  page += "<h1>Public File Sharing</h1>\n";
  page += body.c_str();
  page += "\n</body></html>\n";
  return page;
}

}  // namespace

bool OVClient::CheckSpecialRequest(bool*) {
  const char* full = GetPath();
  const bool isGet = GetRequestKind() == kDAVRequestGet;
  const bool isPost = GetRequestKind() == kDAVRequestPost;
  if (!isGet && !isPost) return false;
  if (std::strstr(full, "/~publish") != nullptr) return HandlePublishFiles();
  if (!isGet) return false;
  if (std::strstr(full, "/~hello") != nullptr) {
    SendResponse(200, "text/plain", "Hello world!");
    return true;
  }
  if (std::strncmp(diskPath, "/~operations", 12) == 0) {
    OrvaneAPI* disk = RequireDisk();
    CStr report;
    disk->GetOperationReportXML(report);
    SendResponse(200, "text/xml", report);
    return true;
  }
  if (diskPath.Equals("/~logentries")) {
    const CStr entries = GetOVServer()->GetLogEntries(GetQueryInteger("remove=", 0) == 1);
    SendResponse(200, "text/plain", entries);
    return true;
  }
  if (std::strstr(full, "/~dbscript") != nullptr) {
    SendDatabaseReport();
    return true;
  }
  return false;
}

void OVClient::SendDatabaseReport() {
  const CStr file = GetQueryParameter("open=");
  const CStr sql = GetQueryParameter("sql=");
  if (file.IsEmpty() || sql.IsEmpty()) {
    SendTextResponse(412, "Unknown request");
    return;
  }
  struct stat st {};
  if (stat(file, &st) != 0) {
    OV_DEBUG_PRINT(3, "%s not found", static_cast<const char*>(file));
    SendTextResponse(412, CStr::FromFormat("%s not found", static_cast<const char*>(file)));
    return;
  }
  // Only the program's own databases, and only when a host says which.
  OVServerHost* host = GetOVServerHost();
  if (host == nullptr || !S_ISREG(st.st_mode) || !host->IsOwnDatabaseFile(file)) {
    SendTextResponse(412, "Unknown request");
    return;
  }
  try {
    WebDbReport report(file, sql);
    const CStr xml = report.Run();
    SendResponse(200, "text/xml", xml);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Request issue: %s", static_cast<const char*>(e.GetChainText()));
    // A status that carries a body: 204 may not, and a body after it would
    // be read as the next answer.
    SendTextResponse(400, CStr::FromFormat("Request issue: %s", static_cast<const char*>(e.GetErrorDetails())));
  }
}

bool OVClient::HandlePublishFiles() {
  OVServerHost* host = GetOVServerHost();
  if (host == nullptr) OV_THROW(xNotConfigured, "File sharing is not available");
  const std::string disabled = host->CheckPublishingEnabled();
  if (!disabled.empty()) {
    SendPublishError(412, disabled);
    return true;
  }
  const bool isPost = GetRequestKind() == kDAVRequestPost;
  std::string value;
  if (isPost) {
    if (!IsFormFromThisServer()) return true;
    const char* body = GetPreloadedBody();
    if (body == nullptr) {
      SendPublishError(412, "No Files to Publish");
      return true;
    }
    // A form body: '+' there is a space the browser wrote as such.
    const std::string rv = RawQueryValue(body, "rv=");
    if (rv != static_cast<const char*>(GetOVServer()->GetRequestVerifier())) {
      SendTextResponse(403, "Possible CSRF request");
      return true;
    }
    // The browser sent the base64 text's '+' as "%2B".
    value = RawQueryValue(body, "paths=");
  } else {
    value = RawQueryValue(GetQueryString(), "paths=");
  }
  std::vector<std::string> paths;
  if (value.empty() || !DecodePaths(value, &paths)) {
    SendPublishError(412, "No Files to Publish");
    return true;
  }
  if (!isPost) {
    // Shows what would be shared; sharing needs the form's POST.
    std::string list;
    for (const std::string& path : paths) {
      list += "<li><span class=\"fileName\">";
      list += static_cast<const char*>(HTMLEscape(path.c_str()));
      list += "</span></li>\n";
    }
    std::string body = "<h2>Share Files</h2>\n<p>File(s) to be shared:</p>\n<ul>\n" + list +
                       "</ul>\n<form method=\"post\" action=\"/~publish\">"
                       "<input type=\"hidden\" name=\"paths\" value=\"" +
                       static_cast<const char*>(HTMLEscape(value.c_str())) +
                       "\"><input type=\"hidden\" name=\"rv\" value=\"" +
                       static_cast<const char*>(GetOVServer()->GetRequestVerifier()) +
                       "\"><input type=\"submit\" value=\"Share\"></form>\n"
                       "<p>Note: The progress of this upload can be viewed in the Orvane Activity Monitor.</p>";
    SendResponse(200, "text/html; charset=utf-8", PublishPage(body), -1, GetPageSecurityHeaders());
    return true;
  }
  PublishOutcome outcome;
  host->PublishFiles(paths, &outcome);
  // Published files and refused ones are listed apart, each under a heading
  // that says what happened to them: a page of refusals only must not read
  // as a completed upload.
  std::string published;
  std::string refused;
  for (const PublishRow& row : outcome.rows) {
    std::string& rows = row.url.empty() ? refused : published;
    rows += "<tr>\n<td>\n<span class=\"fileName\">";
    rows += static_cast<const char*>(HTMLEscape(row.localPath.c_str()));
    rows += "</span>\n<br />";
    if (!row.url.empty()) {
      const CStr url = HTMLEscape(row.url.c_str());
      rows += "<a class=\"urlLink\" href=\"";
      rows += static_cast<const char*>(url);
      rows += "\">";
      rows += static_cast<const char*>(url);
      rows += "</a>\n";
    } else {
      rows += "<span class=\"error\">";
      rows += static_cast<const char*>(HTMLEscape(row.error.c_str()));
      rows += "</span>\n";
    }
    rows += "</td>\n</tr>\n";
  }
  std::string body;
  if (!published.empty()) {
    body = "<h2>File Upload - Complete</h2>\n<p>Your Public URL(s) is below:</p>\n<table>\n" + published +
           "</table>\n<p>Note: Your link(s) is set to expire on " +
           static_cast<const char*>(HTMLEscape(outcome.expiryDate.c_str())) +
           ".</p>\n<p>For Advanced Options or to Manage your Shares, please visit your <a href=\"" +
           static_cast<const char*>(HTMLEscape(outcome.shareManagementLink.c_str())) +
           "\">Share Management Page</a></p>\n" + (outcome.highSecurity ? kEncryptionWarning : "");
  }
  if (!refused.empty()) {
    body += published.empty() ? "<h2>Nothing Was Shared</h2>\n<p>No file could be shared:</p>\n"
                              : "\n<h2>Not Shared</h2>\n<p>These files could not be shared:</p>\n";
    body += "<table>\n" + refused + "</table>\n";
  }
  SendResponse(200, "text/html; charset=utf-8", PublishPage(body), -1, GetPageSecurityHeaders());
  return true;
}

void OVClient::SendPublishError(int status, const std::string& message) {
  const std::string body =
      "<h2>Error</h2>\n<p>" + std::string(static_cast<const char*>(HTMLEscape(message.c_str()))) + "</p>";
  SendResponse(status, "text/html; charset=utf-8", PublishPage(body), -1, GetPageSecurityHeaders());
}
