// Known answers for the exception type: the code vocabulary, classification,
// the report and chain texts, the HTTP-failure form and the throw macros.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedDebugLevel.h"

namespace {

// Compares the exception class and its helper functions with literal expected values. One table of
// codes drives the naming and classification tests, while the other tests build exceptions by hand
// and read back their fields, chain text or whole report. Report times depend on the process
// environment, so the tests that compare a time line first fix the zone and locale and set the
// exception's time field directly. A few small throwing functions near the end give the macros
// real functions to record, and a receiver plugged into the debug log captures what is reported
// when an exception is constructed.
struct CodeCase {
  int number;
  int enumerator;
  const char* name;
};

// Each row holds the number as a literal beside the enumerator, so a renumbered enumerator shows
// up as a mismatch instead of changing both sides at once. The numbers have gaps, such as 5 and 8,
// and the naming test expects those to have no name. A new code therefore needs a row here and a
// higher count in that test.
const CodeCase kCodes[] = {
    {1, xFailed, "xFailed"},
    {2, xDNSLookupFailed, "xDNSLookupFailed"},
    {3, xCreateSocketFailed, "xCreateSocketFailed"},
    {4, xConnectFailed, "xConnectFailed"},
    {6, xSendDisconnected, "xSendDisconnected"},
    {7, xInsufficientData, "xInsufficientData"},
    {9, xHTTPBadResult, "xHTTPBadResult"},
    {10, xXMLParseFailed, "xXMLParseFailed"},
    {11, xBadXML, "xBadXML"},
    {12, xDuplicateDirectoryEntry, "xDuplicateDirectoryEntry"},
    {13, xInvalidFilename, "xInvalidFilename"},
    {14, xInvalidDirectory, "xInvalidDirectory"},
    {15, xFileOpenFailed, "xFileOpenFailed"},
    {16, xFileWriteFailed, "xFileWriteFailed"},
    {18, xFileExists, "xFileExists"},
    {19, xFileNotFound, "xFileNotFound"},
    {20, xFileRenameFailed, "xFileRenameFailed"},
    {23, xClientDisconnected, "xClientDisconnected"},
    {24, xInfinityDepthRequested, "xInfinityDepthRequested"},
    {25, xMissingDestination, "xMissingDestination"},
    {26, xInvalidDesintation, "xInvalidDesintation"},
    {29, xInvalidSettingsData, "xInvalidSettingsData"},
    {30, xCorruptedSettingsData, "xCorruptedSettingsData"},
    {31, xSettingsDataPermissions, "xSettingsDataPermissions"},
    {32, xCreateDirectoryFailed, "xCreateDirectoryFailed"},
    {33, xAlreadyConfigured, "xAlreadyConfigured"},
    {37, xOperationAborted, "xOperationAborted"},
    {38, xInvalidEncryptionHeader, "xInvalidEncryptionHeader"},
    {39, xUnknownEncryptionKey, "xUnknownEncryptionKey"},
    {40, xSettingsDecryptionFailed, "xSettingsDecryptionFailed"},
    {41, xSettingsEncryptionFailed, "xSettingsEncryptionFailed"},
    {43, xRecvDisconnected, "xRecvDisconnected"},
    {44, xSendCutoff, "xSendCutoff"},
    {45, xBindSocketFailed, "xBindSocketFailed"},
    {46, xListenSocketFailed, "xListenSocketFailed"},
    {47, xInvalidHTTPRequest, "xInvalidHTTPRequest"},
    {48, xCopyWriteFailed, "xCopyWriteFailed"},
    {49, xFileTooLarge, "xFileTooLarge"},
    {50, xParseHeaderFailed, "xParseHeaderFailed"},
    {52, xDriveUnmapFailed, "xDriveUnmapFailed"},
    {53, xDriveMapFailed, "xDriveMapFailed"},
    {55, xSocketTimeout, "xSocketTimeout"},
    {56, xSSLConnectFailed, "xSSLConnectFailed"},
    {59, xHTTPRequestFailed, "xHTTPRequestFailed"},
    {60, xRemoteFileCopyFailed, "xRemoteFileCopyFailed"},
    {61, xAccountLoginFailed, "xAccountLoginFailed"},
    {66, xMissingContentVerification, "xMissingContentVerification"},
    {67, xContentVerificationFailed, "xContentVerificationFailed"},
    {68, xVolumeSnapshotFailed, "xVolumeSnapshotFailed"},
    {69, xMissingDirCreated, "xMissingDirCreated"},
    {70, xResourceForkFixed, "xResourceForkFixed"},
    {71, xConsistencyCheck, "xConsistencyCheck"},
    {74, xNotConfigured, "xNotConfigured"},
    {75, xSettingsPasswordInvalid, "xSettingsPasswordInvalid"},
    {76, xFileReadFailed, "xFileReadFailed"},
    {77, xMissingResumeOffset, "xMissingResumeOffset"},
    {78, xInflateError, "xInflateError"},
    {79, xDeflateError, "xDeflateError"},
    {81, xMissingDirectory, "xMissingDirectory"},
    {83, xDatabaseFailure, "xDatabaseFailure"},
    {84, xParentDirectoryNotFound, "xParentDirectoryNotFound"},
    {85, xMissingMarker, "xMissingMarker"},
    {86, xInvalidPath, "xInvalidPath"},
    {87, xNotSupported, "xNotSupported"},
    {88, xRandomKeyGenerationFailed, "xRandomKeyGenerationFailed"},
    {89, xAssertFailed, "xAssertFailed"},
    {90, xBucketNotFound, "xBucketNotFound"},
    {91, xIncorrectBucketPassword, "xIncorrectBucketPassword"},
    {92, xResumeDataMismatch, "xResumeDataMismatch"},
    {93, xCreateCacheDirectoryFailed, "xCreateCacheDirectoryFailed"},
    {95, xUpgradeErrorsOccurred, "xUpgradeErrorsOccurred"},
    {96, xInvalidOnlineCheckResult, "xInvalidOnlineCheckResult"},
    {97, xAccessDenied, "xAccessDenied"},
    {99, xNetworkShareAccessDenied, "xNetworkShareAccessDenied"},
    {100, xOpenNetworkShareFailed, "xOpenNetworkShareFailed"},
    {101, xInvalidHTTPRange, "xInvalidHTTPRange"},
    {102, xRequestSignDenied, "xRequestSignDenied"},
    {103, xDatabaseCorrupt, "xDatabaseCorrupt"},
    {104, xDuplicateBucketInConfig, "xDuplicateBucketInConfig"},
    {105, xKeyNotFound, "xKeyNotFound"},
    {107, xServiceNotInstalled, "xServiceNotInstalled"},
    {108, xServiceNotRunning, "xServiceNotRunning"},
    {109, xServiceTransport, "xServiceTransport"},
    {110, xBadObjectHandle, "xBadObjectHandle"},
    {111, xXMLCreationError, "xXMLCreationError"},
    {112, xMethodCallBeforeHello, "xMethodCallBeforeHello"},
    {113, xMethodNotFound, "xMethodNotFound"},
    {114, xNotImplemented, "xNotImplemented"},
    {115, xValueTypeMismatch, "xValueTypeMismatch"},
    {117, xInvalidBucketID, "xInvalidBucketID"},
    {119, xUnknownColumn, "xUnknownColumn"},
    {120, xHelloMismatch, "xHelloMismatch"},
    {121, xInvalidMarker, "xInvalidMarker"},
    {122, xMountFailed, "xMountFailed"},
    {124, xUpdateFailed, "xUpdateFailed"},
    {125, xInvalidUTF8, "xInvalidUTF8"},
    {126, xEncryptedFilesNotSupported, "xEncryptedFilesNotSupported"},
    {127, xDatabaseCantOpen, "xDatabaseCantOpen"},
    {128, xInvalidBucketName, "xInvalidBucketName"},
    {129, xManagerNotAvailable, "xManagerNotAvailable"},
    {131, xInvalidVolumeLabel, "xInvalidVolumeLabel"},
    {132, xFileChangeNotifyError, "xFileChangeNotifyError"},
    {133, xMissingBackupVault, "xMissingBackupVault"},
    {134, xGatewayTransport, "xGatewayTransport"},
    {135, xBackupVaultMismatch, "xBackupVaultMismatch"},
    {136, xInvalidXmlRpcClient, "xInvalidXmlRpcClient"},
    {137, xSignError, "xSignError"},
    {138, xBackupDatabaseUnavailable, "xBackupDatabaseUnavailable"},
    {142, xNoBackupVaultConfigured, "xNoBackupVaultConfigured"},
    {143, xCreateHardlinkFailed, "xCreateHardlinkFailed"},
    {144, xOverwriteFailed, "xOverwriteFailed"},
    {145, xFileDeleteFailed, "xFileDeleteFailed"},
    {146, xMissingRestoreFile, "xMissingRestoreFile"},
    {147, xUpdateCheckInfo, "xUpdateCheckInfo"},
    {148, xSoftwareUpdateAvailable, "xSoftwareUpdateAvailable"},
    {149, xStartUpdateFailed, "xStartUpdateFailed"},
    {151, xDatabaseSchemaInvalid, "xDatabaseSchemaInvalid"},
    {152, xBackupDatabaseIntegrityCheck, "xBackupDatabaseIntegrityCheck"},
    {153, xLetterCaseConflict, "xLetterCaseConflict"},
    {154, xAccountBillingProblem, "xAccountBillingProblem"},
    {156, xInvalidFileData, "xInvalidFileData"},
    {158, xInvalidWebRequest, "xInvalidWebRequest"},
    {159, xMissingLoginInformation, "xMissingLoginInformation"},
    {160, xExcessRestoreData, "xExcessRestoreData"},
    {161, xInvalidBlockData, "xInvalidBlockData"},
    {162, xDriveNotFound, "xDriveNotFound"},
    {163, xFileDecompressFailed, "xFileDecompressFailed"},
    {165, xLowDiskSpace, "xLowDiskSpace"},
    {167, xBackupVacuumFailed, "xBackupVacuumFailed"},
    {168, xBackupAnalyzeFailed, "xBackupAnalyzeFailed"},
    {171, xBackupVaultUploadFailed, "xBackupVaultUploadFailed"},
    {172, xBackupVaultValidationFailed, "xBackupVaultValidationFailed"},
    {174, xConfigBackupFailed, "xConfigBackupFailed"},
};

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  // The environment belongs to the whole process and changing it is not synchronized with readers,
  // so hold one of these only while no other thread may read it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // An unset variable is remembered apart from an empty one, because the destructor must remove
    // the first and write back the second.
    had_ = old != nullptr;
    // The old text is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the same variable.
    if (had_) old_ = old;
    setenv(name, value, 1);
    // When the variable is TZ, the C library keeps using its cached zone until tzset reads the new
    // value. For other variables the call changes nothing.
    tzset();
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
    // The cached zone has to follow the restored value too, or later tests would still format
    // times in this scope's zone.
    tzset();
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Pins the local zone and the "C" locale's date and time forms for the
// report's time line.
class ScopedTimeZone {
 public:
  // The two variables are independent, so the order in which the members set and restore them does
  // not matter. Setting LC_ALL only reaches code that later takes its locale from the environment;
  // it does not switch the C locale already in force.
  explicit ScopedTimeZone(const char* zone) : locale_("LC_ALL", "C"), zone_("TZ", zone) {}

