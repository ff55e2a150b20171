#pragma once
// The texts of an error chain, innermost first, as the front ends' callers
// read them.

#include <string>
#include <vector>

#include "platform/CZuError.h"

namespace oxtest {

inline std::vector<std::string> chainTexts(const CZuError& err) {
  std::vector<std::string> texts;
  for (const CZuError::Entry& e : err.GetChain()) texts.push_back(e.text);
  return texts;
}

}  // namespace oxtest
