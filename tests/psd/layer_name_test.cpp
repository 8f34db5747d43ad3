// Names as the writer stores them: which UTF-8 it takes, the Pascal name in
// Mac Roman beside the Unicode name, and the luni block's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psd/layer_name.h"

namespace {

TEST(LayerName, OnlyWellFormedUtf8WithoutNulIsStored)
{
    struct Case {
        std::string text;
        bool storable;
    };
    const Case cases[] = {
        {"", true},
        {"Layer 1", true},
        {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9\xE2\x9C\x93", true},  // Ünïcødé✓
        {"\xF0\x9F\x8E\xA8", true},                                   // U+1F3A8, a surrogate pair in UTF-16
        {std::string("a\0b", 3), false},                              // NUL
        {"\xC3", false},                                              // cut short
        {"\xC0\xAF", false},                                          // overlong
        {"\xED\xA0\x80", false},                                      // a surrogate
        {"\xF4\x90\x80\x80", false},                                  // past U+10FFFF
        {"\xFF", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psd::isStorableName(c.text), c.storable) << c.text;
}

TEST(LayerName, ThePascalNameIsMacRomanWithAQuestionMarkForWhatItLacks)
{
    EXPECT_EQ(psd::pascalNameOf("\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9\xE2\x9C\x93"),
              (std::vector<uint8_t>{0x86, 'n', 0x95, 'c', 0xBF, 'd', 0x8E, '?'}));
    EXPECT_EQ(psd::pascalNameOf(std::string(300, 'x')).size(), psd::kMaxPascalName);
}

TEST(LayerName, TheUnicodeNameIsItsUnitCountAndUtf16PaddedToFourBytes)
{
    EXPECT_EQ(psd::unicodeNameBlock("A\xF0\x9F\x8E\xA8"),
              (std::vector<uint8_t>{0, 0, 0, 3, 0, 'A', 0xD8, 0x3C, 0xDF, 0xA8, 0, 0}));
    EXPECT_EQ(psd::unicodeNameBlock(""), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
