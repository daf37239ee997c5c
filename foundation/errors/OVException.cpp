/*
 * Builds, copies, classifies and prints exception objects, and shortens compiler function
 * signatures for their locations. Constructors that take raw values fill in the message first and
 * end in Init, which stamps the time, clones the nested exception and, from debug level 5, logs a
 * report. An exception owns two lists: the extra frames behind its embedded first frame, and the
 * chain of nested exceptions. Copying duplicates both lists and FreeOwned releases both. The
 * classification and text methods walk the nested chain from the outermost exception inwards and
 * change nothing.
 */
#include "foundation/errors/OVException.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/xml/TXMLDocument.h"
#include "foundation/files/TamberPath.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/SystemTime.h"

namespace {

// The banner names the build: the product version and the platform it runs on.
constexpr const char kBannerFormat[] = "%s Details (Orvane 3.16 Linux64)\n------------------------\n";

// Holds the last serial handed out; zero means none yet.
std::atomic<int> g_exceptionSerial{0};

struct CodeName {
  int code;
  const char* name;
};

// OVErrorCodeName searches this by halving, so a new entry must go in at its numeric place or
// lookups near it can miss. The numbers have gaps: 5, for instance, has no entry and yields an
// empty name.
constexpr CodeName kCodeNames[] = {
    {1, "xFailed"}, {2, "xDNSLookupFailed"}, {3, "xCreateSocketFailed"}, {4, "xConnectFailed"},
    {6, "xSendDisconnected"}, {7, "xInsufficientData"}, {9, "xHTTPBadResult"},
    {10, "xXMLParseFailed"}, {11, "xBadXML"}, {12, "xDuplicateDirectoryEntry"},
    {13, "xInvalidFilename"}, {14, "xInvalidDirectory"}, {15, "xFileOpenFailed"},
    {16, "xFileWriteFailed"}, {18, "xFileExists"}, {19, "xFileNotFound"},
    {20, "xFileRenameFailed"}, {23, "xClientDisconnected"}, {24, "xInfinityDepthRequested"},
    {25, "xMissingDestination"}, {26, "xInvalidDesintation"}, {29, "xInvalidSettingsData"},
    {30, "xCorruptedSettingsData"}, {31, "xSettingsDataPermissions"},
    {32, "xCreateDirectoryFailed"}, {33, "xAlreadyConfigured"}, {37, "xOperationAborted"},
    {38, "xInvalidEncryptionHeader"}, {39, "xUnknownEncryptionKey"},
    {40, "xSettingsDecryptionFailed"}, {41, "xSettingsEncryptionFailed"},
    {43, "xRecvDisconnected"}, {44, "xSendCutoff"}, {45, "xBindSocketFailed"},
    {46, "xListenSocketFailed"}, {47, "xInvalidHTTPRequest"}, {48, "xCopyWriteFailed"},
    {49, "xFileTooLarge"}, {50, "xParseHeaderFailed"}, {52, "xDriveUnmapFailed"},
    {53, "xDriveMapFailed"}, {55, "xSocketTimeout"}, {56, "xSSLConnectFailed"},
    {59, "xHTTPRequestFailed"}, {60, "xRemoteFileCopyFailed"}, {61, "xAccountLoginFailed"},
    {66, "xMissingContentVerification"}, {67, "xContentVerificationFailed"},
    {68, "xVolumeSnapshotFailed"}, {69, "xMissingDirCreated"}, {70, "xResourceForkFixed"},
    {71, "xConsistencyCheck"}, {74, "xNotConfigured"}, {75, "xSettingsPasswordInvalid"},
    {76, "xFileReadFailed"}, {77, "xMissingResumeOffset"}, {78, "xInflateError"},
    {79, "xDeflateError"}, {81, "xMissingDirectory"}, {83, "xDatabaseFailure"},
    {84, "xParentDirectoryNotFound"}, {85, "xMissingMarker"}, {86, "xInvalidPath"},
    {87, "xNotSupported"}, {88, "xRandomKeyGenerationFailed"}, {89, "xAssertFailed"},
    {90, "xBucketNotFound"}, {91, "xIncorrectBucketPassword"}, {92, "xResumeDataMismatch"},
    {93, "xCreateCacheDirectoryFailed"}, {95, "xUpgradeErrorsOccurred"},
    {96, "xInvalidOnlineCheckResult"}, {97, "xAccessDenied"},
    {99, "xNetworkShareAccessDenied"}, {100, "xOpenNetworkShareFailed"},
    {101, "xInvalidHTTPRange"}, {102, "xRequestSignDenied"}, {103, "xDatabaseCorrupt"},
    {104, "xDuplicateBucketInConfig"}, {105, "xKeyNotFound"}, {107, "xServiceNotInstalled"},
    {108, "xServiceNotRunning"}, {109, "xServiceTransport"}, {110, "xBadObjectHandle"},
    {111, "xXMLCreationError"}, {112, "xMethodCallBeforeHello"}, {113, "xMethodNotFound"},
    {114, "xNotImplemented"}, {115, "xValueTypeMismatch"}, {117, "xInvalidBucketID"},
    {119, "xUnknownColumn"}, {120, "xHelloMismatch"}, {121, "xInvalidMarker"},
    {122, "xMountFailed"}, {124, "xUpdateFailed"}, {125, "xInvalidUTF8"},
    {126, "xEncryptedFilesNotSupported"}, {127, "xDatabaseCantOpen"},
    {128, "xInvalidBucketName"}, {129, "xManagerNotAvailable"}, {131, "xInvalidVolumeLabel"},
    {132, "xFileChangeNotifyError"}, {133, "xMissingBackupVault"}, {134, "xGatewayTransport"},
    {135, "xBackupVaultMismatch"}, {136, "xInvalidXmlRpcClient"}, {137, "xSignError"},
    {138, "xBackupDatabaseUnavailable"}, {142, "xNoBackupVaultConfigured"},
    {143, "xCreateHardlinkFailed"}, {144, "xOverwriteFailed"}, {145, "xFileDeleteFailed"},
    {146, "xMissingRestoreFile"}, {147, "xUpdateCheckInfo"}, {148, "xSoftwareUpdateAvailable"},
    {149, "xStartUpdateFailed"}, {151, "xDatabaseSchemaInvalid"},
    {152, "xBackupDatabaseIntegrityCheck"}, {153, "xLetterCaseConflict"},
    {154, "xAccountBillingProblem"}, {156, "xInvalidFileData"}, {158, "xInvalidWebRequest"},
    {159, "xMissingLoginInformation"}, {160, "xExcessRestoreData"}, {161, "xInvalidBlockData"},
    {162, "xDriveNotFound"}, {163, "xFileDecompressFailed"}, {165, "xLowDiskSpace"},
    {167, "xBackupVacuumFailed"}, {168, "xBackupAnalyzeFailed"},
    {171, "xBackupVaultUploadFailed"}, {172, "xBackupVaultValidationFailed"},
    {174, "xConfigBackupFailed"},
};

// Judges a single code; IsRetryable applies it to the nested exceptions as well.
bool InRetryableSet(int code) {
  switch (code) {
    case xDNSLookupFailed:
    case xConnectFailed:
    case xSendDisconnected:
    case xRecvDisconnected:
    case xSocketTimeout:
    case xSSLConnectFailed:
    case xHTTPRequestFailed:
      return true;
    default:
      return false;
  }
}

bool InFatalSet(int code) {
  return code == xOperationAborted || code == xUnknownEncryptionKey || code == xFileTooLarge;
}

// Reads the storage server's error fields from an HTTP answer body: the
// texts of Error\Code, Error\Message and Error\ServerTime, or, when none of
// them is there, the title of an HTML page (html\title) as message with the
// status as code. Namespace processing keeps a namespaced page from matching.
void ReadServerErrorFields(const char* body, int status, CStr& serverCode, CStr& serverMessage,
                           CStr& serverTime) {
  TXMLDocument document;
  // When parsing does not return 1, the three outputs stay as the caller passed them, so the HTTP
  // constructor still produces a message, with the status but no server code.
  if (document.Parse(body, true) != 1) return;
  // Writes out only for an element with non-empty text, so an empty Error\Code counts as absent
  // and can still lead to the HTML fallback below.
  auto textAt = [&document](const char* path, CStr& out) {
    TXMLElement* element = document.FindElementByPath(path);
    if (element && *element->GetText()) out = element->GetText();
  };
  textAt("Error\\Code", serverCode);
  textAt("Error\\Message", serverMessage);
  textAt("Error\\ServerTime", serverTime);
  // One field from the storage server is enough to skip the page title. Otherwise an html\title of
  // "Service Unavailable" with status 503 gives that text as the message and "503" as the code.
  if (serverCode.IsEmpty() && serverMessage.IsEmpty() && serverTime.IsEmpty()) {
    TXMLElement* title = document.FindElementByPath("html\\title");
    if (title && *title->GetText()) {
      serverMessage = title->GetText();
      serverCode.Format("%d", status);
    }
  }
}

// The file is printed without its folders. Both separators count, so a path
// written on either platform prints the same way.
void AppendFrameLine(CStr& out, const char* prefix, const OVStackFrame& frame) {
  out.AppendFormat("%s%s:%d %s\n", prefix, GetFileNameFromPath(frame.file), frame.line,
                   static_cast<const char*>(frame.function));
}

}  // namespace

