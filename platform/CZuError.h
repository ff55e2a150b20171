#pragma once

// Error objects of the platform: a 32-bit result plus a shared chain of
// (code location, text) entries that each layer can extend on the way up.

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/oxjob_export.h"

// System error numbers the library and its callers rely on. They are the
// Linux errno values where one exists; the others are the system's own.
namespace oxerr {
constexpr int kNoFile = 2;                  // ENOENT: an option or object is missing
constexpr int kNoMemory = 12;               // ENOMEM
constexpr int kCouldNotCreate = 14;         // an object could not be created
constexpr int kExists = 17;                 // EEXIST: creation that must be new found it
constexpr int kInvalidArgument = 22;        // EINVAL
constexpr int kNameTooLong = 36;            // ENAMETOOLONG
constexpr int kTimeout = 110;               // ETIMEDOUT: a wait ended without the resource
constexpr int kCentralServerUnknown = 774;  // no central server host name is known
constexpr int kFunctionFailed = 1627;       // an object failed to initialise or unregister
}  // namespace oxerr

// Where an error was made or passed through.
class OXJOB_API FXCodeLocation {
 public:
  FXCodeLocation() = default;
  FXCodeLocation(const char* source, const char* function, int line);

  const std::string& source() const { return source_; }
  const std::string& function() const { return function_; }
  int line() const { return line_; }
  // "source:line function"
  std::string AsString() const;

 private:
  std::string source_;
  std::string function_;
  int line_ = 0;
};

#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Result layout: bit 31 error, bits 16..30 facility, bits 0..15 code.
// A copy shares the chain; Push on one copy never changes another.
// Not synchronised: one object is used by one thread at a time.
class OXJOB_API CZuError {
 public:
  static constexpr uint32_t Success = 0;
  static constexpr uint32_t kErrorBit = 0x80000000u;
  static constexpr uint32_t kFacilitySystem = 0x0007;  // code is a system error number
  static constexpr uint32_t kFacilityOX = 0x000A;      // code is a result of the system's own
  static constexpr uint32_t kFacilityEvent = 0x000E;   // the error names an event message

  struct Entry {
    FXCodeLocation location;
    std::string text;
  };

  CZuError() = default;
  explicit CZuError(uint32_t result);
  CZuError(uint32_t result, const FXCodeLocation& location, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  uint32_t GetResult() const { return result_; }
  bool IsError() const { return (result_ & kErrorBit) != 0; }
  bool IsSuccess() const { return !IsError(); }
  uint32_t GetFacility() const { return (result_ >> 16) & 0x7FFF; }
  uint32_t GetCode() const { return result_ & 0xFFFF; }
  // The system error number the error carries, 0 when it carries none.
  int GetSystemError() const { return systemError_; }
  bool IsTimeout() const { return IsError() && systemError_ == oxerr::kTimeout; }
  // The event message id of an event-message error, 0 otherwise.
  uint32_t GetEventMessage() const { return eventMessage_; }

  // Adds one entry to this object's chain (the location alone, or with a text).
  CZuError& Push(const FXCodeLocation& location);
  CZuError& Push(const FXCodeLocation& location, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  CZuError& PushV(const FXCodeLocation& location, const char* format, va_list args);

  // Newest entry first: "text; text; ... (0x80070011)". "Success" for no error.
  std::string AsString() const;
  // The text of the newest entry that has one, empty when none has.
  std::string GetText() const;
  // The chain, oldest entry first.
  std::vector<Entry> GetChain() const;

  // Builders used by FXErrorUtil.
  static CZuError FromSystemError(int systemError);
  void setEventMessage(uint32_t id) { eventMessage_ = id; }

 private:
  struct Node;
  uint32_t result_ = Success;
  int systemError_ = 0;
  uint32_t eventMessage_ = 0;
  boost::shared_ptr<const Node> head_;
};

class OXJOB_API FXErrorUtil {
 public:
  // An error for a system error number, at a location, with an optional
  // printf text; without a text the system's description is used.
  static CZuError ErrorWin32(const FXCodeLocation& location, int systemError);
  static CZuError ErrorWin32(const FXCodeLocation& location, int systemError, const char* format,
                             ...) __attribute__((format(printf, 3, 4)));
  // The same from a raw errno of a system call. This is the one place errno
  // values become the system's error numbers; `waiting` marks a wait call
  // (sem_trywait, sem_timedwait), whose EAGAIN means a time-out (110).
  static CZuError ErrorFromErrno(const FXCodeLocation& location, int err, bool waiting,
                                 const char* format, ...) __attribute__((format(printf, 4, 5)));
  static int SystemErrorFromErrno(int err, bool waiting = false);

  // An error with a result code of the system's own (facility OX).
  static CZuError ErrorOX(const FXCodeLocation& location, uint32_t oxResult, const char* format,
                          ...) __attribute__((format(printf, 3, 4)));
  // An error that names an event message; its text is the event's argument.
  static CZuError ErrorEvent(const FXCodeLocation& location, uint32_t messageId, const char* format,
                             ...) __attribute__((format(printf, 3, 4)));

  static bool IsTypeEventMessage(const CZuError& error);
  static uint32_t GetEventMessage(const CZuError& error);
  // The code part (low 16 bits) of an error's result; 0 for no error.
  static uint32_t GetOXResult(const CZuError& error);
};

// The platform's exception, thrown only by constructors that cannot report
// otherwise (a named semaphore that cannot be opened).
class OXJOB_API OxException : public std::exception {
 public:
  explicit OxException(const CZuError& error);
  OxException(const FXCodeLocation& location, int systemError, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  const CZuError& error() const { return error_; }
  std::string formatError() const { return error_.AsString(); }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  CZuError error_;
  std::string what_;
};
