// Bringing the settings that an older, per-user service left in the user's
// settings folder ($XDG_CONFIG_HOME/orvane) into the service: whether such
// settings are there, and the rewriting of backup folders on mapped network
// drives as network shares the service can reach.
//
// This platform maps no drive letters to shares (GetNetworkConnection finds
// none), so an imported configuration comes through the share step
// unchanged; the step stays for settings that name such folders.
//
// Thread rule: GUI thread (the share dialog is modal); no locks of its own.
#pragma once

#include <functional>
#include <string>

class GlobalConfig;

// The path of the service's settings file ("GetLastConfigFileName"), or
// "(Unable to get the name of the configuration file)" when the service
// cannot say; that failure is logged as a warning. Never throws. Any thread
// (the call blocks up to 60 s).
std::string QueryLastConfigFileName();

// True when "orvane-settings.xml" or the older "orvane-settings.ini" is in
// the per-user location (beside the program, else the user's settings
// folder).
bool HasPreviousUserSettings();

// The share behind a mapped drive ("X:"): true with its UNC name.
using NetworkConnectionLookup = std::function<bool(const std::string& drive, std::string& unc)>;
// Asks the user for the credentials of a share: false when the user
// cancelled, else true with the user name and password.
using NetworkShareCredentials = std::function<bool(char driveLetter, const std::string& basePath,
                                                   const std::string& unc, std::string& user,
                                                   std::string& password)>;

// The platform's lookup (GetNetworkConnection).
NetworkConnectionLookup SystemNetworkConnections();

// Rewrites the first backup folder found on each mapped drive letter (every
// disk, job and folder in order) as a UNC path, with the share and its
// credentials recorded in the job. Folders already on a UNC path, on a
// letter already looked at, or not on a letter at all are left as they are.
void ConvertMappedDrives(GlobalConfig& config, const NetworkConnectionLookup& lookup,
                         const NetworkShareCredentials& askCredentials);
