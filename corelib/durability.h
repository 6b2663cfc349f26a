// Making what a program relies on durable. A write, a new name, a rename or a removal is only in
// the page cache until it is synced: a power cut takes it back. Durable means the data of a file
// synced after its last write, and its entry (creation, rename, removal, a new folder) synced
// through the folder that holds it, and through that folder's own folder where that one is new
// too. These helpers sync only what they are given and open nothing but regular files and
// folders: never through a final link, never waiting on a FIFO.
//
// A run also notes the file systems it changed (NoteChange: every writer of the library notes
// its change itself), so that at its end it can sync each of them once
// (SyncChangedFileSystems): a run that changed nothing syncs nothing.
#pragma once

#include <string>
#include <vector>

namespace kivo {

// Syncs the file (its data) or folder (its entries) at the path. 0, or -1 with errno: ELOOP for a
// link, EINVAL for anything but a regular file or a folder, or the error of the failed call.
int SyncPath(const char* path);

// Makes the path's entry durable: syncs the folder that holds it and every folder above it up
// to the root of its file system (links in the folders' names are resolved first, so the folders
// synced are the real ones). 0, or -1 with errno.
int SyncEntry(const char* path);

// Syncs the files (their data) together: the writing of every one is started first, then each is
// synced, so that one journal commit of the file system takes them all where a sync one after
// the other would commit once per file. Only regular files, as SyncPath. 0, or -1 with errno
// (at the first failure).
int SyncFiles(const std::vector<std::string>& paths);

// Syncs every file and folder of the tree at the path (the path included; a file is a tree of
// one), children before their folder, the files' writing started together first (as
// SyncFiles). Links are neither followed nor synced. 0, or -1 with errno (the walk stops at the
// first failure).
int SyncTree(const char* path);

// Removes the file at the path (unlink) and syncs its folder. 0, also when there was nothing to
// remove (errno ENOENT then, nothing synced); -1 with errno when the removal or the sync failed.
int UnlinkDurably(const char* path);

// Makes a folder (mkdir) and syncs its entry (SyncEntry). 0, also for a folder that was there
// already (errno EEXIST then; its entry is synced all the same); -1 with errno.
int MakeFolderDurably(const char* path, unsigned mode);

// Notes that the file system of the path was changed. A path that cannot be looked at is noted by
// the nearest folder above it that can. A relative path is noted relative to the current folder
// at the time of the sync.
void NoteChange(const char* path);

// Syncs (syncfs) every file system noted since the last call, once each, and forgets them. 0, or
// -1 with errno when a sync failed (the others are synced all the same).
int SyncChangedFileSystems();

// Whether a change has been noted since the last SyncChangedFileSystems.
bool HaveChanges();

}  // namespace kivo
