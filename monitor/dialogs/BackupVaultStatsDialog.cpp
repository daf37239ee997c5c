/*
 * Shows a vault's storage figures once a slow service query has finished. The constructor builds
 * the controls, starts a one-second timer and sends the first query; each tick then asks again
 * with the start flag off, all calls sharing stats_. A complete answer stops the timer and turns
 * stats_ into five text lines and two pies drawn by VaultStatsPie. A failure also stops the timer,
 * then goes either to one of two handlers or to an error message.
 */
#include "monitor/dialogs/BackupVaultStatsDialog.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/MonitorSession.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/VaultStatsFigures.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Chart size in unscaled units. The drawing code works in these units throughout, and the chart
// controls reserve the same size before a bitmap exists.
constexpr int kChartWidth = 250;
constexpr int kChartHeight = 100;

// The notice's 100 characters make the fitted dialog wide enough for the
// figures that replace it.
const char kLoading[] = "Loading... (this may take several minutes)";

// "&" shown as itself in a label.
wxString LabelText(const std::string& text) {
  // wxStaticText reads a single "&" as a mnemonic mark and does not show it, so "A & B" has to be
  // passed as "A && B".
  wxString out = wxString::FromUTF8(text.c_str());
  out.Replace("&", "&&");
  return out;
}

}  // namespace

wxBitmap VaultStatsPie(int64 a, int64 b, const char* firstLabel, const char* secondLabel, const wxColour& textColour,
                       double scale) {
  // Pixel size of the image: at a scale of 1.5 it is 375 by 150.
  const int width = static_cast<int>(std::lround(kChartWidth * scale));
  const int height = static_cast<int>(std::lround(kChartHeight * scale));
  wxImage image(width, height);
  image.InitAlpha();
  // InitAlpha leaves the image opaque, so the alpha is cleared to make everything not drawn on
  // transparent.
  std::memset(image.GetAlpha(), 0, static_cast<size_t>(width) * height);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
  // Without a graphics context the drawing is skipped and the result is a fully transparent bitmap
  // of the right size.
  if (gc) {
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    // From here on coordinates are in the 250 by 100 space, whatever the scale.
    gc->Scale(scale, scale);
    const ChartShares shares = ComputeChartShares(a, b);
    // The label lines reach 8 units beyond the radius, 48 from the centre, which just fits the
    // half height of 50. A larger radius needs a taller chart.
    const double radius = 40;
    const double cx = kChartWidth / 2.0;
    const double cy = kChartHeight / 2.0;
    const wxColour colours[2] = {wxColour(0x40, 0x40, 0x40), wxColour(0xcc, 0x00, 0x00)};
    const double values[2] = {static_cast<double>(shares.first), static_cast<double>(shares.second)};
    const char* labels[2] = {firstLabel, secondLabel};
    const double total = values[0] + values[1];
    gc->SetFont(wxFont(wxFontInfo(8)), textColour);
    if (total <= 0) {
      // Nothing stored yet: the outline of an empty pie.
      gc->SetPen(wxPen(colours[0], 1));
      gc->SetBrush(*wxTRANSPARENT_BRUSH);
      gc->DrawEllipse(cx - radius, cy - radius, 2 * radius, 2 * radius);
    } else {
      // Clockwise from three o'clock, as the chart images draw them.
      double start = 0;
      for (int i = 0; i < 2; ++i) {
        // An empty share gets neither a slice here nor a label below.
        if (values[i] <= 0) continue;
        // Angles are in radians and grow clockwise because y points down. With shares 75 and 25
        // the first slice sweeps 270 degrees from three o'clock and the second the remaining 90.
        const double sweep = 2 * M_PI * values[i] / total;
        wxGraphicsPath path = gc->CreatePath();
        path.MoveToPoint(cx, cy);
        path.AddArc(cx, cy, radius, start, start + sweep, true);
        path.CloseSubpath();
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(colours[i]));
        gc->FillPath(path);
        start += sweep;
      }
      // A hairline in the text colour keeps the dark slice apart from a
      // dark window.
      gc->SetPen(wxPen(textColour.ChangeLightness(60), 1));
      gc->SetBrush(*wxTRANSPARENT_BRUSH);
      gc->DrawEllipse(cx - radius, cy - radius, 2 * radius, 2 * radius);
      // A second walk over the same angles, after both slices are filled, so that no slice covers
      // a line or a label.
      start = 0;
      for (int i = 0; i < 2; ++i) {
        if (values[i] <= 0) continue;
        const double sweep = 2 * M_PI * values[i] / total;
        // The label sits at the middle of its slice. With shares 75 and 25 the middles are at 135
        // degrees, lower left, and 315 degrees, upper right.
        const double middle = start + sweep / 2;
        start += sweep;
        // A short line from the slice's edge to its label beside the pie.
        const double ex = cx + radius * std::cos(middle);
        const double ey = cy + radius * std::sin(middle);
        const double lx = cx + (radius + 8) * std::cos(middle);
        const double ly = cy + (radius + 8) * std::sin(middle);
        gc->SetPen(wxPen(textColour, 1));
        gc->StrokeLine(ex, ey, lx, ly);
        double tw = 0;
        double th = 0;
        gc->GetTextExtent(wxString::FromUTF8(labels[i]), &tw, &th);
        // Labels in the right half start 3 units after the line's end; those in the left half end
        // 3 units before it, hence the text width in the subtraction.
        const bool right = std::cos(middle) >= 0;
        double tx = right ? lx + 3 : lx - 3 - tw;
        double ty = ly - th / 2;
        // Keeps the label inside the chart. With equal shares the first middle points straight
        // down, so ly is 98; a text 12 high would run from 92 to 104 and is moved up to 88.
        if (tx < 0) tx = 0;
        if (tx + tw > kChartWidth) tx = kChartWidth - tw;
        if (ty < 0) ty = 0;
        if (ty + th > kChartHeight) ty = kChartHeight - th;
        gc->DrawText(wxString::FromUTF8(labels[i]), tx, ty);
      }
    }
    // The context writes its drawing into the image at the latest when destroyed, so it must go
    // before the image is read.
    gc.reset();
  }
  wxBitmap bitmap(image);
  // Records that the enlarged pixels stand for a chart of 250 by 100 units, so that it is not
  // taken for a larger picture.
  bitmap.SetScaleFactor(scale);
  return bitmap;
}

