#pragma once
// Texts into the fixed character fields of records. Not for agents.

#include <cstddef>
#include <cstring>

namespace oxjob {

// Copies `text` into a record's fixed field, cut so that the terminating zero
// always fits, and zero-fills the rest; a null text leaves the field empty.
// The peers read these fields as bounded strings, so a longer text is cut
// here rather than sent without its terminator.
template <size_t N>
inline void copyTextField(char (&field)[N], const char* text) {
  static_assert(N > 0, "a text field holds at least its terminator");
  const size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  if (n != 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, N - n);
}

}  // namespace oxjob
