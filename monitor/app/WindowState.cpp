#include "monitor/app/WindowState.h"

#include <cstdlib>
#include <vector>

#include <wx/app.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/toplevel.h>

#include "config/GenericConfiguration.h"

namespace {

// Wayland keeps the placement of windows to itself.
bool CanPlaceWindows() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  return !(wayland != nullptr && wayland[0] != 0 && (x11 == nullptr || x11[0] == 0));
}

}  // namespace

bool IsPointOnMonitor(const wxPoint& point) { return wxDisplay::GetFromPoint(point) != wxNOT_FOUND; }

bool CentreOnNearestMonitor(const wxPoint& point, wxWindow* window) {
  int index = wxDisplay::GetFromPoint(point);
  if (index == wxNOT_FOUND) {
    // The nearest display: the one whose work area's centre is closest.
    long best = -1;
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
      const wxRect area = wxDisplay(i).GetClientArea();
      const long dx = area.x + area.width / 2 - point.x;
      const long dy = area.y + area.height / 2 - point.y;
      const long distance = dx * dx + dy * dy;
      if (best < 0 || distance < best) {
        best = distance;
        index = static_cast<int>(i);
      }
    }
  }
  if (index == wxNOT_FOUND) return false;
  const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
  if (area.IsEmpty()) return false;
  const wxSize size = window->GetSize();
  window->Move(area.x + area.width / 2 - size.x / 2, area.y + area.height / 2 - size.y / 2);
  return true;
}

void LoadWindowState(GenericConfiguration& settings, const char* name, wxTopLevelWindow* window) {
  if (window == nullptr) return;
  const auto size = settings.GetSize(GenericConfiguration::WindowKey(name, ".size"), {0, 0});
  const auto position = settings.GetPoint(GenericConfiguration::WindowKey(name, ".position"), {0, 0});
  if (size.first != 0 || size.second != 0) window->SetSize(wxSize(size.first, size.second));
  if (!CanPlaceWindows()) return;
  const wxPoint stored(position.first, position.second);
  const bool hasPosition = position.first != 0 || position.second != 0;
  if (hasPosition && IsPointOnMonitor(stored)) {
    window->Move(stored);
    return;
  }
  if (IsPointOnMonitor(window->GetPosition())) return;
  CentreOnNearestMonitor(hasPosition ? stored : wxPoint(0, 0), window);
}

void SaveWindowState(GenericConfiguration& settings, const char* name, wxTopLevelWindow* window) {
  if (window == nullptr) return;
  const bool maximized = window->IsMaximized();
  const bool iconized = window->IsIconized();
  if (maximized || iconized) {
    window->Restore();
    if (wxTheApp != nullptr) wxTheApp->Yield(true);
  }
  const wxSize size = window->GetSize();
  settings.SetSize(GenericConfiguration::WindowKey(name, ".size"), {size.x, size.y});
  if (CanPlaceWindows()) {
    const wxPoint position = window->GetPosition();
    settings.SetPoint(GenericConfiguration::WindowKey(name, ".position"), {position.x, position.y});
  }
  if (maximized) {
    window->Maximize(true);
  } else if (iconized) {
    window->Iconize(true);
  }
}

void LoadColumnWidths(GenericConfiguration& settings, const char* name, wxListCtrl* list) {
  if (list == nullptr) return;
  const std::vector<int> widths = settings.GetColumnWidths(name, list->GetColumnCount());
  for (size_t column = 0; column < widths.size(); ++column) {
    if (widths[column] > 0) list->SetColumnWidth(static_cast<int>(column), widths[column]);
  }
}

void SaveColumnWidths(GenericConfiguration& settings, const char* name, wxListCtrl* list) {
  if (list == nullptr) return;
  std::vector<int> widths;
  for (int column = 0; column < list->GetColumnCount(); ++column) widths.push_back(list->GetColumnWidth(column));
  settings.SetColumnWidths(name, widths);
}
