// The public result codes: words and names for each, and the reader's codes
// turned into them at the boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "filter/filter.h"

namespace {

// The uniqueness checks below count against this table, so a code left out of it goes unchecked,
// and a code entered twice makes both sets come out smaller than the table.
const int kPublicCodes[] = {PSDFILTER_OK,           PSDFILTER_ERR_NO_MEMORY, PSDFILTER_ERR_READ,
                            PSDFILTER_ERR_FORMAT,   PSDFILTER_ERR_OPEN,      PSDFILTER_ERR_UNSUPPORTED,
                            PSDFILTER_ERR_COMPRESSION, PSDFILTER_ERR_TOO_LARGE, PSDFILTER_ERR_ARGUMENT,
                            PSDFILTER_ERR_INDEX,    PSDFILTER_ERR_NO_PIXELS, PSDFILTER_ERR_STOPPED};

TEST(ResultCodesPublic, EveryCodeHasItsOwnNameAndWords)
{
    std::set<std::string> names, texts;
    for (int code : kPublicCodes) {
        const std::string name = psdfilter_error_name(code);
        EXPECT_EQ(name.rfind("PSDFILTER_", 0), 0u) << code;
        EXPECT_GT(std::strlen(psdfilter_error_text(code)), 5u) << code;
        names.insert(name);
        texts.insert(psdfilter_error_text(code));
    }
    // A set keeps equal strings once, so a size equal to the table's twelve entries means that no
    // two codes share a name or a text.
    EXPECT_EQ(names.size(), std::size(kPublicCodes));
    EXPECT_EQ(texts.size(), std::size(kPublicCodes));
    EXPECT_STREQ(psdfilter_error_name(PSDFILTER_ERR_READ), "PSDFILTER_ERR_READ");
    EXPECT_STREQ(psdfilter_error_text(PSDFILTER_ERR_READ), "truncated or malformed file");
    // Numbers that are not result codes still give a printable name and one fixed text, so a
    // caller may pass on whatever integer it holds.
    for (int unknown : {1, -2, -1000, 12345}) {
        EXPECT_NE(psdfilter_error_name(unknown), nullptr);
        EXPECT_STREQ(psdfilter_error_text(unknown), "unknown result code");
    }
    EXPECT_STREQ(psdfilter_version(), PSDFILTER_VERSION_FOR_TEST);
}

TEST(ResultCodesPublic, ReaderCodesBecomePublicOnes)
{
    // The mapping is many to one: seek and read failures both become PSDFILTER_ERR_READ, and
    // FLT_ERR_TOO_WIDE joins FLT_ERR_FORMAT. STOPPED and TOO_LARGE, already public, pass through,
    // and an unknown number, -12345, ends as a read error rather than as success.
    const struct {
        int32_t internal;
        int expected;
    } cases[] = {
        {FLT_SUCCESS, PSDFILTER_OK},
        {FLT_ERR_NO_MEMORY, PSDFILTER_ERR_NO_MEMORY},
        {FLT_ERR_SEEK, PSDFILTER_ERR_READ},
        {FLT_ERR_READ, PSDFILTER_ERR_READ},
        {FLT_ERR_FORMAT, PSDFILTER_ERR_FORMAT},
        {FLT_ERR_TOO_WIDE, PSDFILTER_ERR_FORMAT},
        {FLT_ERR_OPEN, PSDFILTER_ERR_OPEN},
        {FLT_ERR_UNSUPPORTED, PSDFILTER_ERR_UNSUPPORTED},
        {FLT_ERR_BITS_PER_PIXEL, PSDFILTER_ERR_UNSUPPORTED},
        {FLT_ERR_COMPRESSION, PSDFILTER_ERR_COMPRESSION},
        {FLT_ERR_LAYER_INDEX, PSDFILTER_ERR_INDEX},
        {PSDFILTER_ERR_STOPPED, PSDFILTER_ERR_STOPPED},
        {PSDFILTER_ERR_TOO_LARGE, PSDFILTER_ERR_TOO_LARGE},
        {-12345, PSDFILTER_ERR_READ},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::publicResult(c.internal), c.expected) << c.internal;
}

}  // namespace
