// The edits of the configure dialog's copy that a configuration change from
// the service would otherwise throw away: every item the old copy marks
// modified is carried, value and mark, onto the same record of the new copy.
// Online disks are matched by bucketID, backup jobs by backupJobID, Amazon
// accounts by access key; any other list goes over whole. A modified record
// that the new copy no longer has cannot take its edits: its name is handed
// back so that the user learns which edits were dropped.
//
// Thread rule: none of its own; both copies belong to the caller.
#pragma once

#include <string>
#include <vector>

class GlobalConfig;

// Carries from's modified items onto to; the names of the records whose
// edits were dropped ("My Disk" for a disk, a job's name, an account's
// nickname), in the order met. sent, when given, is what the dialog last
// handed to the service (with its marks): an item that still holds what
// was sent is not an unsent edit and is not carried.
std::vector<std::string> CarryOverEdits(GlobalConfig& from, GlobalConfig& to, GlobalConfig* sent = nullptr);
