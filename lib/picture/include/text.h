// text: labels in pictures for people (plot axes, contact-sheet centres, a grey bar's values)
// drawn with a built-in 5 x 7 font, so no font library is needed.
#pragma once

#include <string>
#include <vector>

// Draws text (digits, '.', '-', '+', ' ' and the letters a c e f i m n o r s t; others are left
// blank) at column x, row y of an 8-bit grey picture of width w and height h with the given grey
// level; each glyph is 5 x 7 pixels scaled by scale, with one column of space. Pixels outside the
// picture are left out.
void DrawText(std::vector<unsigned char>& picture, int w, int h, int x, int y, int scale,
              const std::string& text, unsigned char level);
// The width in pixels of text drawn at that scale.
int TextWidth(const std::string& text, int scale);
