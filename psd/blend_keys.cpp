/*
 * Looks up blend modes in one constant table, by stored key first and by readable name second. The
 * text lookup and the four-byte check share one search, so the table alone decides which modes are
 * known. Results point into static storage, so callers never free them.
 */
#include "psd/blend_keys.h"

#include <cctype>
#include <cstring>

namespace psd {

namespace {

// Case and padding are part of a key: "mul " needs its trailing space. Names must stay lower case
// with '-', because sameName folds only the caller's text.
constexpr BlendKeyName kBlendKeys[] = {
    {{'p', 'a', 's', 's'}, "pass-through"}, {{'n', 'o', 'r', 'm'}, "normal"},
    {{'d', 'i', 's', 's'}, "dissolve"},     {{'d', 'a', 'r', 'k'}, "darken"},
    {{'m', 'u', 'l', ' '}, "multiply"},     {{'i', 'd', 'i', 'v'}, "color-burn"},
    {{'l', 'b', 'r', 'n'}, "linear-burn"},  {{'d', 'k', 'C', 'l'}, "darker-color"},
    {{'l', 'i', 't', 'e'}, "lighten"},      {{'s', 'c', 'r', 'n'}, "screen"},
    {{'d', 'i', 'v', ' '}, "color-dodge"},  {{'l', 'd', 'd', 'g'}, "linear-dodge"},
    {{'l', 'g', 'C', 'l'}, "lighter-color"}, {{'o', 'v', 'e', 'r'}, "overlay"},
    {{'s', 'L', 'i', 't'}, "soft-light"},   {{'h', 'L', 'i', 't'}, "hard-light"},
    {{'v', 'L', 'i', 't'}, "vivid-light"},  {{'l', 'L', 'i', 't'}, "linear-light"},
    {{'p', 'L', 'i', 't'}, "pin-light"},    {{'h', 'M', 'i', 'x'}, "hard-mix"},
    {{'d', 'i', 'f', 'f'}, "difference"},   {{'s', 'm', 'u', 'd'}, "exclusion"},
    {{'f', 's', 'u', 'b'}, "subtract"},     {{'f', 'd', 'i', 'v'}, "divide"},
    {{'h', 'u', 'e', ' '}, "hue"},          {{'s', 'a', 't', ' '}, "saturation"},
    {{'c', 'o', 'l', 'r'}, "color"},        {{'l', 'u', 'm', ' '}, "luminosity"},
};

// Folds `text` as it compares, so "Color_Burn" equals "color-burn". The length test comes first
// and keeps name[i] inside the name.
bool sameName(std::string_view text, const char* name)
{
    if (text.size() != std::strlen(name))
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast matters: tolower is undefined for negative char values.
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (c == '_' || c == ' ')
            c = '-';
        if (c != name[i])
            return false;
    }
    return true;
}

}  // namespace

std::span<const BlendKeyName> blendKeys()
{
    return kBlendKeys;
}

const BlendKeyName* findBlendKey(std::string_view text)
{
    for (const BlendKeyName& entry : kBlendKeys)
        if (text.size() == 4 && std::memcmp(text.data(), entry.key, 4) == 0)
            return &entry;
    for (const BlendKeyName& entry : kBlendKeys)
        if (sameName(text, entry.name))
            return &entry;
    return nullptr;
}

// No name in the table has four characters, so only the key pass can match here; a four-letter
// name added later would be accepted as a key.
bool isBlendKey(const char (&key)[4])
{
    return findBlendKey(std::string_view(key, 4)) != nullptr;
}

}  // namespace psd
