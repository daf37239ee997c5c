// Shell icons and folder decoration: redraw requests for paths whose sync
// state changed, the program's icon for the drive letters of mapped online
// disks, and the folder icon of sync folders.
//
// The monitor asks for redraws when the service reports "fileSync" and
// "refreshSyncFolderIcon"; the online-disk manager sets and removes drive
// icons as it maps and unmaps drives; the sync manager decorates a folder
// when it becomes a sync folder and undecorates it when it stops being one.
//
// On this platform:
// - Redraw requests go to foundation/port/ShellIcons.h, where no shell takes
//   them: file managers watch folders themselves.
// - Drive icons are written to the key store exactly as Explorer reads them:
//   HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer"
//   "\DriveIcons", one key per upper-case letter with a "DefaultIcon" subkey
//   whose default value is the program file and ",-202". No file manager
//   here reads them; they are kept so that the registrations stay what the
//   rest of the system expects to find and remove.
// - A sync folder is marked through its ".directory" file (the "Icon=" of
//   its "[Desktop Entry]" group, which KDE's file managers show) naming the
//   image "orvane-sync-folder.png" beside the program, and only when that
//   image is there. Windows' "Desktop.ini" is not written: no file manager
//   here reads it, and its icon would name a program resource, which this
//   platform's programs do not carry. Folders carry no attribute word to
//   set either.
//
// Decoration never stops the operation that asked for it: nothing here throws
// except the null-path check of RefreshFileOverlayIcons, and failing key-store,
// file and shell calls give false or are ignored, also where no desktop
// exists. The functions keep no state; any thread.
#pragma once

#include "foundation/strings/CStr.h"

// Notice numbers of a path's change.
inline constexpr long kShellEventDelete = 0x4;            // a file went
inline constexpr long kShellEventRemoveDirectory = 0x10;  // a folder went
inline constexpr long kShellEventUpdateItem = 0x2000;     // an entry changed

// Number of the folder icon in the program's icons: 201 up to Windows XP
// (GetWindowsVersion 3 or less), 200 on anything later, this platform
// included.
int GetOverlayIconIndex();
// Number of the drive icon in the program's icons.
inline constexpr int kDriveIconResource = 202;

// The notice for a path's change: entryType is the event's "fse" (0 not
// given, 1 folder, 2 file), operation its "fso" (2: the path was removed).
// Without entryType a removal counts as a file and anything else is looked
// up. A removal is kShellEventDelete for a file and kShellEventRemoveDirectory
// otherwise; every other change kShellEventUpdateItem.
long GetShellChangeEvent(const char* path, int entryType, int operation);

// Asks the file manager to redraw path with the notice above; nothing is sent
// for a path too long for the shell's buffer. Throws OVException 89
// "xAssertFailed" ("updatedPath != NULL") for a null path.
void RefreshFileOverlayIcons(const char* path, int entryType, int operation);

// Asks the file manager to redraw path's cached image and the entry itself.
// Nothing happens for a null path or one too long for the shell's buffer.
void RefreshFileIcon(const char* path);

// Gives the drive letter (A-Z, either case) the program's icon, creating the
// keys it needs. Up to Windows XP nothing is done and the result is true.
// False when a key cannot be opened or created, the value not written, or
// letter is no letter.
bool SetDriveIcon(char letter);

// Removes the letter's "DefaultIcon" key; the letter's own key stays.
void RemoveDriveIcon(char letter);

// on: gives folder the sync folder icon; off: takes it away again, keeping
// whatever else the folder's entry file holds. Always true: a folder that
// cannot be decorated stays as it is.
bool SetSyncFolderIcon(const char* folder, bool on);
