#pragma once

// The system's string type: a std::string with the printf-style and
// trimming operations the library uses.

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/oxjob_export.h"

class OXJOB_API FXString {
 public:
  FXString() = default;
  FXString(const char* text)
      : value_(text ? text : "") {}                    // NOLINT: implicit like the system's type
  FXString(const std::string& text) : value_(text) {}  // NOLINT

  // Replaces the content with the formatted text; returns *this.
  FXString& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  FXString& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Removes every trailing character that is in `set`.
  FXString& TrimRight(const char* set = " \t\r\n");

  // printf into a std::string (replacing its content); returns `out`.
  static std::string& Format(std::string& out, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static std::string FormatV(const char* format, va_list args);
  static std::string& TrimRight(std::string& text, const char* set);
  // In place on a zero-terminated buffer; null is left alone.
  static char* TrimRight(char* text, const char* set);

  const char* c_str() const { return value_.c_str(); }
  const std::string& str() const { return value_; }
  std::string& str() { return value_; }
  size_t length() const { return value_.length(); }
  bool empty() const { return value_.empty(); }
  operator const std::string&() const { return value_; }  // NOLINT
  bool operator==(const FXString& other) const { return value_ == other.value_; }
  bool operator!=(const FXString& other) const { return value_ != other.value_; }

 private:
  std::string value_;
};

// The form of a job token that logs and error texts show: at most its first
// two characters, then "****" and the length, e.g. "ab****(12)". Tokens of
// four characters or fewer show none of their characters; null or empty
// gives "(none)". Never contains the whole token.
OXJOB_API std::string maskToken(const char* token);