 private:
  ScopedEnv locale_;
  ScopedEnv zone_;
};

// Records what the debug log hands upward, so tests can see the level-5
// "Exception thrown" reports.
class RecordingReceiver : public IDebugEventReceiver {
 public:
  // The slot gets a plain pointer to this object, so the destructor has to clear it before the
  // object goes away. It clears the slot whatever it holds at that moment, so two of these should
  // not be alive together.
  RecordingReceiver() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~RecordingReceiver() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  // The text is stored as a std::string, which makes the record independent of how long the
  // caller's buffer lives.
  void OnDebugPrint(const char* text) override { prints.push_back(text); }
  // Left empty because the construction reports these tests look for arrive as printed text
  // through OnDebugPrint.
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int) override {}
  std::vector<std::string> prints;
};

using testenv::ScopedDebugLevel;
using testenv::ToStd;

// The constructors accept either an inner exception or a message text as sixth argument. A bare
// nullptr would fit both pointer types, so this typed null selects the form with an inner
// exception.
const OVException* kNoInner = nullptr;

}  // namespace

// Checks the vocabulary in both directions: a listed number must give its name, and an unlisted
// number in the scanned range must give none. A code added to the vocabulary without a row here
// fails the second half, provided its number is within that range.
TEST(OVErrorCodeTest, EveryCodeHasItsXName) {
  EXPECT_EQ(sizeof(kCodes) / sizeof(kCodes[0]), 133u);
  std::set<int> used;
  for (const CodeCase& c : kCodes) {
    EXPECT_EQ(c.enumerator, c.number) << c.name;
    EXPECT_STREQ(OVErrorCodeName(c.number), c.name) << c.number;
    used.insert(c.number);
  }
  // Numbers outside the vocabulary have no name.
  for (int n = -2; n <= 200; ++n)
    if (!used.count(n)) {
      // The expected result is an empty string and not a null pointer, which EXPECT_STREQ would
      // reject. The range from -2 to 200 covers negative numbers, zero, the gaps and the numbers
      // after 174, the last one listed.
      EXPECT_STREQ(OVErrorCodeName(n), "") << n;
    }
}

