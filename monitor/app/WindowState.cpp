#include "monitor/app/WindowState.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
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

// Where the window's frame is on the screen, asked of the display: the
// toolkit's own idea of a window that the window manager placed can be its
// origin inside the frame, or (0, 0). False while the window is not on the
// screen (hidden, or already closed), when there is nothing true to keep.
bool FramePosition(wxTopLevelWindow* window, wxPoint& position) {
  if (!window->IsShown()) return false;
  GtkWidget* widget = window->m_widget;
  GdkWindow* frame = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (frame == nullptr || !gdk_window_is_visible(frame)) return false;
  gdk_window_get_root_origin(frame, &position.x, &position.y);
  return true;
}

// The last place on the screen of each window whose state was loaded: a
// window is often saved as it goes, when it is already off the screen and
// the display can no longer say where it was.
std::map<const wxTopLevelWindow*, wxPoint>& LastPlaces() {
  static std::map<const wxTopLevelWindow*, wxPoint> places;
  return places;
}

gboolean OnFrameConfigured(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<wxTopLevelWindow*>(data);
  wxPoint position;
  if (FramePosition(window, position) && IsPointOnMonitor(position)) LastPlaces()[window] = position;
  return FALSE;
}

// Follows window's moves from now on, for SaveWindowState.
void FollowPlace(wxTopLevelWindow* window) {
  if (LastPlaces().count(window) != 0 || window->m_widget == nullptr) return;
  LastPlaces()[window] = wxDefaultPosition;
  g_signal_connect(window->m_widget, "configure-event", G_CALLBACK(OnFrameConfigured), window);
  window->Bind(wxEVT_DESTROY, [window](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == window) LastPlaces().erase(window);
    event.Skip();
  });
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
  FollowPlace(window);
  const auto size = settings.GetSize(GenericConfiguration::WindowKey(name, ".size"), {0, 0});
  const auto position = settings.GetPoint(GenericConfiguration::WindowKey(name, ".position"), {0, 0});
  const bool hasSize = size.first != 0 || size.second != 0;
  if (hasSize) window->SetSize(wxSize(size.first, size.second));
  if (!CanPlaceWindows()) return;
  const wxPoint stored(position.first, position.second);
  const bool hasPosition = position.first != 0 || position.second != 0;
  if (hasPosition && IsPointOnMonitor(stored)) {
    window->Move(stored);
    return;
  }
  // Seen for the first time: the desktop places it.
  if (!hasSize && !hasPosition && IsPointOnMonitor(window->GetPosition())) return;
  // A size without a place (or a place no screen shows) would leave the
  // window in the screen's corner: it goes to the middle of the nearest
  // screen instead.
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
  // A position that no screen shows is not kept: the window would come
  // back out of sight.
  wxPoint position;
  bool placed = FramePosition(window, position) && IsPointOnMonitor(position);
  if (!placed) {
    // Already off the screen: where it was last seen.
    auto last = LastPlaces().find(window);
    placed = last != LastPlaces().end() && last->second != wxDefaultPosition;
    if (placed) position = last->second;
  }
  if (CanPlaceWindows() && placed) {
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
