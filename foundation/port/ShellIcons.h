// The file manager's side of the shell icons: redraw notices, the running
// program's file, and the folder icon of sync folders.
//
// This platform has no shell that caches item images or takes change notices
// from programs: file managers watch folders themselves (inotify), so the
// notices below are accepted and dropped.
//
// A folder's own icon is the ".directory" file that KDE's file managers read
// in the folder: its "[Desktop Entry]" group's "Icon=" names an image file.
// That file is the user's too (view settings of the file manager live in
// other groups), so only the "Icon=" entry is set or removed and the rest is
// kept; a file left with nothing in it is removed. The entry is written
// beside the old file and renamed over it, so a link planted under that name
// is replaced rather than written through, and a reader never sees half a
// file. GNOME's per-user metadata store is not written: it needs the user's
// desktop session, which the service that decorates sync folders does not
// have.
//
// Nothing here throws; the functions keep no state and may be called from
// any thread.
#pragma once

#include <string>

namespace port {

// The file that holds a folder's icon entry, in the folder itself. The sync
// engine leaves it out of what it synchronises, as it does "Desktop.ini".
inline constexpr char kFolderIconEntryFile[] = ".directory";

// Tells the file manager that path changed (event: the notice number of the
// caller). Does nothing here.
void NotifyShellPathChanged(long event, const char* path);

// Tells the file manager to redraw the cached image of path drawn with the
// icon iconIndex of the program file. Does nothing here: no shell keeps such
// images.
void RefreshShellImage(const char* path, int iconIndex);

// Full path of the running program's file, "" when it cannot be found.
std::string ProgramFilePath();

// The image that marks sync folders: "orvane-sync-folder.png" beside the
// program's file (the package installs it there).
std::string SyncFolderIconFile();

// Sets "Icon=" of folder's icon entry to iconFile, keeping every other line
// of an existing entry file. False when the folder cannot be written, or the
// entry file is no regular file (a link, a folder) or too large to be one,
// which are then left alone.
bool SetFolderIcon(const char* folder, const std::string& iconFile);

// Removes the "Icon=" of folder's icon entry when it names an image with
// iconFile's file name (wherever the program lay when it was written), and
// the entry file when nothing else is left in it. True when no such entry
// remains; an entry file that is no regular file is left alone (false).
bool ClearFolderIcon(const char* folder, const std::string& iconFile);

}  // namespace port