// Tries every code twice, alone and wrapped in an exception with code 9. Code 9 is in neither set,
// so the outer answer can only come from the nested exception: 4 inside 9 is retryable, 37 inside
// 9 is fatal, and 1 inside 9 is neither.
TEST(OVExceptionTest, ClassificationFollowsTheCodeSets) {
  const std::set<int> retryable = {2, 4, 6, 43, 55, 56, 59};
  const std::set<int> fatal = {37, 39, 49};
  for (const CodeCase& c : kCodes) {
    OVException alone(c.number, "f.cpp", 1, "F", c.name);
    EXPECT_EQ(alone.IsRetryable(), retryable.count(c.number) == 1) << c.name;
    EXPECT_EQ(alone.IsFatal(), fatal.count(c.number) == 1) << c.name;
    // The sets are read through the whole chain.
    OVException outer(xHTTPBadResult, "g.cpp", 2, "G", "xHTTPBadResult", &alone, "wrapped");
    EXPECT_EQ(outer.IsRetryable(), retryable.count(c.number) == 1) << c.name;
    EXPECT_EQ(outer.IsFatal(), fatal.count(c.number) == 1) << c.name;
  }
  // HTTP status failures are the requests' own business, not a retry.
  EXPECT_FALSE(OVException(xHTTPBadResult).IsRetryable());
}

TEST(OVExceptionTest, DefaultExceptionIsCodeOneWithoutNameOrPlace) {
  OVException e;
  EXPECT_EQ(e.GetCode(), 1);
  EXPECT_EQ(ToStd(e.GetCodeString()), "");
  EXPECT_EQ(ToStd(e.GetFirstFrame().file), "");
  EXPECT_EQ(ToStd(e.GetFirstFrame().function), "");
  EXPECT_EQ(e.GetFirstFrame().line, 0);
  EXPECT_EQ(e.GetFirstFrame().next, nullptr);
  EXPECT_EQ(e.GetNestedException(), nullptr);
  EXPECT_EQ(e.GetExceptionActivityID(), 0);
  EXPECT_EQ(e.GetResultCode(), 0);
  // The chain text still writes a line for an exception with neither name nor details, so the
  // result is a lone line break and not an empty string.
  EXPECT_EQ(ToStd(e.GetChainText()), "\n");
}

