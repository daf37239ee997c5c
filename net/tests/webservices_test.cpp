// The account web services against the account stand-in over HTTPS
// (net/tests/standins/accountserver.py), with the program's real HTTP client,
// XML reader and key manager.
#include "net/TamberWebServices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/StandIn.h"

namespace {

// The '@' must arrive as "%40", so each request with this name also exercises the query encoder.
constexpr const char* kUser = "ann@example.com";
// Chosen to hold a space and the characters that have a meaning inside a query. Sent raw, its '&'
// and '=' would split the value into further parameters, and its '+' would be read as a space.
constexpr const char* kPassword = "p@ss w/rd&=+";
constexpr const char* kTicket = "TICKET-7f3a9c";
// Both sides get this value: the server through "--signing-key" and the client through
// SetShareSigningKey. ShareRefusals changes only the client's copy to provoke a mismatch.
constexpr const char* kSigningKey = "0c5e7a1b-2d4f-4a6b-9c8d-1e2f3a4b5c6d";
// Private keys of 64 hex digits (a prime256v1 scalar each).
constexpr const char* kAccountPrivateKey = "1111111111111111111111111111111111111111111111111111111111111111";
// The server gets this one as a private key, while of the account key it gets just the public half
// derived in SetUp. That difference lets the login test tell a stored pair from a stored public
// key.
constexpr const char* kSubAccountPrivateKey = "2222222222222222222222222222222222222222222222222222222222222222";

using testenv::ToStd;

// The raw (still encoded) values of a request target's query.
std::map<std::string, std::string> RawQuery(const std::string& target) {
  // Values stay encoded on purpose: decoding them here would hide whether the client escaped a
  // character or sent it raw. A name that occurs twice keeps its last value, and order is lost, so
  // QueryNames covers both of these.
  std::map<std::string, std::string> values;
  const size_t question = target.find('?');
  if (question == std::string::npos) return values;
  size_t pos = question + 1;
  // The bound is "<=" so that a final empty piece after a trailing '&' is still read. For
  // "/x?a=1&b" (8 characters) pos starts at 3 and takes "a=1", then at 7 takes "b"; amp becomes 8,
  // pos 9, and the loop ends.
  while (pos <= target.size()) {
    size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    const std::string pair = target.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    // Splits at the first '=', so later ones stay in the value. Without any '=' the position is
    // npos, substr(0, npos) takes the whole piece as the name, and the value is empty.
    values[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return values;
}

// The names of the query in order, to see that nothing was added.
std::vector<std::string> QueryNames(const std::string& target) {
  std::vector<std::string> names;
  const size_t question = target.find('?');
  if (question == std::string::npos) return names;
  size_t pos = question + 1;
  while (pos <= target.size()) {
    size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    // The search for '=' runs on past this piece, so its position counts only if it lies before
    // amp. In "?a&b=1" the first '=' is at 4 but amp is 2, so the name is cut at amp and gives
    // "a". npos is larger than any amp and takes the same way.
    names.push_back(target.substr(pos, target.find('=', pos) < amp ? target.find('=', pos) - pos : amp - pos));
    pos = amp + 1;
  }
  return names;
}

// Joins the function names of the exception's frames, each followed by ';'. Tests search this text
// for one function, so they don't depend on how many frames there are or in which order they come.
std::string FrameFunctions(const OVException& e) {
  std::string out;
  for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next) out += ToStd(f->function) + ";";
  return out;
}

// Raises the debug level for one scope and gives what the debug log file
// gained meanwhile.
class DebugLogCapture {
 public:
  // The log's size is taken before the level changes (members in order).
  explicit DebugLogCapture(int level) : start_(testenv::ReadWholeFile(GetDebugLogPath()).size()), level_(level) {}
  // Reads the log file again and cuts off what was there at construction, so it can be called
  // repeatedly while the capture lives. It relies on the log only growing: substr throws
  // std::out_of_range if the file has become shorter than start_.
  std::string Added() const { return testenv::ReadWholeFile(GetDebugLogPath()).substr(start_); }

 private:
  size_t start_;
  testenv::ScopedDebugLevel level_;
};

// The login reports and withdrawals that reach the monitor.
class LoginEventCollector : public IDebugEventReceiver {
 public:
  // The slot holds a plain pointer to this object, so the destructor has to take it out again
  // before the object goes. It sets the slot to null and does not put back a receiver that was
  // there before.
  LoginEventCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~LoginEventCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }

  void OnDebugPrint(const char*) override {}
  // Keeps just the login reports, recognised by their exact text, because other code may report
  // through the same slot. A report without an exception carries no activity ID to compare and is
  // passed over.
  void OnException(int severity, const OVException* exception, const char* text) override {
    if (std::string(text) != "Error attempting to log in" || exception == nullptr) return;
    severities.push_back(severity);
    activityIds.push_back(exception->GetExceptionActivityID());
  }
  // Withdrawals carry no text to filter by, so each one is recorded, whichever report it belongs
  // to. Tests empty this list before they count.
  void OnClearException(unsigned int activityId) override { cleared.push_back(activityId); }

  // Filled together with activityIds, so the same index in both lists means the same report.
  std::vector<int> severities;
  std::vector<int> activityIds;
  std::vector<unsigned int> cleared;
};

// Each test gets a server process of its own and an empty answer directory, so disks, accounts and
// the request log start afresh. The hosts and the signing key are static settings of
// OVWebServices, shared by the whole process, and have to be undone by hand in TearDown.
class WebServicesTest : public ::testing::Test {
 protected:
  // The order matters: the certificate authority must be in place before the first HTTPS request,
  // the public key is needed for the server's command line, and the host can be set only once the
  // server runs, because it comes from the server object. An ASSERT that fails here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    accountPublicKey_ = ToStd(ECCDerivePublicKey(kAccountPrivateKey));
    ASSERT_FALSE(accountPublicKey_.empty());
    // The answer directory is the channel for changing the server's behaviour later: Answer,
    // ClearAnswer and Drop just write or remove files in it while the server runs.
    server_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", kUser, "--password", kPassword, "--ticket", kTicket,
                                 "--signing-key", kSigningKey, "--account-key", accountPublicKey_,
                                 "--sub-account-key", kSubAccountPrivateKey, "--user-id", "4711",
                                 "--answer-dir", answers_.path()},
        true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    OVWebServices::SetAccountServiceHost(server_->host().c_str());
    OVWebServices::SetShareSigningKey(kSigningKey);
  }

  void TearDown() override {
    // Null brings back the built-in defaults. Without this the next test, or any other code in the
    // process, would go on using the host of a server that is gone.
    OVWebServices::SetAccountServiceHost(nullptr);
    OVWebServices::SetNimboxHelperHost(nullptr);
    OVWebServices::SetS3HelperHost(nullptr);
    OVWebServices::SetShareSigningKey(nullptr);
  }

  // The next answers of one service (by the last part of its path) become
  // status and body; status 0 leaves the status alone.
  void Answer(const std::string& service, int status, const std::string& body) {
    // The files stay until they are overwritten or removed, so a prepared answer holds for all
    // following requests of that service. With status 0 a status file written earlier remains in
    // force, which is why most tests pass 200 explicitly.
    if (status != 0) testenv::WriteWholeFile(answers_.file(service + ".status"), std::to_string(status));
    testenv::WriteWholeFile(answers_.file(service + ".body"), body);
  }
  void ClearAnswer(const std::string& service) {
    // Removing a file that was never written just fails, and the result is ignored, so this may be
    // called whichever of the three exist. Afterwards the service answers from its own logic
    // again.
    unlink(answers_.file(service + ".status").c_str());
    unlink(answers_.file(service + ".body").c_str());
    unlink(answers_.file(service + ".drop").c_str());
  }
  // The next count requests of a service get a cut-off answer.
  void Drop(const std::string& service, int count) {
    // The count is used up by the requests themselves: after Drop(service, 3) the fourth request
    // is answered normally without a ClearAnswer in between.
    testenv::WriteWholeFile(answers_.file(service + ".drop"), std::to_string(count));
  }

  // The log is cumulative over the test, so tests compare sizes before and after a call or look at
  // the last entry. Attempts on a refused port never reach the server and do not appear here.
  std::vector<standin::LoggedRequest> Requests() const { return server_->Requests(); }

  // A login with the test account and every output asked for.
  struct LoginOutcome {
    CStr ticket;
    bool isSubAccount = false;
    CStr errorText;
    CStr userName;
    // Starts at -1 rather than 0 so that a login which leaves the output untouched can be told
    // from one that writes 0 for a missing UserID.
    int32 userID = -1;
    CStr accountStatus;
    // Owns the copy of the failure that the login hands back; empty after a success.
    std::unique_ptr<OVException> exception;
  };
  // Callers vary only the name, the password and the key manager; the other inputs are fixed.
  // Since an exception pointer is passed, failures come back in the outcome and the tests inspect
  // them there instead of catching.
  LoginOutcome Login(const char* user, const char* password, ECCKeyManager* keys = nullptr) {
    LoginOutcome out;
    OVException* exception = nullptr;
    out.ticket = OVWebServices::GetLoginTicket("relay-7", user, password, nullptr, 1700000000, true, nullptr,
                                               "key text", false, 0, keys, &out.isSubAccount, &out.errorText,
                                               &out.userName, &out.userID, &out.accountStatus, &exception);
    // Takes ownership of the returned copy at once, so it is freed with the outcome. After a
    // success the pointer is still null and this does nothing.
    out.exception.reset(exception);
    return out;
  }

  testenv::TempDir answers_;
  std::unique_ptr<standin::StandIn> server_;
  std::string accountPublicKey_;
};