// Returns a pointer to a string literal, which the caller must not free, or an empty string for a
// code without an entry.
const char* OVErrorCodeName(int code) {
  // The table is sorted by code.
  int low = 0;
  // Both bounds are inclusive and signed: a code below the first entry, such as 0, drives high
  // down to -1, which ends the loop.
  int high = static_cast<int>(sizeof(kCodeNames) / sizeof(kCodeNames[0])) - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    if (kCodeNames[mid].code == code) return kCodeNames[mid].name;
    if (kCodeNames[mid].code < code)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return "";
}

// ---- Construction -----------------------------------------------------------

OVException::OVException()
    : code(xFailed), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0) {
  Init(xFailed, nullptr, 0, nullptr, nullptr, nullptr, 0, false);
}

OVException::OVException(int code)
    : code(code), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0) {
  Init(code, nullptr, 0, nullptr, nullptr, nullptr, 0, false);
}

OVException::OVException(int code, const char* file, int line, const char* function, const char* codeString)
    : code(code), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0) {
  Init(code, file, line, function, codeString, nullptr, 0, false);
}

OVException::OVException(int code, const char* file, int line, const char* function, const char* codeString,
                         const OVException* inner, const char* message)
    : code(code), nestedException(nullptr), errorDetails(message), exceptionActivityID(0), exceptionTime(0),
      resultCode(0) {
  // The message is already in errorDetails through the initializer list. Init leaves that field
  // alone, so its level-5 report can show the text.
  Init(code, file, line, function, codeString, inner, 0, false);
}