TEST(OVExceptionTest, FindCodeReturnsTheNestedException) {
  OVException inner(xOperationAborted, "b.cpp", 5, "BlockBackupManager::WriteFileData", "xOperationAborted");
  OVException outer(xHTTPBadResult, "a.cpp", 9, "A::B", "xHTTPBadResult", &inner, "outer");
  // 37 is xOperationAborted, which only the nested exception carries, so the search has to go past
  // the outer one.
  OVException* found = outer.FindCode(37);
  ASSERT_NE(found, nullptr);
  // The result points into the chain that outer owns. It must not be deleted by the caller, nor
  // used after outer or its nested exception is gone.
  EXPECT_EQ(found, outer.GetNestedException());
  EXPECT_NE(found, &inner);  // a deep copy, owned by outer
  // The search starts with the exception itself, and a code found nowhere in the chain gives null.
  EXPECT_EQ(outer.FindCode(9), &outer);
  EXPECT_EQ(outer.FindCode(2), nullptr);
  EXPECT_TRUE(outer.IsFatal());
}

TEST(OVExceptionTest, ChainTextHasOneLinePerException) {
  OVException inner(xSocketTimeout, "s.cpp", 1, "S::T", "xSocketTimeout");
  OVException outer(xHTTPRequestFailed, "h.cpp", 2, "H::R", "xHTTPRequestFailed", &inner, "Send failed");
  // The outermost exception comes first. The \" - \" separator appears only where there are
  // details, so the inner exception without a message prints just its name.
  EXPECT_EQ(ToStd(outer.GetChainText()), "xHTTPRequestFailed - Send failed\nxSocketTimeout\n");
}

TEST(OVExceptionTest, ConstructorFormsFillTheirFields) {
  // This form takes a printf-style format: %s and %d are filled from the two trailing arguments
  // before the details are stored.
  OVException formatted(xFileOpenFailed, "p.cpp", 7, "P::Open", "xFileOpenFailed", "Unable to open %s (%d)",
                        "/x/y", 13);
  EXPECT_EQ(ToStd(formatted.GetErrorDetails()), "Unable to open /x/y (13)");
  EXPECT_EQ(formatted.GetFirstFrame().line, 7);

  // Null texts count as empty.
  OVException nulls(xFailed, nullptr, 0, nullptr, nullptr, kNoInner, static_cast<const char*>(nullptr));
  EXPECT_EQ(ToStd(nulls.GetErrorDetails()), "");
  EXPECT_EQ(ToStd(nulls.GetCodeString()), "");

  // The clock is read before and after the construction, and the stamp must lie between the two.
  // Comparing with a single reading could fail when the second changes in between.
  time_t before = std::time(nullptr);
  OVException timed(xFailed);
  EXPECT_GE(timed.GetExceptionTime(), static_cast<int64>(before));
  EXPECT_LE(timed.GetExceptionTime(), static_cast<int64>(std::time(nullptr)));
}

TEST(OVExceptionTest, CopiesAreDeepAndKeepEveryField) {
  // The HTTP form builds the details from the message, the status and the code found in the body,
  // which is why the text expected below is longer than \"Request failed\".
  OVException* original = new OVException(xHTTPBadResult, "net/TamberHTTP.cpp", 120, "TamberHTTP::MakeRequest",
                                          "xHTTPBadResult", "Request failed", 403, "H: 1\r\n",
                                          "<Error><Code>AccessDenied</Code></Error>");
  OVException inner(xConnectFailed, "c.cpp", 3, "C::D", "xConnectFailed");
  // Clone returns a heap object owned by its caller. Here that ownership passes to original, so
  // the test does not delete the clone.
  original->SetNestedException(inner.Clone());
  // The added place goes behind the frame recorded at construction, so it is found through
  // GetFirstFrame().next.
  original->AddContext("x.cpp", 11, "X::Y");
  original->SetExceptionActivityID(42);
  // A time far in the past shows whether a copy keeps the stamp: one that read the clock again
  // would give a different number.
  original->exceptionTime = 123456;

  OVException copy(*original);
  // Built empty first, so that the next line exercises assignment to an existing object as well as
  // the copy constructor tested above.
  OVException assigned;
  assigned = *original;
  delete original;  // the copies own their own frames and nested exception

  for (const OVException* e : {&copy, &assigned}) {
    EXPECT_EQ(e->GetCode(), 9);
    EXPECT_EQ(ToStd(e->GetCodeString()), "xHTTPBadResult");
    EXPECT_EQ(ToStd(e->GetErrorDetails()), "Request failed (403) Error Code: AccessDenied");
    EXPECT_EQ(e->GetResultCode(), 403);
    EXPECT_EQ(ToStd(e->GetHeaders()), "H: 1\r\n");
    EXPECT_EQ(ToStd(e->GetServerCode()), "AccessDenied");
    EXPECT_EQ(e->GetExceptionActivityID(), 42);
    EXPECT_EQ(e->GetExceptionTime(), 123456);
    ASSERT_NE(e->GetFirstFrame().next, nullptr);
    EXPECT_EQ(ToStd(e->GetFirstFrame().next->function), "X::Y");
    EXPECT_EQ(e->GetFirstFrame().next->next, nullptr);
    ASSERT_NE(e->GetNestedException(), nullptr);
    EXPECT_EQ(e->GetNestedException()->GetCode(), 4);
    // Code 9 alone is not retryable. The answer is true only because the nested code 4 was copied
    // along with the rest.
    EXPECT_TRUE(e->IsRetryable());
  }
  // Two copies sharing one nested exception would both delete it, so the pointers must differ.
  EXPECT_NE(copy.GetNestedException(), assigned.GetNestedException());

  // Assigning an exception its own nested exception must not read freed memory.
  OVException chain(xFailed, "a", 1, "A", "xFailed", &inner, "top");
  // The source of this assignment is owned by its target. The assignment has to take what it needs
  // from the source before it releases the old nested exception.
  chain = *chain.GetNestedException();
  EXPECT_EQ(chain.GetCode(), 4);
  EXPECT_EQ(chain.GetNestedException(), nullptr);
}

