// Comparisons of ASCII text without regard to letter case, for the program's
// window titles, versions and button texts.
//
// The one place the program's code takes them from (the platform is to offer
// the same helpers for every folder; this header then gives way to it).
// Header-only; thread-safe.
#pragma once

#include <strings.h>

#include <string_view>

namespace qx::patcher {

inline bool EqualNoCase(std::string_view a_sA, std::string_view a_sB) {
  return a_sA.size() == a_sB.size() && ::strncasecmp(a_sA.data(), a_sB.data(), a_sA.size()) == 0;
}

inline bool StartsWithNoCase(std::string_view a_sText, std::string_view a_sPrefix) {
  return a_sText.size() >= a_sPrefix.size() && ::strncasecmp(a_sText.data(), a_sPrefix.data(), a_sPrefix.size()) == 0;
}

}  // namespace qx::patcher
