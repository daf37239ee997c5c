// The desktop's wastebasket: the freedesktop.org Trash.
//
// An entry goes to the trash of its owner when the process runs as root (the
// service deleting a user's file), else to the trash of the calling user:
// the home trash ($XDG_DATA_HOME/Trash for the calling user, the owner's
// ~/.local/share/Trash otherwise) when the entry lives on the same file
// system, otherwise the trash at the top of the entry's own file system
// ($topdir/.Trash/$uid when an administrator provided a sticky $topdir/.Trash,
// else $topdir/.Trash-$uid). The entry is renamed into "files/" after its
// "info/<name>.trashinfo" record (Path, DeletionDate) has been written, so
// that a file manager can put it back. Nothing is ever copied or deleted: an
// entry that no trash on its own file system can take stays where it is.
//
// Safe for concurrent use: names in the trash are reserved by creating the
// .trashinfo record exclusively.
#pragma once

namespace port {

// Moves the file, link or folder at path into the trash. 0 on success, else
// an errno value (errno is set to it too).
int MoveToTrash(const char* path);

}  // namespace port