// ---- Login ------------------------------------------------------------------

TEST_F(WebServicesTest, LoginReturnsTicketOutputsAndKeysAndSendsTheWholeQuery) {
  ECCKeyManager keys;
  OVException* exception = nullptr;
  bool isSubAccount = false;
  CStr errorText, userName, accountStatus;
  int32 userID = 0;
  // 2^40 + 5 = 1099511627781 does not fit in 32 bits. If the flags were narrowed on their way into
  // the query, the server would see 5, and the comparison at the end of the test would fail.
  const int64 usageFlags = (int64{1} << 40) + 5;
  // The inputs are picked for the query: a space and a '/' in the host name, a negative timestamp
  // whose sign must survive, and an apostrophe that is expected to pass unescaped.
  const CStr ticket = OVWebServices::GetLoginTicket(
      "relay host/1", kUser, kPassword, nullptr, -12, true, "Ann's PC", "the key", true, usageFlags, &keys,
      &isSubAccount, &errorText, &userName, &userID, &accountStatus, &exception);
  EXPECT_EQ(nullptr, exception);
  EXPECT_STREQ(kTicket, ticket);
  EXPECT_TRUE(isSubAccount) << "IsSubAccount holds TRUE in capitals";
  EXPECT_STREQ("", errorText);
  EXPECT_STREQ(kUser, userName);
  EXPECT_EQ(4711, userID);
  EXPECT_STREQ("active", accountStatus);

  // The public account key is stored without a private part, the
  // sub-account key as a pair.
  const std::string subPublic = ToStd(ECCDerivePublicKey(kSubAccountPrivateKey));
  // The key manager returns a new array that belongs to the caller, hence the unique_ptr. The
  // count of 2 also rules out a key that was stored twice or in a wrong form.
  std::unique_ptr<TamberStringArray> stored(keys.GetPublicKeys());
  ASSERT_EQ(2, stored->GetCount());
  EXPECT_TRUE(stored->Contains(accountPublicKey_.c_str()));
  EXPECT_TRUE(stored->Contains(subPublic.c_str()));
  const unsigned char challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Signing works only where the private part is held. So a signature that verifies under the
  // sub-account's public key proves the pair was stored, and the throw for the account key proves
  // that just its public half was.
  const CStr signature = keys.Sign(challenge, sizeof challenge, subPublic.c_str());
  EXPECT_TRUE(ECCVerify(challenge, sizeof challenge, signature, subPublic.c_str()));
  EXPECT_THROW(keys.Sign(challenge, sizeof challenge, accountPublicKey_.c_str()), OVException);

  const auto requests = Requests();
  ASSERT_EQ(1u, requests.size());
  const std::string& target = requests[0].target;
  // rfind with start position 0 can match nowhere but at the beginning, so this is a "starts with"
  // test and does not search the rest of the target.
  EXPECT_EQ(0u, target.rfind("/sublogin.ashx?", 0)) << target;
  const std::vector<std::string> kNames = {"hostname", "username", "password", "timestamp", "reportusage",
                                           "computername", "machineid", "keyhash", "productid", "versionid",
                                           "platformid", "firstuse", "usageflags"};
  // Compares names, order and number in one go. The map used below could show neither an extra
  // parameter nor a repeated one.
  EXPECT_EQ(kNames, QueryNames(target));
  auto q = RawQuery(target);
  // The expected escapes use lower-case hex digits, and a space becomes '+'. A change of encoder
  // that wrote "%2F" or "%20" would show up in these lines.
  EXPECT_EQ("relay+host%2f1", q["hostname"]);
  EXPECT_EQ("ann%40example.com", q["username"]);
  EXPECT_EQ("p%40ss+w%2frd%26%3d%2b", q["password"]);
  EXPECT_EQ("-12", q["timestamp"]);
  EXPECT_EQ("1", q["reportusage"]);
  EXPECT_EQ("Ann's+PC", q["computername"]);
  EXPECT_EQ(ToStd(GetMachineKey()), q["machineid"]);
  // The key text goes out only as the hexadecimal MD5 of its characters, so the expected value is
  // computed here from the same text.
  CStr keyHash;
  MD5HexOfString("the key", keyHash);
  EXPECT_EQ(ToStd(keyHash), q["keyhash"]);
  EXPECT_EQ("1", q["productid"]);
  EXPECT_EQ("86", q["versionid"]);
  EXPECT_EQ("2", q["platformid"]) << "the Linux build, as the update feed query names it";
  EXPECT_EQ("1", q["firstuse"]);
  EXPECT_EQ(std::to_string(usageFlags), q["usageflags"]);
}

TEST_F(WebServicesTest, LoginDefaultsComputerNameAndKeyHash) {
  // Calls the service directly because Login always supplies a key text and asks for all outputs.
  // Here every output except the exception is null, which also shows that each of them may be left
  // out. The lambda runs at once and lets the outcome be const.
  const LoginOutcome out = [&] {
    OVException* exception = nullptr;
    LoginOutcome o;
    o.ticket = OVWebServices::GetLoginTicket("h", kUser, kPassword, nullptr, 0, false, nullptr, nullptr, false, 0,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &exception);
    o.exception.reset(exception);
    return o;
  }();
  EXPECT_STREQ(kTicket, out.ticket);
  char name[OV_COMPUTER_NAME_MAX];
  ASSERT_TRUE(GetComputerNameUTF8(name, sizeof name));
  auto q = RawQuery(Requests().at(0).target);
  // A null computer name is replaced by the name of this machine, so the expected value has to be
  // built at run time with the same encoding flags the query uses.
  EXPECT_EQ(ToStd(URLEncode(name, true, true, kURLSafeCharacters)), q["computername"]);
  // A null key text gives an empty value and not the MD5 of an empty text, which would be 32 hex
  // digits.
  EXPECT_EQ("", q["keyhash"]);
  // The flags are sent as "0" and not left out when they are false.
  EXPECT_EQ("0", q["reportusage"]);
  EXPECT_EQ("0", q["firstuse"]);
}

