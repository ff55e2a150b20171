/*
 * Implements an error value made of a result code and a shared, linked history of places and
 * texts. Each Push puts a new node before the current head, so walking from the head goes from
 * newest to oldest. The FXErrorUtil functions compose the code from an error bit, a facility and a
 * 16-bit number, then push the first entry. OxException wraps such an error together with its
 * rendered text.
 */
#include "platform/CZuError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/make_shared.hpp>

#include "platform/FXString.h"

// Entries are immutable and linked newest to oldest, so copies of an error
// share their history and a Push on one copy leaves the others as they were.
struct CZuError::Node {
  Entry entry;
  boost::shared_ptr<const Node> next;
};

FXCodeLocation::FXCodeLocation(const char* source, const char* function, int line)
    : source_(source ? source : ""), function_(function ? function : ""), line_(line) {}

std::string FXCodeLocation::AsString() const {
  return FXString::Formatted("%s:%d %s", source_.c_str(), line_, function_.c_str());
}

CZuError::CZuError(uint32_t result) : result_(result) {}

CZuError::CZuError(uint32_t result, const FXCodeLocation& location, const char* format, ...)
    : result_(result) {
  va_list args;
  va_start(args, format);
  PushV(location, format, args);
  va_end(args);
}

// Records only the place. AsString and GetText skip such an entry because its text is empty, while
// GetChain still returns it.
CZuError& CZuError::Push(const FXCodeLocation& location) {
  auto node = boost::make_shared<Node>();
  node->entry.location = location;
  node->next = head_;
  head_ = node;
  return *this;
}

CZuError& CZuError::Push(const FXCodeLocation& location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PushV(location, format, args);
  va_end(args);
  return *this;
}

// The common end of the variadic functions. It uses up args, so a caller must not read them again
// and still has to call va_end itself. A null format gives an entry without text.
CZuError& CZuError::PushV(const FXCodeLocation& location, const char* format, va_list args) {
  auto node = boost::make_shared<Node>();
  node->entry.location = location;
  if (format) node->entry.text = FXString::FormatV(format, args);
  node->next = head_;
  head_ = node;
  return *this;
}

std::string CZuError::AsString() const {
  // A success code with history does not end here; its texts are still shown.
  if (!IsError() && !head_) return "Success";
  std::string out;
  // Newest first: pushing "open" and then "load" gives "load; open" followed by the code.
  for (const Node* n = head_.get(); n; n = n->next.get()) {
    if (n->entry.text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += n->entry.text;
  }
  char code[24];
  // The result is 12 characters and a terminator, which fits the buffer.
  std::snprintf(code, sizeof code, "(0x%08X)", result_);
  if (!out.empty()) out += ' ';
  out += code;
  return out;
}

// The newest text that is not empty, or an empty string when no entry has one.
std::string CZuError::GetText() const {
  for (const Node* n = head_.get(); n; n = n->next.get())
    if (!n->entry.text.empty()) return n->entry.text;
  return std::string();
}

std::vector<CZuError::Entry> CZuError::GetChain() const {
  std::vector<Entry> chain;
  for (const Node* n = head_.get(); n; n = n->next.get()) chain.push_back(n->entry);
  // The walk collected newest to oldest; the copy turns this round, so callers read the history in
  // the order it was pushed.
  return std::vector<Entry>(chain.rbegin(), chain.rend());
}

CZuError CZuError::FromSystemError(int systemError) {
  if (systemError == 0) return CZuError();
  // The code has room for the low 16 bits only, so the full number is kept in systemError_ as
  // well. 0 never gets this far, as it means success.
  CZuError err(kErrorBit | (kFacilitySystem << 16) | (static_cast<uint32_t>(systemError) & 0xFFFF));
  err.systemError_ = systemError;
  return err;
}

CZuError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, int systemError) {
  // 0 is replaced by kFunctionFailed, so the caller always gets an error, and the text below
  // describes the number actually used.
  CZuError err = CZuError::FromSystemError(systemError ? systemError : oxerr::kFunctionFailed);
  err.Push(location, "%s (error %d)", std::strerror(err.GetSystemError()), err.GetSystemError());
  return err;
}

