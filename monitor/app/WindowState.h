// Windows put back where the user left them, on a monitor that is still
// there: the window-state keys of the settings store ("<name>.size",
// "<name>.position", "<name>.cwidths") applied to toolkit windows.
//
// Where the display does not let a program place its windows (Wayland), only
// the sizes come back.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

class GenericConfiguration;
class wxListCtrl;
class wxPoint;
class wxTopLevelWindow;
class wxWindow;

// True when point lies on a connected display.
bool IsPointOnMonitor(const wxPoint& point);
// Centres window on the work area of the display nearest to point; false
// when no display could be read.
bool CentreOnNearestMonitor(const wxPoint& point, wxWindow* window);

// Applies the saved size and place; a place that no screen shows, or a size
// saved without a place, puts the window in the middle of the nearest
// screen. From then on the window's place on the screen is followed, so
// that a save after the window went off the screen keeps where it was.
void LoadWindowState(GenericConfiguration& settings, const char* name, wxTopLevelWindow* window);
// Saves the size and, when known, the place of the window's frame on the
// screen (as the display reports it); a place that no screen shows is not
// saved.
void SaveWindowState(GenericConfiguration& settings, const char* name, wxTopLevelWindow* window);
void LoadColumnWidths(GenericConfiguration& settings, const char* name, wxListCtrl* list);
void SaveColumnWidths(GenericConfiguration& settings, const char* name, wxListCtrl* list);