TEST_F(WebServicesTest, LoginAnswerVariants) {
  const std::string subPublic = ToStd(ECCDerivePublicKey(kSubAccountPrivateKey));
  struct Case {
    const char* name;
    std::string body;
    const char* ticket;
    const char* userName;
    int32 userID;
    bool isSubAccount;
    const char* accountStatus;
    std::vector<std::string> publicKeys;  // stored in the key manager afterwards
    bool accountKeyPrivate;               // the account key can sign
  };
  // Where an element is missing, the expected outputs are the fallbacks: an empty ticket and
  // status, user ID 0, no sub-account, and as user name the one given for the login. The third
  // case also has an empty SubAccountKey, and a single expected key shows that nothing is stored
  // for it.
  const Case kCases[] = {
      {"missing ticket: empty ticket, other outputs read", "<Success><UserID>9</UserID></Success>", "", kUser, 9,
       false, "", {}, false},
      {"root and names in other letter case",
       "<SUCCESS><loginticket>T2</loginticket><USERNAME>bob</USERNAME><isSubAccount>false</isSubAccount>"
       "<accountstatus>frozen</accountstatus></SUCCESS>",
       "T2", "bob", 0, false, "frozen", {}, false},
      {"account key typed private is stored as a pair",
       std::string("<Success><LoginTicket>T3</LoginTicket><AccountKey type=\"private\">") + kAccountPrivateKey +
           "</AccountKey><SubAccountKey></SubAccountKey></Success>",
       "T3", kUser, 0, false, "", {ToStd(ECCDerivePublicKey(kAccountPrivateKey))}, true},
      {"type compared exactly: \"Public\" is not public",
       std::string("<Success><LoginTicket>T4</LoginTicket><AccountKey type=\"Public\">") + kAccountPrivateKey +
           "</AccountKey></Success>",
       "T4", kUser, 0, false, "", {ToStd(ECCDerivePublicKey(kAccountPrivateKey))}, true},
      {"another root: nothing found, no failure", "<Answer><LoginTicket>X</LoginTicket></Answer>", "", kUser, 0,
       false, "", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("sublogin.ashx", 200, c.body);
    // A new key manager for each case, so the count below covers the keys of this answer alone.
    ECCKeyManager keys;
    LoginOutcome out = Login(kUser, kPassword, &keys);
    EXPECT_EQ(nullptr, out.exception.get());
    EXPECT_STREQ("", out.errorText);
    EXPECT_STREQ(c.ticket, out.ticket);
    EXPECT_STREQ(c.userName, out.userName);
    EXPECT_EQ(c.userID, out.userID);
    EXPECT_EQ(c.isSubAccount, out.isSubAccount);
    EXPECT_STREQ(c.accountStatus, out.accountStatus);
    std::unique_ptr<TamberStringArray> stored(keys.GetPublicKeys());
    // An ASSERT, so a wrong count ends the whole test instead of going on to the next case. An
    // expected count of 0 checks that answers without keys leave the manager empty.
    ASSERT_EQ(static_cast<int>(c.publicKeys.size()), stored->GetCount());
    for (const std::string& key : c.publicKeys) {
      EXPECT_TRUE(stored->Contains(key.c_str())) << key;
      const unsigned char data[16] = {7};
      // Contains sees only public keys, which look the same for a pair and for a public key alone.
      // Signing is what shows that the private part was kept.
      if (c.accountKeyPrivate) {
        EXPECT_TRUE(keys.Sign(data, sizeof data, key.c_str()).NotEmpty());
      }
    }
  }
}

TEST_F(WebServicesTest, FailedLoginsGiveTheirTextAndACopyAndNeverThrow) {
  // A wrong password: 403, "Unable to login." with the service's message.
  LoginOutcome wrong = Login(kUser, "wrong");
  EXPECT_STREQ("", wrong.ticket);
  EXPECT_STREQ("The user name or password is incorrect.", wrong.errorText);
  ASSERT_NE(nullptr, wrong.exception.get());
  // 403 is the one status that the login turns into xAccountLoginFailed. The 500 further down
  // gives xHTTPBadResult, so callers can tell refused credentials from a service in trouble by the
  // code alone.
  EXPECT_EQ(xAccountLoginFailed, wrong.exception->GetCode());
  EXPECT_STREQ("Unable to login. (403) Error Code: InvalidLogin", wrong.exception->GetErrorDetails());
  EXPECT_EQ(403, wrong.exception->GetResultCode());
  EXPECT_NE(std::string::npos, ToStd(wrong.exception->GetBody()).find("InvalidLogin"));

  // A user name with an empty password is sent.
  size_t sent = Requests().size();
  // Only a login where both name and password are missing is refused locally. One with a name is
  // for the service to judge, so the request count has to go up by one.
  LoginOutcome emptyPassword = Login(kUser, "");
  EXPECT_EQ(sent + 1, Requests().size());
  ASSERT_NE(nullptr, emptyPassword.exception.get());
  EXPECT_EQ(xAccountLoginFailed, emptyPassword.exception->GetCode());

  // Both empty: refused before any request, with the lengths in the message.
  struct Case {
    const char* user;
    const char* password;
  };
  // Null and empty must be treated alike, also in a mixed pair. The unchanged request count shows
  // that the refusal happens before anything is sent.
  for (const Case& c : {Case{"", ""}, Case{nullptr, nullptr}, Case{nullptr, ""}}) {
    sent = Requests().size();
    LoginOutcome missing = Login(c.user, c.password);
    EXPECT_EQ(sent, Requests().size());
    EXPECT_STREQ("", missing.ticket);
    ASSERT_NE(nullptr, missing.exception.get());
    EXPECT_EQ(xMissingLoginInformation, missing.exception->GetCode());
    EXPECT_NE(std::string::npos, ToStd(missing.exception->GetErrorDetails()).find("0 characters"));
    EXPECT_NE(std::string::npos, ToStd(missing.exception->GetErrorDetails()).find("contact support"));
    // There was no server to supply a message here, so the error text falls back to the
    // exception's chain text.
    EXPECT_EQ(ToStd(missing.exception->GetChainText()), ToStd(missing.errorText));
  }

  // Other statuses and answers that are not XML: xHTTPBadResult, empty message.
  Answer("sublogin.ashx", 500, "<Error><Code>Busy</Code><Message>Try later.</Message></Error>");
  LoginOutcome busy = Login(kUser, kPassword);
  ASSERT_NE(nullptr, busy.exception.get());
  EXPECT_EQ(xHTTPBadResult, busy.exception->GetCode());
  // The details are a lead text, then " (status)", then the server's code. The lead is "Unable to
  // login." for the 403 above and empty here, which is why this text begins with a space.
  EXPECT_STREQ(" (500) Error Code: Busy", busy.exception->GetErrorDetails());
  EXPECT_STREQ("Try later.", busy.errorText);
  // The answer breaks off inside the ticket. The fragment "cut" must not come out as a ticket,
  // although the status says 200.
  Answer("sublogin.ashx", 200, "<Success><LoginTicket>cut");
  LoginOutcome cut = Login(kUser, kPassword);
  ASSERT_NE(nullptr, cut.exception.get());
  EXPECT_STREQ("", cut.ticket);
  EXPECT_EQ(xHTTPBadResult, cut.exception->GetCode());
  EXPECT_EQ(200, cut.exception->GetResultCode());

  // Errors without a server message give the chain text; the error text alone
  // may be asked for.
  ClearAnswer("sublogin.ashx");
  // Has to stay alive as long as its port is in use below, so it is a local of the test and not a
  // temporary.
  const testenv::RefusedPort refused;
  OVWebServices::SetAccountServiceHost(("localhost:" + std::to_string(refused.port())).c_str());
  CStr errorText;
  // Both the exception pointer and most outputs are null here, and the failure must still not be
  // thrown: the caller sees just an empty ticket and the text.
  const CStr none = OVWebServices::GetLoginTicket("h", kUser, kPassword, nullptr, 0, false, "pc", nullptr, false,
                                                  0, nullptr, nullptr, &errorText, nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ("", none);
  EXPECT_EQ(0u, ToStd(errorText).rfind("xConnectFailed - ", 0)) << ToStd(errorText);
}

TEST_F(WebServicesTest, FailedLoginsShareOneActivityIdUntilASuccessWithdrawsIt) {
  LoginEventCollector events;
  // Start from no pending error, whatever ran before in this process.
  ASSERT_STREQ(kTicket, Login(kUser, kPassword).ticket);
  events.cleared.clear();

  // Three different ways to fail: refused by the service, refused locally for lack of credentials,
  // and no connection. All of them must join the same pending error.
  LoginOutcome first = Login(kUser, "wrong");
  LoginOutcome second = Login("", "");
  const testenv::RefusedPort refused;
  OVWebServices::SetAccountServiceHost(("localhost:" + std::to_string(refused.port())).c_str());
  LoginOutcome third = Login(kUser, kPassword);
  ASSERT_EQ(3u, events.activityIds.size());
  // Round brackets make this a vector of three elements with the value 2; with braces it would be
  // the two elements 3 and 2.
  EXPECT_EQ(std::vector<int>(3, 2), events.severities) << "reported as errors";
  const int id = events.activityIds[0];
  EXPECT_NE(0, id);
  EXPECT_EQ(id, events.activityIds[1]);
  EXPECT_EQ(id, events.activityIds[2]);
  EXPECT_TRUE(events.cleared.empty());

  // The next success withdraws exactly that report, once.
  OVWebServices::SetAccountServiceHost(server_->host().c_str());
  EXPECT_STREQ(kTicket, Login(kUser, kPassword).ticket);
  // The list must hold exactly this one ID. The cast is needed because reports are recorded as int
  // while withdrawals arrive as unsigned int. The second success below adds nothing, since no
  // error is pending any more.
  EXPECT_EQ(std::vector<unsigned int>{static_cast<unsigned int>(id)}, events.cleared);
  EXPECT_STREQ(kTicket, Login(kUser, kPassword).ticket);
  EXPECT_EQ(1u, events.cleared.size());

  // A later failure starts a new id.
  Login(kUser, "wrong");
  ASSERT_EQ(4u, events.activityIds.size());
  EXPECT_NE(0, events.activityIds[3]);
  // The success above closed the first error, so this failure must not be tied to the withdrawn
  // report by reusing its ID.
  EXPECT_NE(id, events.activityIds[3]);

  // The operation's location is on the reported failure's way.
  ASSERT_NE(nullptr, third.exception.get());
  EXPECT_NE(std::string::npos, FrameFunctions(*third.exception).find("GetLoginTicketWebService"));

  // Below level 3 nothing is reported, and the id is still kept for clearing.
  {
    // Here the capture serves to lower the level to 2 for this block; its text is not read. The
    // level has to be back up before the login after the block.
    DebugLogCapture quiet(2);
    Login(kUser, "wrong");
  }
  EXPECT_EQ(4u, events.activityIds.size());
  EXPECT_STREQ(kTicket, Login(kUser, kPassword).ticket);
  ASSERT_FALSE(events.cleared.empty());
  // The failure made at level 2 added no report, so the last known ID is still activityIds[3]. The
  // next success must withdraw that one, which shows that the quiet failure neither dropped nor
  // replaced the pending ID.
  EXPECT_EQ(static_cast<unsigned int>(events.activityIds[3]), events.cleared.back());
}

// ---- Online disks -----------------------------------------------------------

TEST_F(WebServicesTest, BucketListReadsEveryTakenElement) {
  OVWebServices::SetNimboxHelperHost("nx.helper.test");
  const std::string ak = "AKIAEXAMPLE";
  CStr akHash;
  MD5HexOfString(ak.c_str(), akHash);
  // Builds a name of the form "ov2-", MD5 of the access key, region, '/', display name. From this
  // the list must work out type 2 and the display name "Photos"; the hash has to match the
  // AccessKey element in the same record.
  const std::string v2Name = "ov2-" + ToStd(akHash) + "-eu/Photos";
  Answer("bucketlist.ashx", 200,
         "<SUCCESS>"
         "<Bucket><AccessKey>" + ak + "</AccessKey><SecretKey>sk1</SecretKey><BucketName>" + v2Name +
             "</BucketName><AccountType>s3shared</AccountType><AccountName>Ann</AccountName>"
             "<BucketPassword>pw1</BucketPassword><Access>1</Access><BucketID>77</BucketID>"
             "<LegacyDecryptionKeys>old1,old2,,old3</LegacyDecryptionKeys><DisabledFeatures>6</DisabledFeatures>"
             "<KestrumServer>h12.helper.test</KestrumServer><BackupVaultActionRequired>2</BackupVaultActionRequired>"
             "</Bucket>"
             "<bucket><AccessKey>a</AccessKey><SecretKey>s</SecretKey><BucketName>lower</BucketName></bucket>"
             "<Bucket><AccessKey>a</AccessKey><SecretKey>s</SecretKey><BucketName>glacier-disk</BucketName>"
             "<AccountType>glacier</AccountType></Bucket>"
             "<Bucket><accesskey>nxak</accesskey><SECRETKEY>nxsk</SECRETKEY><bucketname>nxov2-us-Docs</bucketname>"
             "<AccountType>nimbox</AccountType></Bucket>"
             "<Bucket><AccessKey>own</AccessKey><SecretKey>ownsk</SecretKey><BucketName>my-bucket</BucketName>"
             "<AccountType>s3personal</AccountType></Bucket>"
             "<Bucket><AccessKey>x</AccessKey><SecretKey>y</SecretKey><BucketName>Plain</BucketName></Bucket>"
             "<Note>ignored</Note>"
             "</SUCCESS>");
  std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, true, "yes"));
  // Six disk elements are sent and four are taken. The lower-case "bucket" is skipped because that
  // name is compared exactly, and the one with the type "glacier" because the kind is not known.
  // The root and the children match in any letter case, as the "Nimbox" record with "accesskey"
  // and "SECRETKEY" shows.
  ASSERT_EQ(4, list->GetCount());

  FoundBucketInfo* shared = list->GetAt(0);
  EXPECT_STREQ(v2Name.c_str(), shared->fileName);
  EXPECT_STREQ("AKIAEXAMPLE", shared->accessKey);
  EXPECT_STREQ("sk1", shared->secretKey);
  // accountType comes from the AccountType text: "s3personal" is 0, "s3shared" is 1, "nimbox" is
  // 2. The separate field type follows the form of the bucket name: a plain name is 0, "ov2-" is 2
  // and "nxov2-" is 3.
  EXPECT_EQ(1, shared->accountType);
  EXPECT_EQ(2, shared->type);
  EXPECT_STREQ("Photos", shared->displayName);
  EXPECT_STREQ("Ann", shared->accountNickname);
  EXPECT_STREQ("pw1", shared->password);
  EXPECT_EQ(1, shared->access);
  EXPECT_EQ(77, shared->bucketID);
  EXPECT_EQ(6, shared->disabledFeatures);
  EXPECT_STREQ("h12.helper.test", shared->kestrumServer);
  EXPECT_EQ(2, shared->backupVaultActionRequired);
  // "old1,old2,,old3" has an empty entry between the two commas; it is dropped, which leaves three
  // keys.
  ASSERT_EQ(3, shared->legacyDecryptionKeys.GetCount());
  EXPECT_STREQ("old1,old2,old3", shared->legacyDecryptionKeys.Join(","));

  FoundBucketInfo* nimbox = list->GetAt(1);
  EXPECT_STREQ("nxov2-us-Docs", nimbox->fileName);
  EXPECT_EQ(2, nimbox->accountType);
  EXPECT_EQ(3, nimbox->type);
  EXPECT_STREQ("Docs", nimbox->displayName);
  EXPECT_STREQ("nx.helper.test", nimbox->kestrumServer) << "the Nimbox default helper host";
  EXPECT_STREQ("", nimbox->accountNickname);
  EXPECT_STREQ("", nimbox->password);
  // The record has no Access element, and the value then is 3, not 0. The other missing numbers,
  // such as BucketID, do read as 0.
  EXPECT_EQ(3, nimbox->access);
  EXPECT_EQ(0, nimbox->bucketID);
  EXPECT_EQ(0, nimbox->legacyDecryptionKeys.GetCount());

  FoundBucketInfo* personal = list->GetAt(2);
  EXPECT_EQ(0, personal->accountType);
  EXPECT_EQ(0, personal->type);
  EXPECT_STREQ("my-bucket", personal->displayName);
  // No S3 helper host was set in this test, so the built-in one is expected, while the record
  // above gets the Nimbox host set at the start.
  EXPECT_STREQ(OVWebServices::kDefaultS3HelperHost, personal->kestrumServer);

  EXPECT_EQ(1, list->GetAt(3)->accountType) << "a missing AccountType is the service's Amazon S3 account";
  EXPECT_STREQ("Plain", list->GetAt(3)->fileName);

  const std::string target = Requests().back().target;
  // The flag becomes "1" or "0", whereas the last argument is passed on as the text it is. The
  // next test shows that a null there leaves the whole parameter out.
  EXPECT_EQ("/bucketlist.ashx?loginticket=TICKET-7f3a9c&personalaws=1&getsecretkey=yes", target);
}

