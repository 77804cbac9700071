// The system's cryptographic random source.
#pragma once

#include <string>

#include "core/encoding.h"

namespace corvane {

// n bytes from the operating system's cryptographic random source.
Bytes RandomBytes(size_t n);
void RandomFill(uint8_t* out, size_t n);

// n random bytes written as 2n lower-case hex digits (UI token, view keys, request ids, secrets).
std::string RandHex(size_t n);

}  // namespace corvane
