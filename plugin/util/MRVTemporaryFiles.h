#pragma once
// The private directory for the picture files the plug-in writes only to hand them to an upload
// (the pane's TIFF files of the user's own pictures), the path of such a file for an address,
// and its removal.
//
// Where: "$XDG_RUNTIME_DIR/mirovia" when the session has a runtime directory (made per user by
// the login manager, mode 0700, in memory, emptied at logout: nobody else can reach it and
// nothing written there outlives the session); else "mirovia-<uid>" in the platform's
// temporary directory ($TMPDIR, else /tmp), which is shared with other users.
// Made safely: created with mode 0700; an existing entry at that path is used only when it is a
// real directory (not a symbolic link), owned by this user, with mode 0700, inside a parent
// that others cannot rename it out of (ours, or sticky like /tmp). Anything else there (another
// user's directory, a link, a file, a directory with wider rights) is left alone and refused;
// a new directory with an unguessable name ("mirovia-XXXXXX", mkdtemp, mode 0700) in the
// temporary directory is used instead for the rest of the process. So another local user can
// neither read the files nor make us write them somewhere else by creating the name first.
//
// File names: the address with the disk cache's key escaping (EGOCache::fileNameForKey), so an
// address such as "a/b" or ".." stays a single name inside the directory, and ordinary
// addresses keep their plain name.
//
// Use: write the picture to MRVTemporaryPictureFilePath(address) atomically (a new file each
// time), then hand it to MRVAvatarsIoLoader::uploadImageFile(path, address,
// MRVUploadedFile::RemoveWhenDone): the upload removes that file once it has ended, however it
// ended (a failed token request sends no notice at all), and leaves a newer file written under
// the same name for a later upload alone.
//
// Threads: every function is safe from any thread.
#include <optional>
#include <string>

// The directory (created when missing); nullopt when no private directory can be made.
std::optional<std::string> MRVTemporaryPictureDirectory();

// The path of the picture file for `email` inside the directory; nullopt as above.
std::optional<std::string> MRVTemporaryPictureFilePath(const std::string& email);

// Removes a file (or link) directly inside a directory this process got from
// MRVTemporaryPictureDirectory. Anything else (a path elsewhere, "..", a directory) is refused
// and untouched. Answers whether a file was removed.
bool MRVRemoveTemporaryPictureFile(const std::string& path);
