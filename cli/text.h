// Text for people and for scripts: JSON and HTML escaping of names read
// from files (which may hold any bytes), and shell-safe display.
#pragma once

#include <string>

namespace cli {

// A JSON string literal, quotes included. Valid UTF-8 is kept; any other
// byte is read as Latin-1.
std::string jsonString(const std::string& text);

// Text safe inside HTML element content and quoted attributes.
std::string htmlEscape(const std::string& text);

// The text as UTF-8 (bytes that are not UTF-8 read as Latin-1), with
// control characters shown as '?', for tables.
std::string printable(const std::string& text);

}  // namespace cli
