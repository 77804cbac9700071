// The file-system calls of the Receiver, relative to open folders: receiver_posix.cpp (descriptors,
// openat/mkdirat, never following a link) and receiver_windows.cpp (folder handles held open without
// delete sharing, so that no folder on the way can be renamed or replaced while it is in use, and
// links and junctions refused). Codes are the system's error codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/result.h"

namespace corvane::files::internal {

using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// An open folder, closed when the last reference goes.
using Folder = std::shared_ptr<const Handle>;
Folder AdoptFolder(Handle h);

// Opens the destination folder (the user's choice: a link to a folder is fine there). Errors: the
// system's text with kNotFound when it is missing, "@fx.notFolder" when it is not a folder.
Result<Folder> OpenDestination(const std::string& dest);

// Opens the folder rel ("a/b"; "" for dir itself) below dir without following any link on the way.
// kNoHandle with *code on failure.
Handle OpenBeneath(Handle dir, const std::string& rel, int* code);
// Opens the folder name in dir, not following a link. kNoHandle with *code on failure.
Handle OpenChildFolder(Handle dir, const std::string& name, int* code);
// Creates the folder name in dir: 0 or the error code.
int MakeChildFolder(Handle dir, const std::string& name);
// True when anything (a dangling link included) has the name in dir.
bool Taken(Handle dir, const std::string& name);
// Two numbers that identify the folder on this machine; false when unknown.
bool FolderIdentity(Handle dir, uint64_t* a, uint64_t* b);

// Creates the file name in dir exclusively, never through a link. kNoHandle with *code on failure.
Handle CreateExclusive(Handle dir, const std::string& name, int* code);
// Writes all n bytes: 0 or the error code.
int WriteAll(Handle file, const uint8_t* p, size_t n);
// Closes a file: 0 or the error code (a late write error shows here).
int CloseFile(Handle file);

void RemoveFileAt(Handle dir, const std::string& name);
// Removes the empty folder name in dir; false when it could not (not empty, gone).
bool RemoveFolderAt(Handle dir, const std::string& name);
// Renames from to to in dir, never replacing anything at to: 0 or the error code.
int RenameNoReplace(Handle dir, const std::string& from, const std::string& to);

bool IsNotFound(int code);
bool IsExists(int code);
// The error for a code, with the system's text.
Error SystemError(int code);

}  // namespace corvane::files::internal
