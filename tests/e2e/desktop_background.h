// The test display's desktop: its root window painted in one colour.
#pragma once

#include <cstdint>

namespace mx::test {

// Paints the root window of $DISPLAY in 0xRRGGBB (a 24-bit TrueColor screen); false when the
// display cannot be opened.
bool paint_desktop(std::uint32_t rgb);

}  // namespace mx::test