// Pins the whole layout in one comparison, so a changed label, line order or line break fails
// here. The two exceptions differ on purpose: code 9 prints the HTTP section although its fields
// are empty, while code 37 goes straight from its message to its location.
TEST(OVExceptionTest, ReportTextIsExact) {
  ScopedTimeZone utc("UTC");
  OVException inner(xOperationAborted, "backup/BlockBackupManager.cpp", 50, "BlockBackupManager::WriteFileData",
                    "xOperationAborted", kNoInner, "Cancelled");
  // The backslash path checks that folders are cut off at either kind of separator: this one
  // prints as TamberUtil.cpp, the inner one with forward slashes as BlockBackupManager.cpp. A name
  // without a separator, like Top below, stays as it is.
  OVException outer(xHTTPBadResult, "C:\\src\\foundation\\TamberUtil.cpp", 574, "ReadHeader", "xHTTPBadResult",
                    &inner, "filename");
  outer.AddContext("net/Caller.cpp", 10, "Caller::Run");
  outer.AddContext("Top", 20, "Top::Main");
  outer.exceptionTime = 0;
  // The time is set through outer because outer holds its own copy; changing inner here would have
  // no effect on the report. 1700000000 seconds is 14 November 2023, 22:13:20 UTC.
  outer.GetNestedException()->exceptionTime = 1700000000;

  const std::string expected =
      "Error Details (Orvane 3.16 Linux64)\n"
      "------------------------\n"
      "Error\n"
      "Exception Code: xHTTPBadResult (9)\n"
      "Time: 01/01/70 00:00:00 (GMT+0)\n"
      "Detailed Message: filename\n"
      "HTTP Result Code: 0\n"
      "HTTP Headers:\n"
      "\n"
      "HTTP Body:\n"
      "\n"
      "Error Location: TamberUtil.cpp:574 ReadHeader\n"
      "   via Caller.cpp:10 Caller::Run\n"
      "   via Top:20 Top::Main\n"
      "-- Inner Exception: --\n"
      "Exception Code: xOperationAborted (37)\n"
      "Time: 11/14/23 22:13:20 (GMT+0)\n"
      "Detailed Message: Cancelled\n"
      "Error Location: BlockBackupManager.cpp:50 BlockBackupManager::WriteFileData\n";
  EXPECT_EQ(ToStd(OVException::GetReportText(2, &outer, "Error")), expected);
}

TEST(OVExceptionTest, ReportBannerAndOffsetFollowSeverityAndZone) {
  struct Case {
    int severity;
    const char* kind;
  };
  // Only 1 and 2 have a word of their own. The values on either side of them, 0 and 3, and a
  // negative one fall back to \"Informational\".
  const Case kSeverities[] = {{1, "Warning"}, {2, "Error"}, {0, "Informational"}, {3, "Informational"},
                              {-1, "Informational"}};
  for (const Case& c : kSeverities) {
    EXPECT_EQ(ToStd(OVException::GetReportText(c.severity, nullptr, "text")),
              std::string(c.kind) + " Details (Orvane 3.16 Linux64)\n------------------------\ntext\n")
        << c.severity;
  }
  // With neither exception nor text the report ends after the rule line, and no blank line stands
  // in for the missing text.
  EXPECT_EQ(ToStd(OVException::GetReportText(2, nullptr, nullptr)),
            "Error Details (Orvane 3.16 Linux64)\n------------------------\n");

  // The standard-time offset in whole hours, truncated toward zero; summer
  // time does not count.
  struct ZoneCase {
    const char* zone;
    const char* suffix;
  };
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // one: EST5EDT prints as GMT-5. The half-hour zones show the rounding: +5:30 becomes +5, and
  // -3:30 becomes -3, where rounding down would give -4. CET must print +1 although its clock is
  // at +2 on the July date below.
  const ZoneCase kZones[] = {{"UTC", " (GMT+0)\n"},       {"CET-1CEST,M3.5.0,M10.5.0/3", " (GMT+1)\n"},
                             {"EST5EDT", " (GMT-5)\n"},   {"IST-5:30", " (GMT+5)\n"},
                             {"NST3:30", " (GMT-3)\n"}};
  OVException e(xFailed, "f", 1, "F", "xFailed");
  e.exceptionTime = 1690000000;  // July: summer time where a zone has it
  for (const ZoneCase& z : kZones) {
    // Created anew for each zone and destroyed at the end of the pass, so the environment is put
    // back before the next zone is set.
    ScopedTimeZone zone(z.zone);
    std::string report = ToStd(OVException::GetReportText(1, &e, nullptr));
    size_t at = report.find("Time: ");
    ASSERT_NE(at, std::string::npos);
    size_t end = report.find('\n', at);
    // The extra character keeps the line break in the cut-out line, because the expected suffixes
    // end with one.
    std::string line = report.substr(at, end - at + 1);
    // The length is tested first because the subtraction is unsigned and would wrap around for a
    // line shorter than the suffix. Requiring strictly more also means that something stands
    // before the suffix.
    EXPECT_TRUE(line.size() > strlen(z.suffix) && line.compare(line.size() - strlen(z.suffix), std::string::npos,
                                                                z.suffix) == 0)
        << z.zone << ": " << line;
  }
}

