// The dialog host's restore flow: the dialogs the main window's "Restore..."
// opens, one after the other, against the service.
#pragma once

#include <functional>
#include <string>

class OVManagerProxy;

// Whether name is a dialog of this file ("restore").
bool IsRestoreHostDialog(const std::string& name);

// "restore": the restore source (when the disk has vaults), then the
// restore of the chosen source opened on initialPath (a folder's stored
// path; may be null); on "Start Restore" the restore is handed to the
// service. Each result goes to say as "source <id>" and "result <id>",
// "started" once handed over. Throws the service's OVExceptions.
int RunRestoreHostDialog(const std::string& name, OVManagerProxy& manager, int bucketID, const char* initialPath,
                         const std::function<void(const std::string&)>& say);
