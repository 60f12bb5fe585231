#include "words.h"

#include <cstdlib>
#include <string>

std::string_view NextWord(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !IsBlank(text[j])) ++j;
  std::string_view word = text.substr(i, j - i);
  text.remove_prefix(j);
  return word;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipDigits(std::string_view text, std::size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

}  // namespace

std::size_t ReadDecimal(std::string_view text, double* value) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t intStart = i;
  i = SkipDigits(text, i);
  std::size_t digits = i - intStart;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fracStart = i + 1;
    const std::size_t fracEnd = SkipDigits(text, fracStart);
    digits += fracEnd - fracStart;
    if (digits > 0) i = fracEnd;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const std::size_t expEnd = SkipDigits(text, e);
    if (expEnd > e) i = expEnd;
  }
  // The text is now known to be plain decimal, which strtod converts exactly as far as it goes;
  // overflow gives an infinity, underflow a zero or subnormal.
  const std::string number(text.substr(0, i));
  *value = std::strtod(number.c_str(), nullptr);
  return i;
}
