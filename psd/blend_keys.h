// The blend modes a layer record stores: each four-character key with the
// name people use for it. Writers accept a key or a name and store only
// keys from this list (a reader that meets another key may refuse the file).
#pragma once

#include <span>
#include <string_view>

namespace psd {

struct BlendKeyName {
    char key[4];
    const char* name;            // lower case, words joined by '-': "color-burn"
};

// Every blend key, "pass" (pass-through, for groups only) first.
std::span<const BlendKeyName> blendKeys();

// The entry whose key is `text` (four characters, e.g. "mul "), or whose
// name is `text` (any case; "multiply"); null for neither.
const BlendKeyName* findBlendKey(std::string_view text);

// Whether the four bytes are a key of the list.
bool isBlendKey(const char (&key)[4]);

}  // namespace psd