// Checks which parts of a response body become the server's code, message and time. A body that
// yields nothing leaves those fields empty without failing, and the status still reaches the
// details.
TEST(OVExceptionTest, HttpFailureReadsTheServerFields) {
  struct Case {
    const char* label;
    int status;
    const char* body;
    const char* serverCode;
    const char* serverMessage;
    const char* serverTime;
    const char* details;
  };
  // Element names match in any ASCII case, and only the first child of a name counts, so an empty
  // first Code is not replaced by a second one. For an html root, a title directly below it
  // becomes the message and the status becomes the code, as in \"503\". A title inside head, or an
  // html root with a namespace, gives nothing.
  const Case kCases[] = {
      {"s3 error", 403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Access "
       "Denied</Message><RequestId>1</RequestId><ServerTime>2011-02-03T04:05:06Z</ServerTime></Error>",
       "AccessDenied", "Access Denied", "2011-02-03T04:05:06Z", "Request failed (403) Error Code: AccessDenied"},
      {"names ignore ascii case", 400, "<error><CODE>Bad</CODE></error>", "Bad", "", "", "Request failed (400) Error Code: Bad"},
      {"message only", 500, "<Error><Message>Oops</Message></Error>", "", "Oops", "", "Request failed (500)"},
      {"first child of a name only", 500, "<Error><Code></Code><Code>Second</Code></Error>", "", "", "",
       "Request failed (500)"},
      {"html title", 503, "<html><title>Service Unavailable</title></html>", "503", "Service Unavailable", "",
       "Request failed (503) Error Code: 503"},
      {"title inside head", 503, "<html><head><title>Service Unavailable</title></head></html>", "", "", "",
       "Request failed (503)"},
      {"namespaced html", 502, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><title>Bad Gateway</title></html>", "",
       "", "", "Request failed (502)"},
      {"not xml", 500, "Internal error <b>", "", "", "", "Request failed (500)"},
      {"empty", 0, "", "", "", "", "Request failed (0)"},
      {"error code wins over title", 404, "<Error><Code>NoSuchKey</Code><title>x</title></Error>", "NoSuchKey", "",
       "", "Request failed (404) Error Code: NoSuchKey"},
  };
  for (const Case& c : kCases) {
    OVException e(xHTTPBadResult, "net/TamberHTTP.cpp", 1, "TamberHTTP::MakeRequest", "xHTTPBadResult",
                  "Request failed", c.status, "HTTP/1.1 x\r\n", c.body);
    EXPECT_EQ(ToStd(e.GetServerCode()), c.serverCode) << c.label;
    EXPECT_EQ(ToStd(e.GetServerMessage()), c.serverMessage) << c.label;
    EXPECT_EQ(ToStd(e.GetServerTime()), c.serverTime) << c.label;
    // The details are the message, the status in brackets and, only when a server code was found,
    // \" Error Code: \" with that code. A status of 0 is printed like any other.
    EXPECT_EQ(ToStd(e.GetErrorDetails()), c.details) << c.label;
    EXPECT_EQ(e.GetResultCode(), c.status) << c.label;
    // The body is kept exactly as it was passed, even where it could not be read as XML.
    EXPECT_EQ(ToStd(e.GetBody()), c.body) << c.label;
    EXPECT_EQ(ToStd(e.GetHeaders()), "HTTP/1.1 x\r\n") << c.label;
  }
}

TEST(OVExceptionTest, ReportPrintsTheHttpSectionWhenItMust) {
  ScopedTimeZone utc("UTC");
  // Code 9 with nothing else still prints the section.
  OVException bare(xHTTPBadResult, "h.cpp", 1, "H::M", "xHTTPBadResult", "Failed", 0, "", "");
  std::string report = ToStd(OVException::GetReportText(2, &bare, nullptr));
  EXPECT_NE(report.find("Detailed Message: Failed (0)\nHTTP Result Code: 0\nHTTP Headers:\n\nHTTP Body:\n\nError "
                        "Location: h.cpp:1 H::M\n"),
            std::string::npos)
      << report;

  // Another code prints it for headers, and the server lines for a server code.
  OVException s3(xHTTPRequestFailed, "h.cpp", 2, "H::M", "xHTTPRequestFailed", "Put failed", 403, "A: b\r\n",
                 "<Error><Code>SignatureDoesNotMatch</Code><Message>No match</Message></Error>");
  report = ToStd(OVException::GetReportText(2, &s3, nullptr));
  // The header text ends with its own \\r\\n and the report adds another line break, which gives
  // the blank line before \"HTTP Body:\". The server lines stand between the detailed message and
  // the result code.
  EXPECT_NE(report.find("Detailed Message: Put failed (403) Error Code: SignatureDoesNotMatch\n"
                        "Server Error Code: SignatureDoesNotMatch\nDetailed Server Message: No match\n"
                        "HTTP Result Code: 403\nHTTP Headers:\nA: b\r\n\nHTTP Body:\n<Error><Code>"),
            std::string::npos)
      << report;

  OVException plain(xFileNotFound, "f.cpp", 3, "F::G", "xFileNotFound", kNoInner, "gone");
  // Searching for the bare word works because this code's name, message and place do not contain
  // it. A code such as xHTTPBadResult would match through its name alone.
  EXPECT_EQ(ToStd(OVException::GetReportText(2, &plain, nullptr)).find("HTTP"), std::string::npos);
}

