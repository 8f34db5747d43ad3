/*
 * Translates numeric results into the words, names and tags that an error line shows, and raises
 * failed results as exceptions. The lookups never yield a null: an unknown code still gives usable
 * text.
 */
#include "cli/failure.h"

#include "api/psdfilter.h"
#include "filter/filter.h"

namespace cli {

int32_t toolCode(int libraryResult)
{
    switch (libraryResult) {
    case PSDFILTER_OK:
        return FLT_SUCCESS;
    case PSDFILTER_ERR_INDEX:
        return FLT_ERR_LAYER_INDEX;
    case PSDFILTER_ERR_NO_PIXELS:
        return FLT_ERR_LAYER_REQUEST;
    // A bad argument and a stopped call both become a read error, so after this the two can no
    // longer be told apart.
    case PSDFILTER_ERR_ARGUMENT:
    case PSDFILTER_ERR_STOPPED:
        return FLT_ERR_READ;
    default:
        return libraryResult;  // the same value in both tables
    }
}

std::string resultWords(int32_t code)
{
    const char* text = fltResultText(code);
    return text ? text : "failed";
}

std::string resultName(int32_t code)
{
    const char* name = fltResultName(code);
    return name ? name : std::string();
}

std::string resultTag(int32_t code)
{
    const std::string name = resultName(code);
    std::string tag = "(";
    tag.append(name.empty() ? "result " + std::to_string(code) : name);
    tag.push_back(')');
    return tag;
}

std::string Failure::line() const
{
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a chain of
    // string additions here in optimised builds.
    std::string text;
    if (!file_.empty()) {
        text.append(file_);
        text.append(": ");
    }
    // Without a file name the line starts here, with no stray colon before it.
    text.append("error: ");
    text.append(what());
    if (code_ != 0) {
        text.push_back(' ');
        text.append(resultTag(code_));
    }
    return text;
}

void check(int32_t result, const std::string& file, const char* what)
{
    if (result == FLT_SUCCESS)
        return;
    // The code travels beside the words, not in them, because line() appends the tag itself.
    throw Failure(file, what ? what : resultWords(result), result);
}

}  // namespace cli
