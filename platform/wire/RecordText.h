#pragma once
// Texts into the fixed character fields of records. Not for agents.

#include <cstddef>
#include <cstring>

namespace oxjob {

// Copies `text` into a record's fixed field of `width` bytes, cut so that the
// terminating zero always fits, and zero-fills the rest, so that no earlier,
// longer text shows through; a null text leaves the field empty. The peers
// read these fields as bounded strings, so a longer text is cut here rather
// than sent without its terminator.
inline void copyTextField(char* field, size_t width, const char* text) {
  if (width == 0) return;
  const size_t n = text != nullptr ? strnlen(text, width - 1) : 0;
  if (n != 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, width - n);
}

template <size_t N>
inline void copyTextField(char (&field)[N], const char* text) {
  static_assert(N > 0, "a text field holds at least its terminator");
  copyTextField(field, N, text);
}

// As copyTextField, for the few fields the reader takes up to the field's
// end: a text as long as the field fills it without a terminator.
template <size_t N>
inline void copyWholeTextField(char (&field)[N], const char* text) {
  const size_t n = text != nullptr ? strnlen(text, N) : 0;
  if (n != 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, N - n);
}

}  // namespace oxjob
