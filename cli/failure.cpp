#include "cli/failure.h"

#include "api/psdfilter.h"

namespace cli {

std::string resultWords(int32_t code)
{
    const std::string name = psdfilter_error_name(code);
    return name == "PSDFILTER_UNKNOWN" ? "failed" : psdfilter_error_text(code);
}

std::string resultName(int32_t code)
{
    const std::string name = psdfilter_error_name(code);
    return name == "PSDFILTER_UNKNOWN" ? std::string() : name;
}

std::string libraryWords(const psdfilter_document* doc, int32_t code)
{
    const char* detail = psdfilter_last_error(doc);
    return *detail != '\0' ? detail : resultWords(code);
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
    text.append("error: ");
    text.append(what());
    if (code_ != 0) {
        text.push_back(' ');
        text.append(resultTag(code_));
    }
    return text;
}

}  // namespace cli
