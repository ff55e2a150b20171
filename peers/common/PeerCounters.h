#pragma once
// Totals the peers keep from what agents report. The values are the sender's
// and may be anything; a sum that would overflow stops at the limit rather
// than wrapping (or, for signed totals, being undefined).

#include <limits>
#include <type_traits>

namespace oxpeers {

template <typename T, typename U>
void addTo(T& total, U value) {
  T sum;
  if (!__builtin_add_overflow(total, value, &sum)) {
    total = sum;
    return;
  }
  bool down = false;
  if constexpr (std::is_signed_v<U>) down = value < 0;
  total = down ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// A counter that a report sends either whole (`whole`) or as an amount to
// add (`add`); a report with neither leaves it as it was.
template <typename T, typename U>
void setOrAdd(T& total, U value, bool whole, bool add) {
  if (whole)
    total = value;
  else if (add)
    addTo(total, value);
}

}  // namespace oxpeers
