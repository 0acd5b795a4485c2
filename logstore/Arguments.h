#pragma once
// The numeric command-line arguments.

#include <cstdint>

// Converts an optional '+' or '-' followed by one or more decimal digits that
// fit the width; a '-' negates modulo 2^width. Anything else fails:
//   "7" "+7" "007" -> 7     "-1" -> max     "-0" -> 0
//   "" "+" "-" " 7" "7 " "7x" "0x7" "+-7" and values past max -> false
bool convertArgument(const char* text, std::uint32_t& value) noexcept;
bool convertArgument(const char* text, std::uint64_t& value) noexcept;
