// The manager's login: the billing warning over several logins, the timed
// login refused or failing, and status answers while the account service
// holds a login open.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"

namespace {

using managertest::ManagerTest;

std::string LoginAnswer(const char* status) {
  return std::string("<Success><LoginTicket>") + managertest::kTicket + "</LoginTicket><Username>" +
         managertest::kUser + "</Username><UserID>7</UserID><AccountStatus>" + status +
         "</AccountStatus><IsSubAccount>FALSE</IsSubAccount></Success>";
}

// Two logins in a grace period report the billing problem twice under one
// id; the first normal login withdraws it once.
TEST_F(ManagerTest, BillingWarningKeepsItsIdUntilANormalLoginClearsIt) {
  Answer("sublogin.ashx", 200, LoginAnswer("GRACE"));
  Start();
  manager_->Login(false);
  std::vector<managertest::RecordingEvents::Report> warnings = events_.ReportsOf(xAccountBillingProblem);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].severity, 1);
  EXPECT_EQ(warnings[0].text, "There is a billing issue with your account");
  EXPECT_NE(warnings[0].activityID, 0);
  EXPECT_EQ(warnings[1].activityID, warnings[0].activityID);
  EXPECT_TRUE(events_.Cleared().empty());

  ClearAnswer("sublogin.ashx");
  manager_->Login(false);
  manager_->Login(false);
  EXPECT_EQ(events_.Cleared(), std::vector<int>{warnings[0].activityID});
  EXPECT_EQ(events_.ReportsOf(xAccountBillingProblem).size(), 2u);
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
}

// The timed login: a refusal ends the configuration for good, a failure of
// the service is tried again a minute later.
TEST_F(ManagerTest, TimedLoginRefusedStopsTheManagerAndFailedRetriesSoon) {
  struct Case {
    const char* name;
    int status;
    bool configuredAfter;
    int64 retryAfter;  // reloginTime - now; 0: none
  };
  const Case kCases[] = {
      {"refused", 403, false, 0},
      {"the service fails", 500, true, OrvaneManager::kReloginRetrySeconds},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearAnswer("sublogin.ashx");
    Start();
    ASSERT_GT(manager_->GetReloginTime(), 0);
    Answer("sublogin.ashx", c.status, "<Error><Code>InvalidLogin</Code><Message>no</Message></Error>");
    const int64 now = manager_->GetReloginTime() + 1;
    const int loginsBefore = LoginRequests();
    const size_t refusalsBefore = events_.ReportsOf(xAccountLoginFailed).size();
    manager_->Think(now);
    EXPECT_EQ(LoginRequests(), loginsBefore + 1);
    EXPECT_EQ(manager_->IsConfigured(), c.configuredAfter);
    EXPECT_EQ(manager_->GetReloginTime(), c.retryAfter == 0 ? 0 : now + c.retryAfter);
    const std::vector<managertest::RecordingEvents::Report> refusals = events_.ReportsOf(xAccountLoginFailed);
    const bool refusedReport = refusals.size() > refusalsBefore &&
                               refusals.back().text == "Configured login information is no longer valid";
    EXPECT_EQ(refusedReport, !c.configuredAfter);
    if (refusedReport) {
      EXPECT_EQ(refusals.back().severity, 2);
    }
    // No further timed login once refused.
    manager_->Think(now + 100000);
    EXPECT_EQ(LoginRequests(), loginsBefore + (c.configuredAfter ? 2 : 1));
    manager_->Shutdown();
  }
}

// While the account service holds the login open, the manager's status
// operations still answer: the exchange runs outside the manager's lock.
TEST_F(ManagerTest, StatusAnswersWhileTheAccountServiceHoldsTheLogin) {
  manager_->SetConfig(Config().release());
  Hold("sublogin.ashx");
  std::thread starter([&] {
    try {
      manager_->Startup();
    } catch (OVException& e) {
      ADD_FAILURE() << static_cast<const char*>(e.GetChainText());
    }
  });
  ASSERT_TRUE(managertest::WaitUntil([&] { return LoginRequests() == 1; }));
  EXPECT_FALSE(manager_->IsActive());
  EXPECT_TRUE(manager_->IsConfigured());
  EXPECT_EQ(manager_->GetManagerState(), msStopped);
  EXPECT_NE(manager_->GetActiveConfiguration(), nullptr);
  EXPECT_NE(manager_->GetActiveOperationReport(0), nullptr);
  int64 nextTime = 0;
  CStr name;
  EXPECT_TRUE(manager_->GetNextBackupJobInfo(&nextTime, &name));
  ClearAnswer("sublogin.ashx");
  starter.join();
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
}

// The same for the new login of a changed account.
TEST_F(ManagerTest, StatusAnswersWhileAReconfigurationLogsInAgain) {
  Start();
  const int loginsBefore = LoginRequests();
  std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
  changed->loginAccount.domain.SetValue("example.org");
  Hold("sublogin.ashx");
  std::thread reconfigurer([&] {
    try {
      manager_->Reconfigure(changed.release());
    } catch (OVException& e) {
      ADD_FAILURE() << static_cast<const char*>(e.GetChainText());
    }
  });
  ASSERT_TRUE(managertest::WaitUntil([&] { return LoginRequests() == loginsBefore + 1; }));
  EXPECT_FALSE(manager_->IsActive());
  EXPECT_NE(manager_->GetActiveOperationReport(0), nullptr);
  EXPECT_EQ(manager_->GetRunningBucketCount(), 0) << "the disks wait for the login";
  ClearAnswer("sublogin.ashx");
  reconfigurer.join();
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
  EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
}

// A configuration replaced while its login was on its way does not take
// the answer meant for the old one.
TEST_F(ManagerTest, LoginAnswerForAReplacedConfigurationIsDropped) {
  manager_->SetConfig(Config().release());
  Hold("sublogin.ashx");
  std::thread starter([&] {
    try {
      manager_->Startup();
      ADD_FAILURE() << "a start for a replaced configuration completed";
    } catch (OVException& e) {
      EXPECT_EQ(e.GetCode(), xAssertFailed);
    }
  });
  ASSERT_TRUE(managertest::WaitUntil([&] { return LoginRequests() == 1; }));
  manager_->SetConfig(Config().release());
  ClearAnswer("sublogin.ashx");
  starter.join();
  EXPECT_EQ(manager_->GetManagerState(), msStopped);
  EXPECT_STREQ(manager_->GetActiveConfiguration()->loginTicket.GetValue(), "");
}

}  // namespace
