// OVException: the one exception type of the whole system.
//
// Thrown by value, caught by reference. A throw records the code and its
// x-name, where it happened, a message and the time; HTTP failures also carry
// the status, headers, body and the storage server's own error fields. A
// handler that lets an exception travel on appends its own location first
// (OV_RETHROW), so the report shows every place the failure passed.
//
// An exception object is used by one thread at a time. Nothing here throws
// except an allocation failure.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/TamberTypes.h"

// One source location of an exception. The first frame is held inside the
// exception; the further frames are heap records owned by it, linked in the
// order they were added (outermost rethrow last).
struct OVStackFrame {
  CStr file;      // as the throwing code gave it, possibly with a path
  int line = 0;
  CStr function;  // "Class::Method" or a free function's name
  OVStackFrame* next = nullptr;
};

class OVException {
 public:
  // Code 1 ("xFailed" semantics) with an empty location and an empty x-name.
  OVException();
  // A bare code: empty location and x-name.
  explicit OVException(int code);
  // A located exception without a message.
  OVException(int code, const char* file, int line, const char* function, const char* codeString);
  // The plain-message form; inner (may be null) is deep-copied and owned.
  // Assertions use it with code 89 and the failed condition as message.
  OVException(int code, const char* file, int line, const char* function, const char* codeString,
              const OVException* inner, const char* message);
  // The formatted form: the message comes from CStr's printf engine.
  // Beware: a call whose arguments after the format are (int, const char*,
  // const char*) picks the HTTP-failure form below; OV_THROW_FORMAT avoids
  // that trap by formatting first.
  OVException(int code, const char* file, int line, const char* function, const char* codeString,
              const char* format, ...);
  // The HTTP-failure form: the body is read as XML for the storage server's
  // Error\Code, Error\Message and Error\ServerTime (or an html\title), and
  // errorDetails becomes "message (status)[ Error Code: serverCode]".
  OVException(int code, const char* file, int line, const char* function, const char* codeString,
              const char* message, int status, const char* headers, const char* body);
  // Deep copy: frames and nested exception are copied; makes no debug report.
  OVException(const OVException& other);
  OVException& operator=(const OVException& other);
  ~OVException();

  // A new heap copy; the caller owns it.
  OVException* Clone() const;

  // Appends a frame with copies of the three values after the last frame.
  void AddContext(const char* file, int line, const char* function);

  // The classification operations look at this exception, then its nested
  // exception, then that one's, and so on.
  // True for the transient network failures 2, 4, 6, 43, 55, 56 and 59.
  bool IsRetryable() const;
  // True for 37, 39 and 49: retry loops stop at once.
  bool IsFatal() const;
  // The first exception of the chain with that code (possibly this), or null.
  // The result belongs to this exception.
  OVException* FindCode(int code);
  const OVException* FindCode(int code) const;

  // One line per exception of the chain: "codeString - errorDetails\n", or
  // "codeString\n" when there is no message.
  CStr GetChainText() const;

  // The full error report of the debug log and the event log. severity: 1
  // warning, 2 error, anything else informational. exception may be null
  // (banner and text only); text may be null (no text line).
  static CStr GetReportText(int severity, const OVException* exception, const char* text);

  // Accessors for the code that shows, carries or rebuilds exceptions.
  int GetCode() const { return code; }
  const CStr& GetCodeString() const { return codeString; }
  const CStr& GetErrorDetails() const { return errorDetails; }
  const OVStackFrame& GetFirstFrame() const { return frame; }
  const OVException* GetNestedException() const { return nestedException; }
  OVException* GetNestedException() { return nestedException; }
  int GetExceptionActivityID() const { return exceptionActivityID; }
  void SetExceptionActivityID(int id) { exceptionActivityID = id; }
  int64 GetExceptionTime() const { return exceptionTime; }
  int GetResultCode() const { return resultCode; }
  const CStr& GetHeaders() const { return headers; }
  const CStr& GetBody() const { return body; }
  const CStr& GetServerCode() const { return serverCode; }
  const CStr& GetServerMessage() const { return serverMessage; }
  const CStr& GetServerTime() const { return serverTime; }