OVException::OVException(int code, const char* file, int line, const char* function, const char* codeString,
                         const char* format, ...)
    : code(code), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0) {
  // A null format leaves the message empty. Formatting comes before Init because Init may print
  // the finished exception.
  if (format) {
    va_list args;
    va_start(args, format);
    errorDetails.AppendFormatV(format, args);
    va_end(args);
  }
  Init(code, file, line, function, codeString, nullptr, 0, false);
}

OVException::OVException(int code, const char* file, int line, const char* function, const char* codeString,
                         const char* message, int status, const char* headers, const char* body)
    : code(code), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0),
      headers(headers), body(body) {
  // Must run before the message is put together, since serverCode becomes part of it. For "Request
  // failed", status 403 and an Error\Code of AccessDenied, errorDetails ends up as "Request failed
  // (403) Error Code: AccessDenied".
  ReadServerErrorFields(body, status, serverCode, serverMessage, serverTime);
  errorDetails = message;
  errorDetails.AppendFormat(" (%d)", status);
  if (serverCode.NotEmpty()) errorDetails.AppendFormat(" Error Code: %s", static_cast<const char*>(serverCode));
  Init(code, file, line, function, codeString, nullptr, status, false);
}

OVException::OVException(const OVException& other)
    : code(other.code), nestedException(nullptr), exceptionActivityID(0), exceptionTime(0), resultCode(0) {
  CopyFrom(other);
}