namespace {

// Gives the macros a real call chain: Load passes -1, the assertion in ReadHeader throws, and Load
// catches the exception and sends it on.
class Reader {
 public:
  void ReadHeader(int headerSize) { OV_ASSERT(headerSize >= 0); }
  void Load() {
    try {
      ReadHeader(-1);
    } catch (OVException& e) {
      // Rethrowing adds this function as a further place on the same exception. It does not wrap
      // it in a new one, which the report checks below depend on.
      OV_RETHROW(e);
    }
  }
};

namespace storage {
// A class template inside a namespace, so that the recorded function name has both a namespace and
// template arguments to lose: the test expects just LockingRequest::Write.
template <typename T>
struct LockingRequest {
  void Write(const char* what) {
    if (what) OV_THROW_FORMAT(xFileWriteFailed, "Cannot write %s", what);
  }
};
}  // namespace storage

// A free function in an unnamed namespace, which must be recorded as plain \"Outer\". It adds the
// second and last rethrow place.
void Outer() {
  try {
    Reader().Load();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

}  // namespace

TEST(OVExceptionTest, ThrowMacrosRecordCodeNameAndPlaces) {
  ScopedTimeZone utc("UTC");
  try {
    Outer();
    // FAIL ends the test here, so a macro that does not throw cannot pass unnoticed by skipping
    // the catch block.
    FAIL() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), 89);
    EXPECT_EQ(ToStd(e.GetCodeString()), "xAssertFailed");
    // The assertion macro stores the text of the failed condition as the details.
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "headerSize >= 0");
    EXPECT_EQ(ToStd(e.GetFirstFrame().function), "Reader::ReadHeader");
    // Places run from the throw outward: ReadHeader threw, then Load and Outer each added one on
    // the way up.
    const OVStackFrame* via1 = e.GetFirstFrame().next;
    ASSERT_NE(via1, nullptr);
    EXPECT_EQ(ToStd(via1->function), "Reader::Load");
    ASSERT_NE(via1->next, nullptr);
    EXPECT_EQ(ToStd(via1->next->function), "Outer");
    EXPECT_EQ(via1->next->next, nullptr);

    std::string report = ToStd(OVException::GetReportText(2, &e, "Error"));
    // Both searches must land on the same position, which means the file name follows the label
    // directly, without the folders of the source path.
    EXPECT_EQ(report.find("Error Location: ovexception_test.cpp:"), report.find("Error Location"));
    size_t first = report.find("   via ovexception_test.cpp:");
    size_t second = report.find("   via ovexception_test.cpp:", first + 1);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(report.find("Reader::ReadHeader"), report.find("Reader::Load"));
    // The leading space and the line break tie the match to a whole name at the end of a line.
    EXPECT_LT(report.find("Reader::Load"), report.find(" Outer\n"));
    EXPECT_EQ(report.find("   via ", second + 1), std::string::npos);
    // A second location line would mean that a rethrow had nested an exception instead of adding a
    // place.
    EXPECT_EQ(report.find("Error Location", report.find("Error Location") + 1), std::string::npos);
  }

  try {
    storage::LockingRequest<int>().Write("a.txt");
    FAIL() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), 16);
    EXPECT_EQ(ToStd(e.GetCodeString()), "xFileWriteFailed");
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "Cannot write a.txt");
    EXPECT_EQ(ToStd(e.GetFirstFrame().function), "LockingRequest::Write");
  }

  try {
    // The text goes through the formatter even without arguments, so a literal percent sign has to
    // be doubled.
    OV_THROW_FORMAT(xFileReadFailed, "100%% read");  // a format without arguments
  } catch (const OVException& e) {
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "100% read");
  }

  OVException cause(xConnectFailed, "c", 1, "C", "xConnectFailed");
  try {
    // The cause is passed by address, and the thrown exception keeps a copy of it, so a local
    // variable is fine here.
    OV_THROW_INNER(xHTTPRequestFailed, &cause, "Connect failed");
  } catch (const OVException& e) {
    ASSERT_NE(e.GetNestedException(), nullptr);
    EXPECT_EQ(e.GetNestedException()->GetCode(), 4);
    EXPECT_EQ(ToStd(e.GetCodeString()), "xHTTPRequestFailed");
  }
  try {
    OV_THROW_HTTP(xHTTPBadResult, "Get failed", 404, "", "<Error><Code>NoSuchKey</Code></Error>");
  } catch (const OVException& e) {
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "Get failed (404) Error Code: NoSuchKey");
  }
  try {
    // The name is looked up from the numeric value and not taken from the macro argument's
    // spelling, which would have given \"37\".
    OV_THROW(37, "Cancelled");  // a plain number gets its x-name too
  } catch (const OVException& e) {
    EXPECT_EQ(ToStd(e.GetCodeString()), "xOperationAborted");
    EXPECT_TRUE(e.IsFatal());
  }
}