  // Replaces the nested exception; takes ownership of inner (may be null).
  // For the XML reader that rebuilds a received chain.
  void SetNestedException(OVException* inner);

  // Fields, in their fixed order. Public so that the exception XML writer and
  // reader can carry every one of them; other code uses the accessors.
  int code;
  OVStackFrame frame;  // the first (throwing) location
  CStr codeString;
  OVException* nestedException;
  CStr errorDetails;
  int exceptionActivityID;
  int64 exceptionTime;
  int resultCode;
  CStr headers;
  CStr body;
  CStr serverCode;
  CStr serverMessage;
  CStr serverTime;

 private:
  // The common last step of every constructor. copy suppresses the level-5
  // "Exception thrown" report.
  void Init(int code, const char* file, int line, const char* function, const char* codeString,
            const OVException* inner, int status, bool copy);
  void FreeOwned();
  void CopyFrom(const OVException& other);
};

// Increments the process-wide exception serial and returns the new value (1
// on the first call). Safe from any thread.
int NextExceptionSerial();

// "Class::Method" from a compiler's pretty function signature: return type,
// parameters, namespaces before the class and template arguments dropped.
// Used by the throw macros; never throws.
CStr OVShortFunctionName(const char* prettyFunction);

// A message formatted with CStr's printf engine (for OV_THROW_FORMAT).
CStr OVFormatMessage(const char* format, ...);

// ---- Throw convention -------------------------------------------------------
// Every throw names the code (an OVErrorCode or its number; the x-name is
// looked up), the source file and line and the function, plus a message.
//
//   OV_THROW(xFileOpenFailed, "Unable to open file");
//   OV_THROW_FORMAT(xFileOpenFailed, "Unable to open %s (%d)", path, err);
//   OV_THROW_INNER(xDatabaseFailure, &inner, "Vault update failed");
//   OV_THROW_HTTP(xHTTPBadResult, "Request failed", status, headers, body);
//   OV_ASSERT(headerSize >= 0);                 // code 89, the condition's text
//   catch (OVException& e) { OV_RETHROW(e); }   // adds this location, throws a copy
//
// Sites whose location is fixed by protocol or tests (a given file name, line
// and function) construct OVException directly with those values.
#define OV_FUNCTION OVShortFunctionName(__PRETTY_FUNCTION__)

#define OV_THROW(code, message)                                                        \
  throw OVException((code), __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(code),    \
                    static_cast<const OVException*>(nullptr), (message))

#define OV_THROW_FORMAT(code, format, ...)                                             \
  throw OVException((code), __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(code),    \
                    static_cast<const OVException*>(nullptr),                         \
                    static_cast<const char*>(OVFormatMessage((format)__VA_OPT__(, ) __VA_ARGS__)))

#define OV_THROW_INNER(code, inner, message)                                           \
  throw OVException((code), __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(code),    \
                    static_cast<const OVException*>(inner), (message))

#define OV_THROW_HTTP(code, message, status, headers, body)                            \
  throw OVException((code), __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(code),    \
                    static_cast<const char*>(message), static_cast<int>(status),       \
                    static_cast<const char*>(headers), static_cast<const char*>(body))

#define OV_ASSERT(condition)                                                           \
  do {                                                                                 \
    if (!(condition))                                                                  \
      throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed", \
                        static_cast<const OVException*>(nullptr), #condition);         \
  } while (0)

#define OV_ADD_CONTEXT(e) (e).AddContext(__FILE__, __LINE__, OV_FUNCTION)

#define OV_RETHROW(e)                                                                  \
  do {                                                                                 \
    OV_ADD_CONTEXT(e);                                                                 \
    throw OVException(e);                                                              \
  } while (0)
