// The monitor's side of the configure dialog: the maker the main window's
// dialog factory calls, and the settings the dialog takes from the running
// application (its settings store, fast event polling, erasing the
// configuration, the notifiers' switch).
//
// Thread rule: GUI thread.
#pragma once

// Registers the configure dialog with the main window's dialog factory.
// Called once by the program before the monitor runs.
void RegisterMonitorConfigureDialog();