TEST_F(WebServicesTest, BucketListQueryEncodesTheTicketAndLeavesOutMissingOptions) {
  std::unique_ptr<FoundBucketInfoList> list;
  // The server refuses this made-up ticket, so the call throws. The request has been logged by
  // then, and its encoding is what the test is after. After the throw the list pointer is still
  // empty.
  EXPECT_THROW(list.reset(OVWebServices::GetBucketList("a b/c&d", nullptr, false, nullptr)), OVException);
  EXPECT_EQ("/bucketlist.ashx?loginticket=a+b%2fc%26d&personalaws=0", Requests().back().target);

  list.reset(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
  // An account without disks gives a list object with no entries and not a null pointer.
  EXPECT_EQ(0, list->GetCount());
}

TEST_F(WebServicesTest, BucketListFailures) {
  // The three elements a disk cannot do without. Cases add to this text or leave one out, so each
  // failure has a single cause.
  const std::string good = "<AccessKey>a</AccessKey><SecretKey>s</SecretKey><BucketName>n</BucketName>";
  struct Case {
    const char* name;
    int status;
    std::string body;
    int code;
    const char* details;
  };
  // The details tell the stages apart. Text that is not XML names the operation and the status, a
  // record that lacks an element says so, and a well-formed answer with another root gives empty
  // details. One bad record fails the whole list, even after a good one.
  const Case kCases[] = {
      {"no AccessKey", 200, "<Success><Bucket><SecretKey>s</SecretKey><BucketName>n</BucketName></Bucket></Success>",
       xXMLParseFailed, "Missing required element"},
      {"no SecretKey", 200, "<Success><Bucket><AccessKey>a</AccessKey><BucketName>n</BucketName></Bucket></Success>",
       xXMLParseFailed, "Missing required element"},
      {"no BucketName in the second disk", 200,
       "<Success><Bucket>" + good + "</Bucket><Bucket><AccessKey>a</AccessKey><SecretKey>s</SecretKey></Bucket></Success>",
       xXMLParseFailed, "Missing required element"},
      {"negative BackupVaultActionRequired", 200,
       "<Success><Bucket>" + good + "<BackupVaultActionRequired>-1</BackupVaultActionRequired></Bucket></Success>",
       xAssertFailed, "0 <= bvv"},
      {"another root", 200, "<Buckets><Bucket>" + good + "</Bucket></Buckets>", xXMLParseFailed, ""},
      {"not XML", 200, "Service Unavailable", xXMLParseFailed, "Failed to parse get online disk list response (200)"},
      {"error status", 503, "<Error><Code>SlowDown</Code></Error>", xHTTPBadResult, " (503) Error Code: SlowDown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("bucketlist.ashx", c.status, c.body);
    const size_t before = Requests().size();
    try {
      std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
      // Reached only if the call did not throw; the unique_ptr then still frees the list that came
      // back. ADD_FAILURE raises no exception here, so the catch below is not entered by it.
      ADD_FAILURE() << "no failure";
    } catch (const OVException& e) {
      EXPECT_EQ(c.code, e.GetCode());
      EXPECT_STREQ(c.details, e.GetErrorDetails());
      EXPECT_NE(std::string::npos, FrameFunctions(e).find("OVWebServices::GetBucketList"));
    }
    EXPECT_EQ(before + 1, Requests().size()) << "answers are never asked for again";
  }
  // A wrong ticket: the service's 403 is no login failure here.
  ClearAnswer("bucketlist.ashx");
  try {
    std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList("stale", nullptr, false, nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_EQ(403, e.GetResultCode());
    EXPECT_STREQ("InvalidTicket", e.GetServerCode());
  }
}

TEST_F(WebServicesTest, BucketListRetriesTransportFailuresOnly) {
  // Three cut-off answers, then a good one: four requests, one second apart.
  Drop("bucketlist.ashx", 3);
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0, list->GetCount());
  EXPECT_EQ(4u, Requests().size());
  // Four attempts have three waits of one second between them, 3000 ms in all. The limit of 2900
  // leaves some room for timer inaccuracy, and the steady clock is not affected when the system
  // time is set.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));

  // Four cut-off answers: the last failure comes out after the fourth try.
  Drop("bucketlist.ashx", 4);
  try {
    list.reset(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    // The failure that comes out is still marked as retryable: the retries are used up, but the
    // kind of failure has not changed.
    EXPECT_TRUE(e.IsRetryable()) << ToStd(e.GetChainText());
    EXPECT_NE(std::string::npos, FrameFunctions(e).find("OVWebServices::GetBucketList"));
  }
  // Four requests from the first call and four from this one. A fifth try would make it 9.
  EXPECT_EQ(8u, Requests().size());

  // Nothing listening at all: the same four attempts, then the refusal.
  const testenv::RefusedPort refused;
  OVWebServices::SetAccountServiceHost(("localhost:" + std::to_string(refused.port())).c_str());
  start = std::chrono::steady_clock::now();
  try {
    list.reset(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    EXPECT_EQ(xConnectFailed, e.GetCode());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));

  // Other operations are not retried.
  OVWebServices::SetAccountServiceHost(server_->host().c_str());
  Drop("managebucket.ashx", 1);
  EXPECT_THROW(OVWebServices::DeleteBucket(kTicket, "x", nullptr), OVException);
  // One more than the 8 before. The four attempts on the refused port reached no server, and the
  // single delete was not repeated, as it may already have taken effect when its answer was cut
  // off.
  EXPECT_EQ(9u, Requests().size());
}

TEST_F(WebServicesTest, CreateListAndDeleteOnlineDisks) {
  // The two numbers are the account type and the region: 1 and 1 turn into "s3managed" and "eu",
  // while 2 and 0 further down turn into "nimbox" and "us". The returned record belongs to the
  // caller.
  std::unique_ptr<FoundBucketInfo> s3(OVWebServices::CreateBucket(kTicket, "Family Photos", 1, 1, nullptr));
  ASSERT_NE(nullptr, s3.get());
  EXPECT_EQ(1, s3->accountType);
  EXPECT_EQ(2, s3->type);
  EXPECT_STREQ("Family Photos", s3->displayName);
  EXPECT_STREQ("standin-secret", s3->secretKey);
  EXPECT_STREQ(OVWebServices::kDefaultS3HelperHost, s3->kestrumServer);
  EXPECT_EQ("/managebucket.ashx?request=createbucket&loginticket=TICKET-7f3a9c&bucketname=Family+Photos"
            "&buckettype=s3managed&location=eu",
            Requests().back().target);

  std::unique_ptr<FoundBucketInfo> nx(OVWebServices::CreateBucket(kTicket, "Docs/2024", 2, 0, nullptr));
  ASSERT_NE(nullptr, nx.get());
  EXPECT_EQ(2, nx->accountType);
  EXPECT_EQ(3, nx->type);
  // The record carries the full bucket name that the service made up, not the name asked for. The
  // '/' of the name is escaped in the query but comes back plain.
  EXPECT_STREQ("nxov2-us-Docs/2024", nx->fileName);
  EXPECT_STREQ(OVWebServices::kDefaultNimboxHelperHost, nx->kestrumServer);
  EXPECT_EQ("/managebucket.ashx?request=createbucket&loginticket=TICKET-7f3a9c&bucketname=Docs%2f2024"
            "&buckettype=nimbox&location=us",
            Requests().back().target);

  std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
  ASSERT_EQ(2, list->GetCount());
  EXPECT_STREQ(s3->fileName, list->GetAt(0)->fileName);
  EXPECT_EQ(s3->bucketID, list->GetAt(0)->bucketID);
  // Guards the comparison above it: two IDs that were never read would both be 0 and compare
  // equal.
  EXPECT_NE(0, s3->bucketID);

  // Deletes by the name the disk was created with. The list read afterwards must hold just the
  // other disk, which shows that the request took effect on the service.
  OVWebServices::DeleteBucket(kTicket, "Family Photos", nullptr);
  EXPECT_EQ("/managebucket.ashx?request=deletebucket&loginticket=TICKET-7f3a9c&bucketname=Family+Photos",
            Requests().back().target);
  list.reset(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
  ASSERT_EQ(1, list->GetCount());
  EXPECT_STREQ("nxov2-us-Docs/2024", list->GetAt(0)->fileName);

  // Deleting what is gone: the service's 404 as xHTTPBadResult.
  try {
    OVWebServices::DeleteBucket(kTicket, "Family Photos", nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_EQ(404, e.GetResultCode());
  }
}

TEST_F(WebServicesTest, CreateAnswerVariants) {
  // A disk of a kind this program cannot use: no record, no failure.
  Answer("managebucket.ashx", 200,
         "<Bucket><AccessKey>a</AccessKey><SecretKey>s</SecretKey><BucketName>n</BucketName>"
         "<AccountType>tape</AccountType></Bucket>");
  // Null is a regular result here, so callers have to test for it besides catching exceptions.
  EXPECT_EQ(nullptr, OVWebServices::CreateBucket(kTicket, "n", 1, 0, nullptr));

  struct Case {
    const char* name;
    int status;
    const char* body;
    int code;
    const char* details;
  };
  // Unlike in the disk list, a wrong root and broken XML give the same text here. The third case
  // shows that the root is accepted in lower case: it gets as far as the missing children and does
  // not fail at the root.
  const Case kCases[] = {
      {"no Bucket root", 200, "<Success><Bucket/></Success>", xXMLParseFailed,
       "Failed to parse create online disk response (200)"},
      {"not XML", 200, "<Bucket>", xXMLParseFailed, "Failed to parse create online disk response (200)"},
      {"missing child", 200, "<bucket><AccessKey>a</AccessKey></bucket>", xXMLParseFailed, "Missing required element"},
      {"refused", 409, "<Error><Code>BucketExists</Code></Error>", xHTTPBadResult, " (409) Error Code: BucketExists"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("managebucket.ashx", c.status, c.body);
    try {
      std::unique_ptr<FoundBucketInfo> info(OVWebServices::CreateBucket(kTicket, "n", 1, 0, nullptr));
      ADD_FAILURE() << "no failure";
    } catch (const OVException& e) {
      EXPECT_EQ(c.code, e.GetCode());
      EXPECT_STREQ(c.details, e.GetErrorDetails());
    }
  }
}

// ---- Amazon S3 accounts -----------------------------------------------------

TEST_F(WebServicesTest, AwsAccountsPutAndGet) {
  // The values hold '&', '/', '+', '=' and spaces. Each must come out escaped, or the server would
  // split or alter the keys.
  OVWebServices::AddUpdateAwsAccount(kTicket, "Work & Home", "AKIA/1", "a+b/c=d e", nullptr);
  EXPECT_EQ("/manageawsaccount.ashx?request=put&loginticket=TICKET-7f3a9c&nickname=Work+%26+Home"
            "&accesskey=AKIA%2f1&secretkey=a%2bb%2fc%3dd+e",
            Requests().back().target);
  // A null secret key leaves the parameter out entirely. This must stay distinct from an empty
  // one, which further down is sent as "secretkey=" and removes the stored key.
  OVWebServices::AddUpdateAwsAccount(kTicket, "Old", "AKIA2", nullptr, nullptr);
  EXPECT_EQ("/manageawsaccount.ashx?request=put&loginticket=TICKET-7f3a9c&nickname=Old&accesskey=AKIA2",
            Requests().back().target);

  std::unique_ptr<FoundAwsAccountInfoList> list(OVWebServices::GetAwsAccounts(kTicket, nullptr));
  EXPECT_EQ("/manageawsaccount.ashx?loginticket=TICKET-7f3a9c&request=get", Requests().back().target);
  ASSERT_EQ(2, list->GetCount());
  EXPECT_STREQ("Work & Home", list->GetAt(0)->nickname);
  EXPECT_STREQ("AKIA/1", list->GetAt(0)->accessKey);
  EXPECT_EQ(1, list->GetAt(0)->hasSecretKey);
  EXPECT_STREQ("Old", list->GetAt(1)->nickname);
  EXPECT_EQ(0, list->GetAt(1)->hasSecretKey);

  // A put without secret key keeps the one the service holds.
  OVWebServices::AddUpdateAwsAccount(kTicket, "Work & Home", "AKIA3", nullptr, nullptr);
  list.reset(OVWebServices::GetAwsAccounts(kTicket, nullptr));
  // Reading the list back shows that the put replaced the access key of the entry with the same
  // nickname and did not add a second entry at the front.
  EXPECT_STREQ("AKIA3", list->GetAt(0)->accessKey);
  EXPECT_EQ(1, list->GetAt(0)->hasSecretKey);

  // An empty secret key is sent as such and takes the held one back.
  OVWebServices::AddUpdateAwsAccount(kTicket, "Work & Home", "AKIA3", "", nullptr);
  EXPECT_EQ("/manageawsaccount.ashx?request=put&loginticket=TICKET-7f3a9c&nickname=Work+%26+Home"
            "&accesskey=AKIA3&secretkey=",
            Requests().back().target);
  list.reset(OVWebServices::GetAwsAccounts(kTicket, nullptr));
  EXPECT_STREQ("AKIA3", list->GetAt(0)->accessKey);
  EXPECT_EQ(0, list->GetAt(0)->hasSecretKey);

  // A 500 with an empty body has no code or message to read, and the call must still fail because
  // of the status alone.
  Answer("manageawsaccount.ashx", 500, "");
  EXPECT_THROW(OVWebServices::AddUpdateAwsAccount(kTicket, "n", "a", nullptr, nullptr), OVException);
}

TEST_F(WebServicesTest, AwsAccountAnswerVariants) {
  Answer("manageawsaccount.ashx", 200,
         "<success><awsaccounts>"
         "<AwsAccount><nickname>A</nickname><ACCESSKEY>K1</ACCESSKEY><HasSecretKey>1 (yes)</HasSecretKey></AwsAccount>"
         "<awsaccount><Nickname>skipped</Nickname><AccessKey>K</AccessKey><HasSecretKey>1</HasSecretKey></awsaccount>"
         "<AwsAccount><Nickname>B</Nickname><AccessKey>K2</AccessKey><HasSecretKey>true</HasSecretKey></AwsAccount>"
         "</awsaccounts></success>");
  std::unique_ptr<FoundAwsAccountInfoList> list(OVWebServices::GetAwsAccounts(kTicket, nullptr));
  // Three account elements are sent and two are taken: "awsaccount" in lower case is skipped,
  // while the root, the container and the children match in any case.
  ASSERT_EQ(2, list->GetCount());
  EXPECT_STREQ("A", list->GetAt(0)->nickname);
  EXPECT_EQ(1, list->GetAt(0)->hasSecretKey);
  EXPECT_STREQ("B", list->GetAt(1)->nickname);
  EXPECT_EQ(0, list->GetAt(1)->hasSecretKey) << "only a text beginning with '1' counts";

  struct Case {
    const char* name;
    const char* body;
    const char* details;
  };
  // A missing container and a wrong root both fail with empty details. An account without
  // HasSecretKey is an error and is not read as "no key".
  const Case kCases[] = {
      {"no AwsAccounts", "<Success><AwsAccount/></Success>", ""},
      {"no Success root", "<AwsAccounts/>", ""},
      {"no HasSecretKey", "<Success><AwsAccounts><AwsAccount><Nickname>A</Nickname><AccessKey>K</AccessKey>"
                          "</AwsAccount></AwsAccounts></Success>",
       "Missing required element"},
      {"not XML", "<Success>", "Failed to parse get online disk list response (200)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("manageawsaccount.ashx", 200, c.body);
    try {
      list.reset(OVWebServices::GetAwsAccounts(kTicket, nullptr));
      ADD_FAILURE() << "no failure";
    } catch (const OVException& e) {
      EXPECT_EQ(xXMLParseFailed, e.GetCode());
      EXPECT_STREQ(c.details, e.GetErrorDetails());
    }
  }
}

// ---- File sharing -----------------------------------------------------------

TEST_F(WebServicesTest, ShareIsSignedAndAnswered) {
  // Of these arguments only the expiration date travels in the query. Paths, display name and
  // ticket go out as headers, which the checks on the logged request confirm.
  std::unique_ptr<PublishedFileInfo> info(OVWebServices::PublishFile(
      kTicket, "2027-01-31 12:00", "/Shared/Reports/Q4 report.pdf", "C:\\Users\\Ann\\Q4 report.pdf",
      "Q4 report.pdf", nullptr));
  ASSERT_NE(nullptr, info.get());
  EXPECT_STREQ("Q4 report.pdf", info->fileName);
  EXPECT_STREQ("/Shared/Reports/Q4 report.pdf", info->fullPath);
  // The local path was sent as a header but is not filled into the result, so callers cannot read
  // it back from here.
  EXPECT_STREQ("", info->localPath);
  ASSERT_EQ(1, info->links.GetCount());
  // Only the first 24 characters, the whole length of the prefix, are compared, because the
  // service chooses the rest of the link.
  EXPECT_EQ(0, strncmp("https://share.invalid/s/", info->links.GetAt(0)->link, 24));
  EXPECT_STREQ("2027-01-31 12:00", info->links.GetAt(0)->expirationdate);
  EXPECT_STREQ("", info->links.GetAt(0)->memo);
  EXPECT_STREQ("active", info->links.GetAt(0)->status);

  const standin::LoggedRequest request = Requests().back();
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ("/backend/Shares.ashx?action=createfileshare&expirationdate=2027-01-31+12%3a00", request.target);
  EXPECT_EQ("Q4 report.pdf", request.Header("X-File-Display-Name"));
  EXPECT_EQ("C:\\Users\\Ann\\Q4 report.pdf", request.Header("X-Local-File-Path"));
  EXPECT_EQ("text/xml", request.Header("Content-Type"));

  // The header text on its own: the signature checks out under the key.
  const CStr headers = OVWebServices::GetPublishedFileHeaders(kTicket, "/a/b", "C:\\b", "b");
  CStr date;
  ASSERT_TRUE(GetHeaderValue("Date: ", headers, date));
  // The date is part of what gets signed, so it has to be the current time and not a fixed text.
  // Five seconds allow for the time between the call and this check.
  EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(ParseRFC1123Date(date)), 5.0);
  unsigned char digest[20];
  // The signed text is the ticket, the network path and the date, joined by line feeds. The date
  // is taken from the headers themselves, since a second clock reading could differ by a second
  // and change the whole signature.
  ComputeHMACSHA1((std::string(kTicket) + "\n/a/b\n" + ToStd(date)).c_str(), kSigningKey, digest);
  // The 20 bytes of HMAC-SHA1 give 28 Base64 characters including one '=' of padding.
  const CStr authorization = Base64EncodeToCStr(digest, 20, '=', '+', '/');
  // Compares the complete text, which fixes the order of the headers and the CRLF after each, the
  // last one included.
  EXPECT_EQ("Date: " + ToStd(date) + "\r\nX-File-Display-Name: b\r\nX-Local-File-Path: C:\\b\r\n"
                "X-Network-File-Path: /a/b\r\nX-Login-Ticket: " + kTicket + "\r\nAuthorization: " +
                ToStd(authorization) + "\r\nContent-Type: text/xml\r\n",
            ToStd(headers));
}

TEST_F(WebServicesTest, ShareRefusals) {
  // A key the service does not share: its 403.
  OVWebServices::SetShareSigningKey("00000000-0000-0000-0000-000000000000");
  try {
    std::unique_ptr<PublishedFileInfo> info(OVWebServices::PublishFile(kTicket, "", "/a", "b", "a", nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_EQ(403, e.GetResultCode());
  }
  const size_t sent = Requests().size();
  EXPECT_EQ(1u, sent);

  // Refused before sending: no key configured, or a value that would add
  // header lines.
  struct Case {
    const char* name;
    const char* key;
    const char* networkPath;
    const char* displayName;
    int code;
  };
  // A line break inside a value would end its header and start a new one, so both kinds are
  // refused, and in the path as well as in the name. The missing key has a code of its own because
  // it is a matter of settings, not of the file.
  const Case kCases[] = {
      {"no key (there is no built-in one)", nullptr, "/a", "a", xInvalidSettingsData},
      {"line feed in the name", kSigningKey, "/a", "a\nX-Evil: 1", xInvalidFilename},
      {"carriage return in the path", kSigningKey, "/a\r", "a", xInvalidFilename},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OVWebServices::SetShareSigningKey(c.key);
    if (c.key == nullptr) {
      EXPECT_STREQ("", OVWebServices::GetShareSigningKey()) << "there is no built-in key";
    }
    try {
      std::unique_ptr<PublishedFileInfo> info(
          OVWebServices::PublishFile(kTicket, "", c.networkPath, "local", c.displayName, nullptr));
      ADD_FAILURE() << "no failure";
    } catch (const OVException& e) {
      EXPECT_EQ(c.code, e.GetCode());
      EXPECT_TRUE(e.GetErrorDetails().NotEmpty());
    }
    // The header method must refuse by itself and not rely on a check in PublishFile, since it can
    // be called directly.
    EXPECT_THROW(OVWebServices::GetPublishedFileHeaders(kTicket, c.networkPath, "local", c.displayName),
                 OVException);
    // Still the single request from the first part: none of these cases may reach the network.
    EXPECT_EQ(sent, Requests().size());
  }
}

TEST_F(WebServicesTest, ShareAnswerVariants) {
  const std::string link = "<links><link>L</link><expirationdate>E</expirationdate><memo>M</memo><status>S</status></links>";
  const std::string head = "<filename>f</filename><fullpath>/p/f</fullpath><linksCount>2</linksCount>";
  struct Case {
    const char* name;
    std::string body;
    int code;  // 0: success
    const char* details;
    int links;
  };
  // The presence check accepts "LINKS" in any letter case, while reading takes only "links"
  // exactly. The second case therefore succeeds with one link although linksCount says 2: the
  // element is required, but its number is not held against the links found. One incomplete link
  // fails the whole answer.
  const Case kCases[] = {
      {"two links in order, names in any case", "<SHARES><FileName>f</FileName><FULLPATH>/p/f</FULLPATH>"
                                                "<linkscount>2</linkscount>" + link +
                                                    "<links><LINK>L2</LINK><ExpirationDate>E2</ExpirationDate>"
                                                    "<Memo>M2</Memo><Status>S2</Status></links></SHARES>",
       0, "", 2},
      {"\"LINKS\" counts as present but is not a link", "<shares>" + head + link + "<LINKS/></shares>", 0, "", 1},
      {"links without memo", "<shares>" + head + link +
                                 "<links><link>L</link><expirationdate>E</expirationdate><status>S</status></links>"
                                 "</shares>",
       xXMLParseFailed, "Missing Required Share Data", 0},
      {"no links", "<shares>" + head + "</shares>", xXMLParseFailed, "Missing Required Share Data", 0},
      {"no linksCount", "<shares><filename>f</filename><fullpath>/p</fullpath>" + link + "</shares>", xXMLParseFailed,
       "Missing Required Share Data", 0},
      {"no shares root", "<share>" + head + link + "</share>", xXMLParseFailed, "", 0},
      {"not XML", "<shares>", xXMLParseFailed, "Failed to parse FileSharing response (200)", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("Shares.ashx", 200, c.body);
    try {
      std::unique_ptr<PublishedFileInfo> info(OVWebServices::PublishFile(kTicket, "", "/p/f", "C:\\f", "f", nullptr));
      // Getting here means the call returned. In a case that expects a failure the code is not 0,
      // so this reports the missing failure and ends the test before the result is looked at.
      ASSERT_EQ(0, c.code) << "no failure";
      EXPECT_STREQ("f", info->fileName);
      EXPECT_STREQ("/p/f", info->fullPath);
      ASSERT_EQ(c.links, info->links.GetCount());
      EXPECT_STREQ("L", info->links.GetAt(0)->link);
      EXPECT_STREQ("E", info->links.GetAt(0)->expirationdate);
      EXPECT_STREQ("M", info->links.GetAt(0)->memo);
      EXPECT_STREQ("S", info->links.GetAt(0)->status);
      if (c.links == 2) {
        EXPECT_STREQ("L2", info->links.GetAt(1)->link);
      }
    } catch (const OVException& e) {
      // If a case that should succeed throws, its expected code is 0, so this comparison fails and
      // the chain text tells why.
      EXPECT_EQ(c.code, e.GetCode()) << ToStd(e.GetChainText());
      EXPECT_STREQ(c.details, e.GetErrorDetails());
    }
  }
}

// ---- Secrets ------------------------------------------------------------------

TEST_F(WebServicesTest, FailureAnswersAreMaskedBeforeAnythingSeesThem) {
  struct Case {
    const char* name;
    const char* body;
    const char* masked;
  };
  // Masking replaces the content with five asterisks but keeps tags and attributes. A '>' inside a
  // quoted attribute must not end the tag early. If the closing tag is missing, everything to the
  // end of the text is masked; if the opening tag itself is cut off, masking starts right after
  // its name. Names must match as a whole, so "SecretKeyHint" stays readable. In text that is not
  // XML, "name=value" pairs are masked up to the next '&', space or '<'.
  const Case kCases[] = {
      {"list element secrets",
       "<Error><Code>Broken</Code><Bucket><SecretKey>S3CR3T-KEY</SecretKey><BucketPassword>hunter2</BucketPassword>"
       "<BucketName>n</BucketName></Bucket></Error>",
       "<Error><Code>Broken</Code><Bucket><SecretKey>*****</SecretKey><BucketPassword>*****</BucketPassword>"
       "<BucketName>n</BucketName></Bucket></Error>"},
      {"any case, attributes, namespace prefix",
       "<x><secretkey a=\">\">S3CR3T-KEY</SECRETKEY><p:LegacyDecryptionKeys xmlns:p=\"u\">old1,old2"
       "</p:LegacyDecryptionKeys><AccountKey type=\"private\">ABCDEF</AccountKey><SubAccountKey>123</SubAccountKey>"
       "<LoginTicket>T</LoginTicket></x>",
       "<x><secretkey a=\">\">*****</SECRETKEY><p:LegacyDecryptionKeys xmlns:p=\"u\">*****</p:LegacyDecryptionKeys>"
       "<AccountKey type=\"private\">*****</AccountKey><SubAccountKey>*****</SubAccountKey>"
       "<LoginTicket>*****</LoginTicket></x>"},
      {"a cut-off answer", "<Bucket><SecretKey>S3CR3T-KEY and more", "<Bucket><SecretKey>*****"},
      {"cut off inside the tag", "<Bucket><SecretKey a=\"S3CR3T-KEY", "<Bucket><SecretKey*****"},
      {"empty and look-alike elements stay",
       "<x><SecretKey/><SecretKeyHint>visible</SecretKeyHint><Secret>visible</Secret></x>",
       "<x><SecretKey/><SecretKeyHint>visible</SecretKeyHint><Secret>visible</Secret></x>"},
      {"an echoed query",
       "<html><title>Bad request</title><body>GET /sublogin.ashx?username=u&password=hunter2&x=1 "
       "secretkey=S3CR3T-KEY</body></html>",
       "<html><title>Bad request</title><body>GET /sublogin.ashx?username=u&password=*****&x=1 "
       "secretkey=*****</body></html>"},
      // The ticket opens every service of the account, as the password does.
      {"an echoed ticket",
       "<html><body>GET /bucketlist.ashx?LoginTicket=TICKET-ECHO&personalaws=0</body></html>",
       "<html><body>GET /bucketlist.ashx?LoginTicket=*****&personalaws=0</body></html>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("bucketlist.ashx", 500, c.body);
    // Opened before the request, so that what is logged during the call and by ReportError
    // afterwards both fall into the captured part.
    DebugLogCapture log(5);
    try {
      std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
      ADD_FAILURE() << "no failure";
    } catch (const OVException& e) {
      EXPECT_EQ(xHTTPBadResult, e.GetCode());
      EXPECT_EQ(c.masked, ToStd(e.GetBody()));
      // What callers do with it: report it.
      ReportError(2, &e, "Failed to list online disks");
      // Gathers the places from which the answer's text could leak: the exception's body, headers,
      // chain text and server message, and the log. One search over the joined text then covers
      // them all.
      const std::string everything = ToStd(e.GetBody()) + ToStd(e.GetHeaders()) + ToStd(e.GetChainText()) +
                                     ToStd(e.GetServerMessage()) + log.Added();
      // Each case holds only some of these values. Looking for all of them every time keeps the
      // cases free of a list of their own.
      for (const char* secret : {"S3CR3T-KEY", "hunter2", "old1", "ABCDEF", "TICKET-ECHO"})
        EXPECT_EQ(std::string::npos, everything.find(secret)) << secret;
    }
  }

  // The same for an answer that does not parse, and for the login.
  Answer("bucketlist.ashx", 200, "<Success><Bucket><SecretKey>S3CR3T-KEY</SecretKey>");
  try {
    std::unique_ptr<FoundBucketInfoList> list(OVWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
    ADD_FAILURE() << "no failure";
  } catch (const OVException& e) {
    EXPECT_EQ(xXMLParseFailed, e.GetCode());
    // The status was 200 and the failure arose later, in the parser, yet the body kept in the
    // exception has to be masked in the same way.
    EXPECT_EQ("<Success><Bucket><SecretKey>*****</SecretKey>", ToStd(e.GetBody()));
  }
  Answer("sublogin.ashx", 403,
         "<Error><Message>Denied</Message><LoginTicket>TICKET-SECRET</LoginTicket>"
         "<AccountKey>ABCDEF</AccountKey></Error>");
  {
    // A block of its own, so that the raised level ends with it and the log text read covers this
    // login alone.
    DebugLogCapture log(5);
    LoginOutcome out = Login(kUser, kPassword);
    ASSERT_NE(nullptr, out.exception.get());
    EXPECT_EQ("<Error><Message>Denied</Message><LoginTicket>*****</LoginTicket><AccountKey>*****</AccountKey></Error>",
              ToStd(out.exception->GetBody()));
    EXPECT_EQ(std::string::npos, log.Added().find("TICKET-SECRET"));
    EXPECT_EQ(std::string::npos, log.Added().find("ABCDEF"));
  }
}

TEST_F(WebServicesTest, PasswordsTicketsAndSignaturesNeverReachTheLog) {
  // Has to be the first statement: anything logged before it would not be examined.
  DebugLogCapture log(5);
  // A good login, a refused one, one that cannot connect, an account put with
  // a secret key and a share: the log holds none of their secrets.
  EXPECT_STREQ(kTicket, Login(kUser, kPassword).ticket);
  Login(kUser, "wrong-Pa55word");
  OVWebServices::AddUpdateAwsAccount(kTicket, "n", "a", "AWS-SECRET-VALUE", nullptr);
  std::unique_ptr<PublishedFileInfo> info(OVWebServices::PublishFile(kTicket, "2027", "/net/f.txt", "C:\\f.txt",
                                                                     "f.txt", nullptr));
  // The signature depends on the time of sending, so the test cannot compute it in advance and
  // takes it from the request the server received.
  const std::string authorization = Requests().back().Header("Authorization");
  // Needed for the search below: an empty text is found at position 0 of any log and would give a
  // misleading failure.
  ASSERT_FALSE(authorization.empty());
  const testenv::RefusedPort refused;
  OVWebServices::SetAccountServiceHost(("localhost:" + std::to_string(refused.port())).c_str());
  LoginOutcome offline = Login(kUser, kPassword);
  // Repeated with no server listening because the failure path writes its own messages, and the
  // request it describes has the secret key in its query.
  EXPECT_THROW(OVWebServices::AddUpdateAwsAccount(kTicket, "n", "a", "AWS-SECRET-VALUE", nullptr), OVException);

  const std::string added = log.Added();
  // These three checks make sure the log was really written at this level. With an empty log, the
  // searches for secrets below would succeed without proving anything.
  EXPECT_NE(std::string::npos, added.find("/backend/Shares.ashx")) << "the share request is logged";
  EXPECT_NE(std::string::npos, added.find("/net/f.txt"));
  EXPECT_NE(std::string::npos, added.find("Error attempting to log in"));
  // The query carries the password in its encoded form, so a logged URL would not contain the
  // plain text. Both forms have to be searched for.
  const std::string encodedPassword = ToStd(URLEncode(kPassword, true, true, kURLSafeCharacters));
  for (const std::string& secret : {std::string(kPassword), encodedPassword, std::string("wrong-Pa55word"),
                                    std::string(kTicket), authorization, std::string("AWS-SECRET-VALUE"),
                                    std::string(kSigningKey), std::string(kSubAccountPrivateKey)})
    EXPECT_EQ(std::string::npos, added.find(secret)) << secret;
  ASSERT_NE(nullptr, offline.exception.get());
  EXPECT_EQ(std::string::npos, ToStd(offline.errorText).find(encodedPassword));
}

TEST_F(WebServicesTest, SettingsFallBackToTheirDefaults) {
  struct Case {
    // Setter and getter are static methods, so plain function pointers are enough to run all four
    // settings through the same steps.
    void (*set)(const char*);
    CStr (*get)();
    const char* defaultValue;
  };
  const Case kCases[] = {
      {&OVWebServices::SetAccountServiceHost, &OVWebServices::GetAccountServiceHost, "accounts.orvane.net"},
      {&OVWebServices::SetNimboxHelperHost, &OVWebServices::GetNimboxHelperHost, "nimbox.kestrum.orvane.net"},
      {&OVWebServices::SetS3HelperHost, &OVWebServices::GetS3HelperHost, "kestrum.orvane.net"},
      {&OVWebServices::SetShareSigningKey, &OVWebServices::GetShareSigningKey, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.defaultValue);
    c.set("custom.test:8443");
    const CStr copy = c.get();
    EXPECT_STREQ("custom.test:8443", copy);
    // Empty and null must both restore the default. The value is set back by "" first and then by
    // null, so the second step checks that null keeps the default in place.
    c.set("");
    EXPECT_STREQ(c.defaultValue, c.get());
    EXPECT_STREQ("custom.test:8443", copy) << "a value read earlier stays the caller's";
    c.set(nullptr);
    EXPECT_STREQ(c.defaultValue, c.get());
  }
  OVWebServices::SetNimboxHelperHost("nx.test");
  OVWebServices::SetS3HelperHost("s3.test");
  // The argument is an account type as in the disk records: 2 gives the Nimbox host, while 0 and
  // 1, the two S3 kinds, share the S3 host.
  EXPECT_STREQ("nx.test", OVWebServices::GetDefaultHelperHost(2));
  EXPECT_STREQ("s3.test", OVWebServices::GetDefaultHelperHost(0));
  EXPECT_STREQ("s3.test", OVWebServices::GetDefaultHelperHost(1));
}

}  // namespace
