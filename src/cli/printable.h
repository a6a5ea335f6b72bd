// Which characters the quoting of option values prints as they are.
#pragma once

namespace ptyrelay {

// True for letters, marks, numbers, punctuation and symbols of the Unicode version the table
// was generated from, and for the ASCII space; false for controls, format characters,
// separators other than the space, surrogates, private use and unassigned code points.
[[nodiscard]] bool isPrintable(char32_t cp);

}  // namespace ptyrelay
