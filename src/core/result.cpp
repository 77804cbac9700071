/*
 * Gives error codes their display names and turns operating-system failures into Error values.
 * ErrnoError and FromErrorCode share codeForErrno to pick the ErrCode, put the caller's context
 * before the system's message when there is one, and keep the raw number in sysErr.
 */
#include "core/result.h"

#include <cstring>

namespace corvane {

const char* ErrCodeName(ErrCode c) {
  switch (c) {
    case ErrCode::kUnknown: return "unknown";
    case ErrCode::kCancelled: return "cancelled";
    case ErrCode::kDeadlineExceeded: return "deadline exceeded";
    case ErrCode::kUnavailable: return "unavailable";
    case ErrCode::kInvalidArgument: return "invalid argument";
    case ErrCode::kNotFound: return "not found";
    case ErrCode::kAlreadyExists: return "already exists";
    case ErrCode::kPermissionDenied: return "permission denied";
    case ErrCode::kResourceExhausted: return "resource exhausted";
    case ErrCode::kFailedPrecondition: return "failed precondition";
    case ErrCode::kDataLoss: return "data loss";
    case ErrCode::kClosed: return "closed";
    case ErrCode::kInternal: return "internal";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "unknown";
}

static ErrCode codeForErrno(int err) {
  switch (err) {
    case ENOENT: return ErrCode::kNotFound;
    case EEXIST: return ErrCode::kAlreadyExists;
    case EACCES:
    case EPERM: return ErrCode::kPermissionDenied;
    case EINVAL: return ErrCode::kInvalidArgument;
    case ETIMEDOUT: return ErrCode::kDeadlineExceeded;
    case ECANCELED: return ErrCode::kCancelled;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH: return ErrCode::kUnavailable;
    case ENOSPC: return ErrCode::kResourceExhausted;
    default: return ErrCode::kUnknown;
  }
}

Error ErrnoError(int err, const std::string& what) {
  std::string msg = std::strerror(err);
  // With ENOENT and what "open", the text is "open: " plus the system's message and the code is
  // kNotFound.
  return Error(codeForErrno(err), what.empty() ? msg : what + ": " + msg, err);
}

Error FromErrorCode(const std::error_code& ec, const std::string& what) {
  ErrCode code = ErrCode::kUnknown;
  // Only values of these two categories are read as errno numbers; a number from another category
  // could equal an errno by chance, so its code stays kUnknown.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    code = codeForErrno(ec.value());
  }
  std::string msg = ec.message();
  return Error(code, what.empty() ? msg : what + ": " + msg, ec.value());
}

}  // namespace corvane
