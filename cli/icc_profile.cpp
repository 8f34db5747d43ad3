/*
 * Draws two facts from an ICC profile held in memory: its description, through Little CMS, and its
 * colour space, straight from the header bytes. A profile that cannot be used gives an empty
 * string, not an error.
 */
#include "cli/icc_profile.h"

#include <lcms2.h>

#include <memory>
#include <vector>

namespace cli {
namespace {

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};

// UTF-8 of the code points of a wide string.
std::string utf8Of(const std::vector<wchar_t>& text)
{
    std::string out;
    for (wchar_t w : text) {
        const auto c = static_cast<uint32_t>(w);
        // The buffer is longer than the text, so the first zero ends it.
        if (c == 0)
            break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: the top bits 3 go into the first byte, the low six bits 29
            // into the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Surrogates have no UTF-8 form of their own and are dropped.
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string iccDescription(std::span<const uint8_t> profile)
{
    if (profile.empty())
        return {};
    // Little CMS reports a damaged profile through its error handler; the
    // tool only needs to know that there is no description.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return {};
    cmsSetLogErrorHandlerTHR(context, [](cmsContext, cmsUInt32Number, const char*) {});
    std::string description;
    if (cmsHPROFILE opened = cmsOpenProfileFromMemTHR(context, profile.data(),
                                                      static_cast<cmsUInt32Number>(profile.size()))) {
        // Closes the profile at the end of this block, before its context is deleted below.
        std::unique_ptr<void, ProfileCloser> handle(opened);
        // Without a buffer the call only returns the size needed, in bytes; a size of 1 MiB or
        // more is taken as no description.
        const cmsUInt32Number needed = cmsGetProfileInfo(opened, cmsInfoDescription, "en", "US", nullptr, 0);
        if (needed > 0 && needed < (1u << 20)) {
            // Bytes become characters, plus one that keeps a zero at the end.
            std::vector<wchar_t> text(needed / sizeof(wchar_t) + 1, L'\0');
            cmsGetProfileInfo(opened, cmsInfoDescription, "en", "US", text.data(),
                              static_cast<cmsUInt32Number>(text.size() * sizeof(wchar_t)));
            description = utf8Of(text);
        }
    }
    cmsDeleteContext(context);
    while (!description.empty() && (description.back() == ' ' || description.back() == '\n'))
        description.pop_back();
    return description;
}

std::string iccColourSpace(std::span<const uint8_t> profile)
{
    // The field takes bytes 16 to 19, so 20 bytes are enough.
    if (profile.size() < 20)
        return {};
    return std::string(reinterpret_cast<const char*>(profile.data() + 16), 4);
}

}  // namespace cli