wxBEGIN_EVENT_TABLE(BackupVaultStatsDialog, wxDialog)
  EVT_TIMER(BackupVaultStatsDialog::kTimerId, BackupVaultStatsDialog::OnPollTimer)
wxEND_EVENT_TABLE()

BackupVaultStatsDialog::BackupVaultStatsDialog(wxWindow* parent, OVManagerProxy* manager, int bucketID,
                                               const char* backupGUID)
    : wxDialog(parent, -1, "Backup Vault Usage Information", wxDefaultPosition, wxSize(500, 550),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      manager_(manager),
      bucketID_(bucketID),
      backupGUID_(backupGUID != nullptr ? backupGUID : "") {
  // Under any other application object both handlers stay empty, and a lost service then ends the
  // polling without a notice.
  if (auto* app = dynamic_cast<OrvaneMonitorApp*>(wxTheApp)) {
    clientReplaced_ = [app] { app->session().OnAnotherClientConnected(); };
    connectionLost_ = [app] { app->session().PostServiceDisconnected(false); };
  }
  CreateControls();
}

BackupVaultStatsDialog::~BackupVaultStatsDialog() { timer_.Stop(); }

// Replaces both handlers together; an empty function switches that notice off.
void BackupVaultStatsDialog::SetServiceLossHandlers(std::function<void()> clientReplaced,
                                                    std::function<void()> connectionLost) {
  clientReplaced_ = std::move(clientReplaced);
  connectionLost_ = std::move(connectionLost);
}

void BackupVaultStatsDialog::CreateControls() {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  SetSizer(outer);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  const int left = FromDIP(5);
  inner->Add(CreateStaticText(this, wxID_ANY, "Backup Vault Files", 0, wxFONTWEIGHT_BOLD, 0), 0, wxEXPAND | wxLEFT,
             left);
  inner->AddSpacer(FromDIP(5));
  fileChart = new wxStaticBitmap(this, wxID_ANY, wxBitmapBundle(), wxDefaultPosition,
                                 FromDIP(wxSize(kChartWidth, kChartHeight)), 0, "fileChart");
  inner->Add(fileChart, 0, wxEXPAND | wxLEFT, left);
  inner->AddSpacer(FromDIP(5));
  // The 42 characters of the notice and 58 blanks make up the 100 that Fit measures below.
  lines[0] = new wxStaticText(this, wxID_ANY, wxString(kLoading) + wxString(' ', 58), wxDefaultPosition,
                              wxDefaultSize, 0, "currentFiles");
  inner->Add(lines[0], 0, wxEXPAND | wxLEFT, left);
  lines[1] = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "oldFiles");
  inner->Add(lines[1], 0, wxEXPAND | wxLEFT, left);
  inner->AddSpacer(FromDIP(10));
  inner->Add(CreateStaticText(this, wxID_ANY, "Backup Vault Data Storage", 0, wxFONTWEIGHT_BOLD, 0), 0,
             wxEXPAND | wxLEFT, left);
  inner->AddSpacer(FromDIP(5));
  dataChart = new wxStaticBitmap(this, wxID_ANY, wxBitmapBundle(), wxDefaultPosition,
                                 FromDIP(wxSize(kChartWidth, kChartHeight)), 0, "dataChart");
  inner->Add(dataChart, 0, wxEXPAND | wxLEFT, left);
  inner->AddSpacer(FromDIP(5));
  const char* names[3] = {"currentStorage", "oldStorage", "vaultStorage"};
  for (int i = 2; i < 5; ++i) {
    lines[i] = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, names[i - 2]);
    inner->Add(lines[i], 0, wxEXPAND | wxLEFT, left);
  }
  inner->AddSpacer(FromDIP(10));
  inner->Add(new wxButton(this, wxID_OK, "OK"));
  outer->Add(inner, 0, wxEXPAND | wxALL, FromDIP(10));
  // Measures the padded notice and the reserved chart areas, so it must follow them. The dialog is
  // not fitted again when the figures arrive.
  Fit();
  Centre(wxBOTH);
  // The id must match the event table's entry, or no tick reaches OnPollTimer.
  timer_.SetOwner(this, kTimerId);
  timer_.Start(1000);
  // True marks the starting call, the polls pass false. The result is not looked at here: even an
  // answer that is ready at once is shown by the first tick. If this throws, construction fails
  // and the running timer is destroyed with the other members.
  manager_->AsyncQueryBackupStats(bucketID_, backupGUID_, true, stats_);
}