// Feeds the shortener signatures as compilers spell them. The rule is to keep the function and at
// most the one class around it, and to drop return type, parameters, qualifiers, outer namespaces
// and template arguments.
TEST(OVExceptionTest, ShortFunctionNames) {
  struct Case {
    const char* pretty;
    const char* expected;
  };
  // The harder rows are those where brackets mislead. In operator() the first pair belongs to the
  // name, a function returning a function pointer has its name inside the outer brackets, and
  // nested template arguments must be skipped as a whole. A lambda is reported as the function
  // that contains it, and a conversion operator keeps its target type with the spaces.
  const Case kCases[] = {
      {"void S3Request::WriteFile(const char*, int)", "S3Request::WriteFile"},
      {"int main()", "main"},
      {"static CStr OVException::GetReportText(int, const OVException*, const char*)", "OVException::GetReportText"},
      {"void orvane::net::S3Request::WriteFile()", "S3Request::WriteFile"},
      {"T LockingStorageRequest<T>::WriteFile(const char*) [with T = S3Request]", "LockingStorageRequest::WriteFile"},
      {"OVDisk::OVDisk()", "OVDisk::OVDisk"},
      {"virtual void Foo::Bar() const", "Foo::Bar"},
      {"std::map<int, int> Foo::Get(std::vector<int>)", "Foo::Get"},
      {"const char* {anonymous}::Helper(int)", "Helper"},
      {"void (* Table::Lookup(int))(int)", "Table::Lookup"},
      {"OVDisk::Write(int)::<lambda()>", "OVDisk::Write"},
      {"bool Foo::operator()(int) const", "Foo::operator()"},
      {"bool operator==(const CStr&, const CStr&)", "operator=="},
      {"void Pool<Item<int> >::Put(Item<int>*)", "Pool::Put"},
      {"CStr::operator const char*() const", "CStr::operator const char*"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToStd(OVShortFunctionName(c.pretty)), c.expected) << c.pretty;
  EXPECT_EQ(ToStd(OVShortFunctionName(nullptr)), "");
}

TEST(OVExceptionTest, LevelFiveReportsOnceAtConstructionNotForCopies) {
  // Registered before the first exception is built, so a report made at level 4 would be recorded
  // and fail the check below.
  RecordingReceiver receiver;
  {
    ScopedDebugLevel level(4);
    OVException quiet(xFailed, "q", 1, "Q", "xFailed");
    EXPECT_TRUE(receiver.prints.empty());
  }
  ScopedDebugLevel level(5);
  OVException e(xHTTPBadResult, "net/TamberHTTP.cpp", 7, "TamberHTTP::MakeRequest", "xHTTPBadResult", "Get failed",
                500, "X: y\r\n", "<Error><Code>InternalError</Code></Error>");
  // ASSERT stops the test when nothing was recorded, since the next lines read the first element.
  ASSERT_EQ(receiver.prints.size(), 1u);
  // The report is made after the message and the HTTP fields are filled in.
  EXPECT_EQ(receiver.prints[0], ToStd(OVException::GetReportText(1, &e, "Exception thrown")) + "\n");
  // Finding the server code shows that the body had already been parsed when the constructor made
  // its report.
  EXPECT_NE(receiver.prints[0].find("Server Error Code: InternalError"), std::string::npos);

  // Copies are made in three ways here: by the copy constructor, by Clone, and by the throw below,
  // which copies e into the exception object. The count of recorded prints must stay at one
  // through them.
  OVException copy(e);
  OVException* clone = e.Clone();
  delete clone;
  try {
    throw e;
  } catch (const OVException&) {
  }
  EXPECT_EQ(receiver.prints.size(), 1u);
}

TEST(OVExceptionTest, SerialCountsUpAcrossThreads) {
  // The counter belongs to the process and may already have advanced, so the test checks distances
  // from this value and not fixed numbers.
  int first = NextExceptionSerial();
  EXPECT_GE(first, 1);
  EXPECT_EQ(NextExceptionSerial(), first + 1);
  // Every thread fills a vector of its own, so the pushes need no lock and only the counter itself
  // is shared.
  std::vector<int> seen[4];
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&out] {
      for (int i = 0; i < 1000; ++i) out.push_back(NextExceptionSerial());
    });
  // The vectors are read only after the joins, when no thread can still be writing to them.
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (auto& out : seen) all.insert(out.begin(), out.end());
  // Four threads take 1000 numbers each, and a number handed out twice would collapse in the set
  // and leave fewer than 4000.
  EXPECT_EQ(all.size(), 4000u);
  // first and first + 1 were taken above, so the threads get first + 2 to first + 4001. That span
  // holds exactly 4000 numbers, so with the size check it also proves that none was skipped.
  EXPECT_EQ(*all.begin(), first + 2);
  EXPECT_EQ(*all.rbegin(), first + 4001);
}