OVException& OVException::operator=(const OVException& other) {
  if (this != &other) {
    // Copy first: other may be part of this exception's own chain.
    OVException copy(other);
    // CopyFrom goes through Init, which overwrites frame.next and nestedException without freeing
    // them, so the old lists have to be released first.
    FreeOwned();
    CopyFrom(copy);
  }
  return *this;
}

OVException::~OVException() { FreeOwned(); }

// Expects an object that owns no frames or nested exception yet, because both pointers are simply
// overwritten. It does not touch errorDetails, headers, body or the server fields; callers set
// those themselves.
void OVException::Init(int newCode, const char* file, int line, const char* function, const char* newCodeString,
                       const OVException* inner, int status, bool copy) {
  exceptionActivityID = 0;
  code = newCode;
  frame.file = file;
  frame.line = line;
  frame.function = function;
  frame.next = nullptr;
  codeString = newCodeString;
  exceptionTime = static_cast<int64>(std::time(nullptr));
  // Clone runs the copy constructor, which comes back here through CopyFrom, so the whole nested
  // chain is duplicated level by level. The caller keeps ownership of inner.
  nestedException = inner ? inner->Clone() : nullptr;
  resultCode = status;
  // Copies stay silent, otherwise each rethrow and each cloned inner exception would log the same
  // failure again.
  if (!copy && g_debugLevel >= 5) {
    // Held while the report is built and printed. DebugPrint creates another TDebugLogLock
    // meanwhile, so the lock has to allow nested use by one thread.
    TDebugLogLock lock;
    CStr report = GetReportText(1, this, "Exception thrown");
    // The report goes in as an argument, not as the format, because a percent sign in a message or
    // HTTP body would be read as a conversion.
    DebugPrint("%s", static_cast<const char*>(report));
  }
}

// Init has to come first: it resets the activity ID and stamps the current time, and the
// assignments after it put the original values back. A rethrown copy therefore still reports when
// the failure first happened.
void OVException::CopyFrom(const OVException& other) {
  Init(other.code, other.frame.file, other.frame.line, other.frame.function, other.codeString,
       other.nestedException, other.resultCode, true);
  headers = other.headers;
  body = other.body;
  serverCode = other.serverCode;
  serverMessage = other.serverMessage;
  serverTime = other.serverTime;
  exceptionActivityID = other.exceptionActivityID;
  exceptionTime = other.exceptionTime;
  errorDetails = other.errorDetails;
  // Init copied only the embedded first frame. The others are appended one by one, which keeps
  // their order and gives the copy its own heap records.
  for (const OVStackFrame* f = other.frame.next; f; f = f->next) AddContext(f->file, f->line, f->function);
}

// Deletes the frames in a loop, while the nested chain goes recursively through the destructors.
// The embedded first frame is a member and is not deleted. Clearing both pointers makes a second
// call harmless and leaves the object ready for Init.
void OVException::FreeOwned() {
  OVStackFrame* f = frame.next;
  while (f) {
    OVStackFrame* next = f->next;
    delete f;
    f = next;
  }
  frame.next = nullptr;
  delete nestedException;
  nestedException = nullptr;
}

OVException* OVException::Clone() const { return new OVException(*this); }

void OVException::SetNestedException(OVException* inner) {
  // Without this test, passing the current nested exception would delete it and then store the
  // dangling pointer.
  if (inner == nestedException) return;
  // Frees the entire old chain, so inner must not be an exception from deeper inside it. It must
  // also come from new, as FreeOwned later deletes it.
  delete nestedException;
  nestedException = inner;
}

// ---- Context ----------------------------------------------------------------

void OVException::AddContext(const char* file, int line, const char* function) {
  OVStackFrame* added = new OVStackFrame;
  added->file = file;
  added->line = line;
  added->function = function;
  // Starting at the embedded frame means there is no empty list to handle.
  OVStackFrame* last = &frame;
  while (last->next) last = last->next;
  last->next = added;
}

// ---- Classification ---------------------------------------------------------

