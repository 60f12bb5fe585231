/*
 * Reads numbers leniently: both readers skip leading blanks first, then ArgInt gathers digits
 * itself while ArgReal leaves the decimal to ReadDecimal.
 */
#include "args.h"

#include <climits>
#include <cstdlib>
#include <string_view>

#include "words.h"

namespace {
const char* SkipBlanks(const char* text) {
  while (IsBlank(*text)) ++text;
  return text;
}
}  // namespace

int ArgInt(const char* text) {
  text = SkipBlanks(text);
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    if (v > INT_MAX) v = INT_MAX + 1LL;  // saturate: only the clamped value matters
  }
  // The saturated value is 2147483648, so its negation is exactly INT_MIN and larger negatives
  // clamp there too.
  if (negative) v = -v;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

double ArgReal(const char* text) {
  double v = 0;
  ReadDecimal(std::string_view(SkipBlanks(text)), &v);
  return v;
}
