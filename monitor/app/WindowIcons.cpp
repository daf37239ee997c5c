/*
 * Renders one SVG icon at three sizes and gives them to a window as a bundle, changing nothing
 * when the icon is missing or unreadable.
 */
#include "monitor/app/WindowIcons.h"

#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>
#include <wx/toplevel.h>

#include "monitor/app/MonitorIcons.h"

void SetMonitorWindowIcons(wxTopLevelWindow* window) {
  const char* svg = FindMonitorIcon("orvane-monitor");
  if (svg == nullptr) return;
  const wxBitmapBundle icon = wxBitmapBundle::FromSVG(svg, wxSize(32, 32));
  if (!icon.IsOk()) return;
  wxIconBundle icons;
  for (int side : {16, 32, 48}) icons.AddIcon(icon.GetIcon(wxSize(side, side)));
  window->SetIcons(icons);
}