bool OVException::IsRetryable() const {
  // A wrapper does not hide its cause: xDatabaseFailure around xSocketTimeout is retryable because
  // of the inner code.
  for (const OVException* e = this; e; e = e->nestedException)
    if (InRetryableSet(e->code)) return true;
  return false;
}

// Independent of IsRetryable, and both can be true of one chain, as with xOperationAborted around
// xSocketTimeout. A retry loop has to give this answer precedence.
bool OVException::IsFatal() const {
  for (const OVException* e = this; e; e = e->nestedException)
    if (InFatalSet(e->code)) return true;
  return false;
}

OVException* OVException::FindCode(int wanted) {
  for (OVException* e = this; e; e = e->nestedException)
    if (e->code == wanted) return e;
  return nullptr;
}

const OVException* OVException::FindCode(int wanted) const {
  // Casting const away is sound here because the other overload only reads the chain, and its
  // result becomes const again on return.
  return const_cast<OVException*>(this)->FindCode(wanted);
}

// ---- Texts ------------------------------------------------------------------

CStr OVException::GetChainText() const {
  CStr text;
  for (const OVException* e = this; e; e = e->nestedException) {
    // An exception built from a bare code has no x-name or message, so it contributes just an
    // empty line.
    if (e->errorDetails.NotEmpty())
      text.AppendFormat("%s - %s\n", static_cast<const char*>(e->codeString),
                        static_cast<const char*>(e->errorDetails));
    else
      text.AppendFormat("%s\n", static_cast<const char*>(e->codeString));
  }
  return text;
}

CStr OVException::GetReportText(int severity, const OVException* exception, const char* text) {
  const char* kind = severity == 1 ? "Warning" : severity == 2 ? "Error" : "Informational";
  CStr report;
  report.AppendFormat(kBannerFormat, kind);
  if (text) report.AppendFormat("%s\n", text);
  const int offset = GetTimeZoneOffsetHours();
  for (const OVException* e = exception; e; e = e->nestedException) {
    report.AppendFormat("Exception Code: %s (%d)\n", static_cast<const char*>(e->codeString), e->code);
    CStr when = FormatLocalDateTimeFromUnix(e->exceptionTime);
    report.AppendFormat("Time: %s", static_cast<const char*>(when));
    // A negative number prints its own minus sign, so the plus is written only for the rest: -5
    // gives "(GMT-5)", 0 gives "(GMT+0)".
    report.AppendFormat(offset < 0 ? " (GMT%d)\n" : " (GMT+%d)\n", offset);
    if (e->errorDetails.NotEmpty())
      report.AppendFormat("Detailed Message: %s\n", static_cast<const char*>(e->errorDetails));
    // A code other than xHTTPBadResult also gets the HTTP section when it carries headers or a
    // server code, for example when the HTTP constructor was used with xAccessDenied.
    if (e->code == xHTTPBadResult || e->headers.NotEmpty() || e->serverCode.NotEmpty()) {
      if (e->serverCode.NotEmpty())
        report.AppendFormat("Server Error Code: %s\nDetailed Server Message: %s\n",
                            static_cast<const char*>(e->serverCode), static_cast<const char*>(e->serverMessage));
      report.AppendFormat("HTTP Result Code: %d\nHTTP Headers:\n%s\nHTTP Body:\n%s\n", e->resultCode,
                          static_cast<const char*>(e->headers), static_cast<const char*>(e->body));
    }
    AppendFrameLine(report, "Error Location: ", e->frame);
    for (const OVStackFrame* f = e->frame.next; f; f = f->next) AppendFrameLine(report, "   via ", *f);
    if (e->nestedException) report += "-- Inner Exception: --\n";
  }
  return report;
}

// ---- Free helpers -----------------------------------------------------------

int NextExceptionSerial() { return g_exceptionSerial.fetch_add(1) + 1; }

// Returns by value; in OV_THROW_FORMAT the temporary lives until the throw expression has been
// evaluated, so the pointer taken from it is still valid inside the constructor.
CStr OVFormatMessage(const char* format, ...) {
  CStr text;
  if (!format) return text;
  va_list args;
  va_start(args, format);
  text.AppendFormatV(format, args);
  va_end(args);
  return text;
}

