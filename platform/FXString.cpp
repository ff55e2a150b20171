/*
 * Builds printf-style text of any length and trims or masks strings. The member and static
 * formatting functions only collect their variable arguments and hand them to FormatV, which does
 * the work. Its result is complete before it is stored, so an argument may point into the string
 * being replaced or extended.
 */
#include "platform/FXString.h"

#include <cstdio>
#include <cstring>

std::string FXString::FormatV(const char* format, va_list args) {
  if (!format) return std::string();
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given, and a long text needs a second pass, so each pass
  // works on its own copy.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One byte more than the text, because vsnprintf also writes a terminator; the resize below
  // drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(&out[0], out.size(), format, copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}

FXString& FXString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  value_ = FormatV(format, args);
  va_end(args);
  return *this;
}

FXString& FXString::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  value_ += FormatV(format, args);
  va_end(args);
  return *this;
}

FXString& FXString::TrimRight(const char* set) {
  TrimRight(value_, set);
  return *this;
}

std::string& FXString::Format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out = FormatV(format, args);
  va_end(args);
  return out;
}

std::string FXString::Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

std::string& FXString::TrimRight(std::string& text, const char* set) {
  if (!set) return text;
  // When every character is in the set the search gives npos, and the text is erased from 0.
  size_t end = text.find_last_not_of(set);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

char* FXString::TrimRight(char* text, const char* set) {
  if (!text || !set) return text;
  size_t n = std::strlen(text);
  while (n > 0 && std::strchr(set, text[n - 1]) && text[n - 1] != '\0') text[--n] = '\0';
  return text;
}

std::string maskToken(const char* token) {
  if (!token || !*token) return "(none)";
  size_t len = std::strlen(token);
  // Short tokens show nothing: two characters of a four-character token
  // would give half of it away.
  size_t shown = len > 4 ? 2 : 0;
  std::string out(token, shown);
  out += "****(";
  out += std::to_string(len);
  out += ')';
  return out;
}