void BackupVaultStatsDialog::OnPollTimer(wxTimerEvent&) {
  bool complete = false;
  try {
    complete = manager_->AsyncQueryBackupStats(bucketID_, backupGUID_, false, stats_);
  } catch (const OVException& e) {
    OnPollFailed(e);
    return;
  }
  // The timer keeps running, so the next tick asks again.
  if (!complete) return;
  timer_.Stop();
  ShowStatistics();
}

void BackupVaultStatsDialog::OnPollFailed(const OVException& failure) {
  // Once: a failure that stays would otherwise come back every second.
  timer_.Stop();
  // Takes the loading notice away, since no figures will follow.
  lines[0]->SetLabel(wxString());
  // Tested first, so a failure that also carries a transport code counts as a takeover. Neither
  // loss case shows a message here.
  if (failure.FindCode(xBadObjectHandle) != nullptr) {
    if (clientReplaced_) clientReplaced_();
  } else if (failure.GetCode() == xServiceTransport || failure.GetCode() == xGatewayTransport) {
    if (connectionLost_) connectionLost_();
  } else {
    // The debug level decides only about the log entry; the user sees the message either way.
    if (g_debugLevel > 2) ReportError(2, &failure, "Error retrieving the backup vault statistics");
    ShowExceptionMessage(2, failure, "Error retrieving the backup vault statistics");
  }
}

void BackupVaultStatsDialog::ShowStatistics() {
  // The texts come in the order of lines[], files first and storage after.
  const std::array<std::string, 5> texts = VaultStatsLines(stats_);
  for (int i = 0; i < 5; ++i) lines[i]->SetLabel(LabelText(texts[i]));
  const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
  const double scale = GetDPIScaleFactor();
  // The current share is passed first and so gets the dark grey slice, the old one the red. This
  // chart compares total sizes, the next one block sizes.
  fileChart->SetBitmap(VaultStatsPie(stats_.currentBackupTotalSize, stats_.oldBackupTotalSize, "Current Files",
                                     "Old Files", text, scale));
  dataChart->SetBitmap(VaultStatsPie(stats_.currentBackupBlockSize, stats_.oldBackupBlockSize, "Current Data",
                                     "Old Data", text, scale));
  // The labels have changed length, so the sizers must place them again within the unchanged
  // window.
  GetSizer()->Layout();
}
