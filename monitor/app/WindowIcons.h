// The program's own icon on its top-level windows (title bar, task switcher),
// drawn from the compiled-in scalable icon at the sizes desktops ask for.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

class wxTopLevelWindow;

// Gives window the "orvane-monitor" icon; leaves it as it is when the icon
// cannot be drawn.
void SetMonitorWindowIcons(wxTopLevelWindow* window);
