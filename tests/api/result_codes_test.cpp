// The public result codes: words and names for each, and the core's codes
// turned into them at the boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "psd/result.h"
#include "tests/support/result_print.h"

namespace {

// Checks the public result codes from two sides: what the library says about each code, and which
// code each core result turns into. The first test walks this table and then tries numbers outside
// it; the second has its own table of core and public pairs. A new public code has to be added
// here by hand, or the first test won't look at it.
const int kPublicCodes[] = {PSDFILTER_OK,           PSDFILTER_ERR_NO_MEMORY,  PSDFILTER_ERR_WRITE,
                            PSDFILTER_ERR_READ,     PSDFILTER_ERR_FORMAT,     PSDFILTER_ERR_OPEN,
                            PSDFILTER_ERR_UNSUPPORTED, PSDFILTER_ERR_CREATE,  PSDFILTER_ERR_COMPRESSION,
                            PSDFILTER_ERR_TOO_WIDE, PSDFILTER_ERR_TOO_LARGE,  PSDFILTER_ERR_ARGUMENT,
                            PSDFILTER_ERR_INDEX,    PSDFILTER_ERR_NO_PIXELS,  PSDFILTER_ERR_STOPPED};

TEST(ResultCodesPublic, EveryCodeHasItsOwnNameAndWords)
{
    // Sets drop duplicates, so their sizes show whether two codes share a name or a text.
    std::set<std::string> names, texts;
    for (int code : kPublicCodes) {
        const std::string name = psdfilter_error_name(code);
        // With a start position of 0, rfind can match only at the very beginning, so a prefix
        // found later in the name fails too.
        EXPECT_EQ(name.rfind("PSDFILTER_", 0), 0u) << code;
        EXPECT_GT(std::strlen(psdfilter_error_text(code)), 5u) << code;
        names.insert(name);
        texts.insert(psdfilter_error_text(code));
    }
    // Two codes with the same name would leave 14 entries against the table's 15.
    EXPECT_EQ(names.size(), std::size(kPublicCodes));
    EXPECT_EQ(texts.size(), std::size(kPublicCodes));
    EXPECT_STREQ(psdfilter_error_name(PSDFILTER_ERR_READ), "PSDFILTER_ERR_READ");
    EXPECT_STREQ(psdfilter_error_text(PSDFILTER_ERR_READ), "truncated or malformed file");
    // -4 is the core's seek failure, which the library reports as a read.
    for (int unknown : {1, -2, -4, -1000, 12345}) {
        EXPECT_STREQ(psdfilter_error_name(unknown), "PSDFILTER_UNKNOWN");
        EXPECT_STREQ(psdfilter_error_text(unknown), "unknown result code");
    }
    EXPECT_STREQ(psdfilter_version(), PSDFILTER_VERSION_FOR_TEST);
}

TEST(ResultCodesPublic, CoreCodesBecomePublicOnes)
{
    // Sixteen rows lead to fifteen public codes, because Seek and Read both become
    // PSDFILTER_ERR_READ.
    const struct {
        psd::Result core;
        int expected;
    } cases[] = {
        {psd::Result::Ok, PSDFILTER_OK},
        {psd::Result::NoMemory, PSDFILTER_ERR_NO_MEMORY},
        {psd::Result::Seek, PSDFILTER_ERR_READ},
        {psd::Result::Write, PSDFILTER_ERR_WRITE},
        {psd::Result::Read, PSDFILTER_ERR_READ},
        {psd::Result::Format, PSDFILTER_ERR_FORMAT},
        {psd::Result::Open, PSDFILTER_ERR_OPEN},
        {psd::Result::Unsupported, PSDFILTER_ERR_UNSUPPORTED},
        {psd::Result::Create, PSDFILTER_ERR_CREATE},
        {psd::Result::Compression, PSDFILTER_ERR_COMPRESSION},
        {psd::Result::TooWide, PSDFILTER_ERR_TOO_WIDE},
        {psd::Result::TooLarge, PSDFILTER_ERR_TOO_LARGE},
        {psd::Result::Argument, PSDFILTER_ERR_ARGUMENT},
        {psd::Result::Index, PSDFILTER_ERR_INDEX},
        {psd::Result::NoPixels, PSDFILTER_ERR_NO_PIXELS},
        {psd::Result::Stopped, PSDFILTER_ERR_STOPPED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::publicResult(c.core), c.expected) << c.core;
        // The public words are the core's words for the same code.
        EXPECT_STREQ(psdfilter_error_text(c.expected), psd::resultWords(c.core == psd::Result::Seek ? psd::Result::Read : c.core));
    }
}

}  // namespace
