// The backup vault usage dialog in this process on a private display,
// against the real service: a vault the service does not know shows
// zeros; a service gone while the figures load stops the polling and tells
// the application once; a service gone before the dialog opens keeps it
// from opening. The figures after a real backup are in
// gui_syncfolders_test (through the dialog host).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <tuple>

#include <wx/image.h>
#include <wx/stattext.h>

#include "foundation/errors/OVException.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/BackupVaultStatsDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using monitortest::PumpUntil;

class VaultStatsDialogTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartConfiguredService();
    WaitForService();
    if (HasFatalFailure()) return;
    inProcess_.Start();
    if (HasFatalFailure()) return;
    SetTransportAddress("127.0.0.1", port_);
    OVManagerProxy::SayHello("");
    manager_ = std::make_unique<OVManagerProxy>(&sink_);
    manager_->Retain();
  }
  void TearDown() override {
    manager_.reset();
    MonitorDesktopTest::TearDown();
  }

  IgnoringEvents sink_;
  monitortest::InProcessDesktop inProcess_;
  std::unique_ptr<OVManagerProxy> manager_;
};

constexpr char kUnknownVault[] = "0123456789abcdef0123456789abcdef";

TEST_F(VaultStatsDialogTest, UnknownVaultShowsZerosAndALostServiceIsToldOnce) {
  monitortest::ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
  {
    auto* dialog = new BackupVaultStatsDialog(nullptr, manager_.get(), bucketID_, kUnknownVault);
    EXPECT_EQ(dialog->GetTitle(), "Backup Vault Usage Information");
    EXPECT_TRUE(dialog->lines[0]->GetLabel().StartsWith("Loading... (this may take several minutes)"));
    EXPECT_EQ(dialog->lines[0]->GetLabel().length(), 100u);
    const int width = dialog->GetSize().GetWidth();
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return !dialog->Loading(); }, 30));
    EXPECT_EQ(dialog->lines[0]->GetLabel(), "Total size of current files: 0 bytes (0 files)");
    // Nothing stored of nothing: no saving to speak of.
    EXPECT_EQ(dialog->lines[4]->GetLabel(), "Total storage used by Backup Vault: 0 bytes (0% compression)");
    // The figures never widen the dialog fitted to the notice.
    EXPECT_EQ(dialog->GetSize().GetWidth(), width);
    dialog->Destroy();
  }

  int replaced = 0;
  int lost = 0;
  auto* dialog = new BackupVaultStatsDialog(nullptr, manager_.get(), bucketID_, kUnknownVault);
  dialog->SetServiceLossHandlers([&] { ++replaced; }, [&] { ++lost; });
  // Gone before the first poll.
  daemon_->Signal(SIGKILL);
  daemon_->Wait(30);
  dialog->Show();
  ASSERT_TRUE(PumpUntil([&] { return !dialog->Loading(); }, 60));
  PumpUntil([] { return false; }, 3);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(replaced, 0);
  EXPECT_TRUE(driver.seen.empty()) << driver.seen[0].title;
  EXPECT_EQ(dialog->lines[0]->GetLabel(), "");
  dialog->Destroy();

  // A dialog whose query cannot start is not made.
  EXPECT_THROW(BackupVaultStatsDialog(nullptr, manager_.get(), bucketID_, kUnknownVault), OVException);
}

// The pie of 600 and 200 units: three quarters in 404040 from three
// o'clock clockwise, the last quarter in cc0000, the ground transparent;
// no slice at all for two zeros.
TEST(VaultStatsPieTest, SharesAreDrawnInTheirColours) {
  if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const wxImage pie = VaultStatsPie(600, 200, "Current Files", "Old Files", *wxWHITE, scale).ConvertToImage();
    ASSERT_EQ(pie.GetWidth(), static_cast<int>(250 * scale));
    ASSERT_EQ(pie.GetHeight(), static_cast<int>(100 * scale));
    ASSERT_TRUE(pie.HasAlpha());
    // 20 units from the centre (125, 50) along each slice's middle.
    auto at = [&](double dx, double dy) {
      const int x = static_cast<int>((125 + dx) * scale);
      const int y = static_cast<int>((50 + dy) * scale);
      return std::make_tuple(pie.GetRed(x, y), pie.GetGreen(x, y), pie.GetBlue(x, y), pie.GetAlpha(x, y));
    };
    EXPECT_EQ(at(-14, 14), std::make_tuple(0x40, 0x40, 0x40, 255)) << "current: lower left";
    EXPECT_EQ(at(14, -14), std::make_tuple(0xcc, 0x00, 0x00, 255)) << "old: upper right";
    EXPECT_EQ(std::get<3>(at(-120, -45)), 0) << "the ground";
  }
  const wxImage empty = VaultStatsPie(0, 0, "Current Files", "Old Files", *wxWHITE, 1).ConvertToImage();
  EXPECT_EQ(empty.GetAlpha(125 - 14, 50 + 14), 0) << "two zeros: no slice";
}

}  // namespace
