// Moving a file or a folder to a new name, on its own file system or onto another, without
// starting a program and so that a power cut at any moment leaves the content whole under one of
// the two names. mv does not: across file systems it removes the source before anything of the
// copy is on the disk, and it syncs nothing.
//
// On one file system the move is a rename; then the moved content (every file and folder of a
// tree), the folder of the new name and the folder of the old one are synced. Across file systems
// (the rename answers EXDEV) the content is copied in the process to a temporary name beside the
// destination ("<destination>.tmp.<pid>"), the copy is synced and renamed to its name, and the
// folder synced; only then is the source removed and its folder synced. A copy that fails (a full
// volume, a file that cannot be read) is removed again: the destination stays as it was, nothing
// half-copied is left beside it, and the source is untouched. A temporary copy left by a run that
// did not end (its process is gone) is removed before a new one is made.
//
// The source must be a regular file or a real folder, never a link. A folder's tree may hold
// regular files, folders and links (copied as links); a FIFO, socket or device in it fails the
// move. Permission bits, owner and group (where the process may set them) and modification times
// go with the content, as mv keeps them.
//
// What stands at the destination: with Existing::kReplace it is taken away, whatever it is (a
// leftover file, a link, which is never followed, a folder tree); a regular file onto which a
// regular file moves is replaced by the final rename itself, so the name never goes missing. With
// Existing::kRefuse a destination that exists fails the move with EEXIST and nothing changes.
#pragma once

namespace kivo {

enum class Existing { kReplace, kRefuse };

// Moves the source to the destination. 0, or -1 with errno set and the error recorded
// (ERR_OPEN_FAILED: the source is missing or of a kind that cannot move, or the destination
// exists with kRefuse; ERR_READ_FAILED, ERR_WRITE_FAILED: the copy; ERR_RENAME_FAILED). Where the
// move failed the source is where it was; where only a sync after the move failed (errno from the
// sync, ERR_WRITE_FAILED) the content is at the destination but may not survive a power cut.
int MoveDurably(const char* source, const char* destination, Existing existing);

// Removes what stands at the path (a file, a link itself, a folder with everything below it),
// never following a link, and syncs the folder that held it. 0, also when nothing was there;
// -1 with errno (ERR_WRITE_FAILED recorded) when something could not be removed.
int RemoveTreeDurably(const char* path);

}  // namespace kivo
