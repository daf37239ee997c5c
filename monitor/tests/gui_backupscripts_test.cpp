// The backup scripts dialog in this process on a private display: the
// job's scripts shown, stored as typed (spaces and non-ASCII kept, a
// cleared field empty) with only changed fields marked, and Cancel leaving
// the job alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/BackupScriptsDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"

namespace {

using monitortest::PumpUntil;

wxTextCtrl* Field(wxWindow* dialog, const char* name) {
  // Null both when no window under dialog has the name and when it is not a text control, so
  // callers check before use.
  return dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(name, dialog));
}

// A job as loaded from the service: nothing marked.
BackupJobConfig LoadedJob() {
  BackupJobConfig job;
  job.preBackupScript.SetValue("/usr/local/bin/mount-backup");
  job.postBackupScript.SetValue("");
  job.failureBackupScript.SetValue("notify-send failed");
  // The copy made with false carries the values without their marks; otherwise the SetValue calls
  // above could pass for changes made by the dialog.
  return BackupJobConfig(job, false);
}

TEST(BackupScriptsDialogTest, ScriptsAreStoredAsTypedAndOnlyChangesMarked) {
  if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  // A fatal failure inside Start only leaves Start, so the test has to stop itself here.
  if (HasFatalFailure()) return;

  // One row per run of the dialog: what is typed into each field, how it is closed, and what the
  // job must hold afterwards. In the typed columns null and "" differ: null does not touch the
  // field, "" clears it.
  struct Case {
    const char* what;
    const char* pre;  // null: left as shown
    const char* post;
    const char* failure;
    // True transfers the fields as OK would; false stands for Cancel and transfers nothing.
    bool ok;
    const char* storedPre;
    const char* storedPost;
    const char* storedFailure;
  };
  const Case kCases[] = {
      {"OK without changes", nullptr, nullptr, nullptr, true, "/usr/local/bin/mount-backup", "",
       "notify-send failed"},
      {"typed with spaces and non-ASCII", nullptr, "  /home/zoë/après.sh --all ", nullptr, true,
       "/usr/local/bin/mount-backup", "  /home/zoë/après.sh --all ", "notify-send failed"},
      {"a field cleared", "", nullptr, nullptr, true, "", "", "notify-send failed"},
      {"Cancel after editing", "rm -rf /tmp/x", "b", "c", false, "/usr/local/bin/mount-backup", "",
       "notify-send failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh job for each row, so marks and values from one row cannot reach the next.
    BackupJobConfig job = LoadedJob();
    auto* dialog = new BackupScriptsDialog(nullptr, &job);
    EXPECT_EQ("Backup Script Configuration", dialog->GetTitle());
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }, 10));
    wxTextCtrl* pre = Field(dialog, "preBackupScript");
    wxTextCtrl* post = Field(dialog, "postBackupScript");
    wxTextCtrl* failure = Field(dialog, "failureBackupScript");
    ASSERT_NE(nullptr, pre);
    ASSERT_NE(nullptr, post);
    ASSERT_NE(nullptr, failure);
    EXPECT_EQ("/usr/local/bin/mount-backup", pre->GetValue());
    EXPECT_EQ("notify-send failed", failure->GetValue());
    // The table's text is UTF-8 and is decoded explicitly, so "zoë" does not depend on the locale.
    if (c.pre != nullptr) pre->SetValue(wxString::FromUTF8(c.pre));
    if (c.post != nullptr) post->SetValue(wxString::FromUTF8(c.post));
    if (c.failure != nullptr) failure->SetValue(wxString::FromUTF8(c.failure));
    // Only the row with the non-ASCII path passes: it alone types into post and ends with OK. The
    // condition that never holds makes PumpUntil handle events for a second, so the typed text is
    // drawn before the picture is taken.
    if (monitortest::ScreenshotsAsked() && c.post != nullptr && c.ok) {
      PumpUntil([] { return false; }, 1);
      monitortest::ScreenshotIfAsked("backup-scripts");
    }
    if (c.ok) {
      EXPECT_TRUE(dialog->TransferDataFromWindow());
      // The opener transfers once more after OK: nothing further changes.
      EXPECT_TRUE(dialog->TransferDataFromWindow());
    }
    dialog->Destroy();
    // Compared byte for byte, so the two leading spaces and the trailing one in the typed path
    // count.
    EXPECT_STREQ(c.storedPre, job.preBackupScript.GetValue());
    EXPECT_STREQ(c.storedPost, job.postBackupScript.GetValue());
    EXPECT_STREQ(c.storedFailure, job.failureBackupScript.GetValue());
    // A mark is expected just where the row typed something and ended with OK. In "a field
    // cleared" pre is "" and not null, so it must be marked, while post is stored as "" too but
    // was never touched and must stay unmarked. In the Cancel row all three were typed into, yet
    // none may be marked.
    EXPECT_EQ(c.pre != nullptr && c.ok, job.preBackupScript.IsModified());
    EXPECT_EQ(c.post != nullptr && c.ok, job.postBackupScript.IsModified());
    EXPECT_EQ(c.failure != nullptr && c.ok, job.failureBackupScript.IsModified());
  }

  // Without a job there is nothing to store.
  auto* dialog = new BackupScriptsDialog(nullptr, nullptr);
  // The transfer has to report failure instead of using the null job.
  EXPECT_FALSE(dialog->TransferDataFromWindow());
  dialog->Destroy();
}

}  // namespace
