// The system calls of sending files: the walk over the chosen paths and reading a file in batches.
// send_posix.cpp and send_windows.cpp implement them; send.cpp holds the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "files/send.h"

namespace corvane::files::internal {

// Appends p (and, for a folder, everything below it) to out as Walk describes; rel is relative to base
// with "/" between parts.
Status WalkOne(const std::string& base, const std::string& p, std::vector<Item>& out, int64_t& total);

// The folder that holds the cleaned absolute path p (the root holds itself).
std::string ParentFolder(const std::string& p);

// "<op> <path>: <the system's text for code>".
Error FileError(const char* op, const std::string& path, int code);

// One part of a read: room for len bytes at data.
struct ReadSlot {
  uint8_t* data;
  size_t len;
};

// Opens the regular file path for reading (sequential), not following a link at its end. Returns a
// handle, or -1 with *code set to the system's error code.
intptr_t OpenForReading(const std::string& path, int* code);
// Reads into the slots in order with as few calls as the system allows. Returns the bytes read (0 at
// the end of the file) or minus the system's error code.
int64_t ReadSlots(intptr_t file, const ReadSlot* slots, int count);
void CloseReading(intptr_t file);

}  // namespace corvane::files::internal
