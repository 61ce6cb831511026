// Text helpers the platform and both programs share: comparisons that ignore
// the letter case, as names, buttons, versions and addresses are matched.
//
// Letters are folded as ASCII letters (the "C" locale); every other byte,
// including the bytes of multi-byte characters, must match exactly. No
// locale is consulted, so the result never depends on the user's settings.
//
// Header-only; thread-safe (no state).
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

constexpr char FoldAsciiCase(char a_c) { return a_c >= 'A' && a_c <= 'Z' ? static_cast<char>(a_c - 'A' + 'a') : a_c; }

// Whether the two texts are equal when letter case is ignored.
constexpr bool EqualNoCase(std::string_view a_sA, std::string_view a_sB) {
  if (a_sA.size() != a_sB.size()) return false;
  for (std::size_t i = 0; i < a_sA.size(); ++i) {
    if (FoldAsciiCase(a_sA[i]) != FoldAsciiCase(a_sB[i])) return false;
  }
  return true;
}

// Whether the text begins with the prefix, ignoring letter case.
constexpr bool StartsWithNoCase(std::string_view a_sText, std::string_view a_sPrefix) {
  return a_sText.size() >= a_sPrefix.size() && EqualNoCase(a_sText.substr(0, a_sPrefix.size()), a_sPrefix);
}

// Whether the text ends with the suffix, ignoring letter case.
constexpr bool EndsWithNoCase(std::string_view a_sText, std::string_view a_sSuffix) {
  return a_sText.size() >= a_sSuffix.size() &&
         EqualNoCase(a_sText.substr(a_sText.size() - a_sSuffix.size()), a_sSuffix);
}

}  // namespace qx