namespace {

// Removes every balanced <...> group from a qualified name.
std::string WithoutTemplateArguments(const std::string& name) {
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      // Only a '>' that closes an open group is dropped. One at depth 0 belongs to the name, so
      // "Ptr::operator->" comes through whole.
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Cuts the signature down in stages: suffixes off, parameter list found, name token taken,
// template arguments removed, last two parts kept. "void ns::Store<T>::Put(int) [with T = char]"
// becomes "ns::Store<T>::Put", then "ns::Store::Put", and finally "Store::Put".
std::string ShortName(std::string signature) {
  // A lambda or local class names its enclosing function first.
  size_t local = signature.find("::<lambda");
  if (local != std::string::npos) signature.erase(local);
  size_t with = signature.find(" [with ");
  if (with != std::string::npos) signature.erase(with);

  // The parameter list: the first '(' outside <...> that follows a name
  // ("void (*F(int))(int)" has its name inside parentheses). An operator's
  // parameters follow its symbol, which may itself be "()".
  size_t end = signature.size();
  size_t op = signature.find("operator");
  if (op != std::string::npos) {
    size_t symbol = op + 8;
    // For "bool Less::operator()(int, int)" the search starts after the symbol's own parentheses
    // and so finds the parameter list instead of stopping inside the name.
    size_t paren = signature.find('(', signature.compare(symbol, 2, "()") == 0 ? symbol + 2 : symbol);
    if (paren != std::string::npos) end = paren;
  } else {
    int depth = 0;
    // Starts at 1 because the character before each parenthesis is examined. In "void
    // (*F(int))(int)" the parenthesis at 5 follows a blank and is passed over; the one at 8
    // follows F and ends the name.
    for (size_t i = 1; i < signature.size(); ++i) {
      char c = signature[i];
      if (c == '<') ++depth;
      if (c == '>' && depth > 0) --depth;
      if (c != '(' || depth != 0) continue;
      char before = signature[i - 1];
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '>') {
        end = i;
        break;
      }
    }
  }
  // The name token: back from the parameter list to a blank, '(' or '*'
  // outside <...> (an operator's name is taken back from its keyword).
  size_t begin = op != std::string::npos && op < end ? op : end;
  int depth = 0;
  while (begin > 0) {
    char c = signature[begin - 1];
    // Reading right to left, '>' opens a group and '<' closes it, so the blank in "Map<int,
    // int>::Get" does not end the token.
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if ((c == ' ' || c == '(' || c == '*' || c == '&') && depth == 0) break;
    --begin;
  }
  std::string qualified = WithoutTemplateArguments(signature.substr(begin, end - begin));

  // Keep the class and the function; namespaces before them are dropped.
  std::string result;
  int kept = 0;
  size_t stop = qualified.size();
  while (kept < 2) {
    // Searching from stop - 2 finds a separator that ends no later than stop, and the size test
    // keeps the unsigned subtraction from wrapping. "a::b::C::f" yields "f", then "C", giving
    // "C::f".
    size_t sep = stop >= 2 ? qualified.rfind("::", stop - 2) : std::string::npos;
    size_t partBegin = sep == std::string::npos ? 0 : sep + 2;
    std::string part = qualified.substr(partBegin, stop - partBegin);
    // A part opening with a brace or parenthesis is no usable class name, so "{anonymous}::F" is
    // reported as "F".
    if (part.empty() || part[0] == '{' || part[0] == '(') break;
    result = result.empty() ? part : part + "::" + result;
    ++kept;
    if (sep == std::string::npos) break;
    stop = sep;
  }
  return result.empty() ? signature : result;
}

}  // namespace

CStr OVShortFunctionName(const char* prettyFunction) {
  if (!prettyFunction) return CStr();
  // OV_FUNCTION calls this while a throw expression is being evaluated, where an exception
  // escaping from the string work would replace the one being reported. The unshortened signature
  // is used instead.
  try {
    return CStr(ShortName(prettyFunction).c_str());
  } catch (...) {
    return CStr(prettyFunction);
  }
}