CZuError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, int systemError,
                                 const char* format, ...) {
  // An error object must be an error: 0 would read as success to the caller.
  CZuError err = CZuError::FromSystemError(systemError ? systemError : oxerr::kFunctionFailed);
  va_list args;
  va_start(args, format);
  err.PushV(location, format, args);
  va_end(args);
  return err;
}

// Maps an errno value to the number an error carries. With waiting set, EAGAIN becomes 110;
// without it, EAGAIN stays as it is.
int FXErrorUtil::SystemErrorFromErrno(int err, bool waiting) {
  if (err == 0) return oxerr::kFunctionFailed;
  // sem_trywait and friends say EAGAIN when the resource is not free now;
  // callers of a wait test for a time-out, which is 110.
  if (waiting && (err == EAGAIN || err == ETIMEDOUT)) return oxerr::kTimeout;
  return err;  // the system's numbers are the Linux errno values
}

CZuError FXErrorUtil::ErrorFromErrno(const FXCodeLocation& location, int err, bool waiting,
                                     const char* format, ...) {
  // The mapping comes first, so the system text appended below matches the mapped number: a wait
  // that ended with EAGAIN reads as a time-out.
  CZuError result = CZuError::FromSystemError(SystemErrorFromErrno(err, waiting));
  std::string text;
  if (format) {
    va_list args;
    va_start(args, format);
    text = FXString::FormatV(format, args);
    va_end(args);
    text += ": ";
  }
  text += std::strerror(result.GetSystemError());
  // The finished text goes in as an argument, because a percent sign in it would otherwise be
  // taken as a format directive.
  result.Push(location, "%s", text.c_str());
  return result;
}

CZuError FXErrorUtil::ErrorOX(const FXCodeLocation& location, uint32_t oxResult, const char* format,
                              ...) {
  // Only the low 16 bits of oxResult are kept, so larger values cannot spill into the facility
  // bits.
  CZuError err(CZuError::kErrorBit | (CZuError::kFacilityOX << 16) | (oxResult & 0xFFFF));
  va_list args;
  va_start(args, format);
  err.PushV(location, format, args);
  va_end(args);
  return err;
}

CZuError FXErrorUtil::ErrorEvent(const FXCodeLocation& location, uint32_t messageId,
                                 const char* format, ...) {
  CZuError err(CZuError::kErrorBit | (CZuError::kFacilityEvent << 16) | (messageId & 0xFFFF));
  // The code holds just 16 bits of the id; the whole id is stored separately, and
  // IsTypeEventMessage goes by that stored value. An id of 0 is therefore not recognised as an
  // event message.
  err.setEventMessage(messageId);
  va_list args;
  va_start(args, format);
  err.PushV(location, format, args);
  va_end(args);
  return err;
}

bool FXErrorUtil::IsTypeEventMessage(const CZuError& error) {
  return error.IsError() && error.GetEventMessage() != 0;
}

uint32_t FXErrorUtil::GetEventMessage(const CZuError& error) { return error.GetEventMessage(); }

// The facility is not checked: an error from any of the factories yields its code, and 0 stands
// for success.
uint32_t FXErrorUtil::GetOXResult(const CZuError& error) {
  return error.IsError() ? error.GetCode() : 0;
}

OxException::OxException(const CZuError& error) : error_(error), what_(error.AsString()) {}

OxException::OxException(const FXCodeLocation& location, int systemError, const char* format, ...)
    : error_(CZuError::FromSystemError(systemError ? systemError : oxerr::kFunctionFailed)) {
  va_list args;
  va_start(args, format);
  error_.PushV(location, format, args);
  va_end(args);
  // Rendered last, once the entry is pushed, or the text would lack the message.
  what_ = error_.AsString();
}
