// words: the text scanning shared by the projection-set scanner and the projection loader.
#pragma once

#include <cstddef>
#include <string_view>

// True for the blanks that separate words: space, tab, newline, vertical tab, form feed, return.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Takes the next blank-delimited word off the front of text; an empty result means no word is
// left. text then starts right after the word.
std::string_view NextWord(std::string_view& text);

// Reads the decimal number at the very start of text: an optional sign, digits with an optional
// fraction (at least one digit in all), an optional exponent. No blanks are skipped, and
// infinities, NaNs and hexadecimal forms are not numbers. Returns the number of characters read,
// 0 when text does not start with a number (value is then left alone).
std::size_t ReadDecimal(std::string_view text, double* value);
