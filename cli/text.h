// Text for people and for scripts: JSON and HTML escaping of names read
// from files (which may hold any bytes), and shell-safe display.
#pragma once

#include <string>

namespace cli {

// A JSON string literal, quotes included. Valid UTF-8 is kept; a byte that
// is not part of it (a file name's, which may be any bytes) is written as
// the lone surrogate \udcXX (U+DC00 + the byte), the form Python's
// surrogateescape gives it (PEP 383), so that a script gets the bytes back.
// Control characters (C0, DEL, C1 and the bidirectional controls) are
// written as \u escapes of themselves.
std::string jsonString(const std::string& text);

// Text safe inside HTML element content and quoted attributes (a byte
// that is not UTF-8 shown as \xFF).
std::string htmlEscape(const std::string& text);

// The one sanitiser of text for terminals and plain-text output: the text
// as UTF-8 (a byte that is not UTF-8 shown as \xFF), with every character
// a terminal would act on shown as '?': C0 controls, DEL, C1 controls
// (U+0080 to U+009F, such as CSI) and the bidirectional controls (U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069). File and layer names in
// tables, error lines and the progress line go through it.
std::string printable(const std::string& text);

// Columns a terminal gives the text (as printable() shows it): wide East
// Asian characters and emoji count two, combining marks and zero-width
// characters none, everything else one.
size_t displayWidth(const std::string& text);

// The text followed by spaces up to `columns` display columns (never cut).
std::string padToWidth(const std::string& text, size_t columns);

}  // namespace cli
