/*
 * Expands one table of codes into switches that look up keys, words and values, and keeps
 * formatted failure details in the calling thread's current operation. Where a failure starts,
 * fail() records the detail; callers further up add the place with within(), or drop it with
 * forgetDetail(). Without a current operation only the code is passed on.
 */
#include "psd/result.h"

#include <cstdarg>
#include <cstdio>

#include "psd/operation.h"

namespace psd {

const char* resultKey(Result code)
{
    switch (code) {
#define PSD_RESULT_KEY(name, value, key, words) \
    case Result::name:                          \
        return key;
        PSD_RESULT_CODES(PSD_RESULT_KEY)
#undef PSD_RESULT_KEY
    }
    return nullptr;
}

const char* resultWords(Result code)
{
    switch (code) {
#define PSD_RESULT_WORDS(name, value, key, words) \
    case Result::name:                            \
        return words;
        PSD_RESULT_CODES(PSD_RESULT_WORDS)
#undef PSD_RESULT_WORDS
    }
    return nullptr;
}

bool resultOf(int32_t value, Result* code)
{
    switch (value) {
#define PSD_RESULT_VALUE(name, number, key, words) \
    case (number):                                 \
        *code = Result::name;                      \
        return true;
        // Each table row becomes a case label, so two rows with the same number would not compile.
        PSD_RESULT_CODES(PSD_RESULT_VALUE)
#undef PSD_RESULT_VALUE
    }
    return false;
}

Result fail(Result code, const char* format, ...)
{
    Operation* operation = Operation::current();
    if (!operation || code == Result::Ok)
        return code;
    char text[kDetailCapacity];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    operation->record(code, text);
    return code;
}

Result within(Result code, const char* format, ...)
{
    Operation* operation = Operation::current();
    if (!operation || code == Result::Ok)
        return code;
    char where[kDetailCapacity];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(where, sizeof where, format, arguments);
    va_end(arguments);
    operation->prefix(code, where);
    return code;
}

void forgetDetail(Result code)
{
    // Clears only when this code has a non-empty detail; otherwise whatever is recorded stays.
    if (Operation* operation = Operation::current(); operation && *operation->detail(code) != '\0')
        operation->clearDetail();
}

Grouped::Grouped(uint64_t value)
{
    char digits[24];
    const int count = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    int out = 0;
    for (int i = 0; i < count; ++i) {
        // A comma goes before a digit when the digits left are a multiple of three: 81920 has
        // count 5, so only i = 2 qualifies, giving 81,920. Testing i > 0 keeps 123456 from
        // starting with one.
        if (i > 0 && (count - i) % 3 == 0)
            text[out++] = ',';
        text[out++] = digits[i];
    }
    text[out] = '\0';
}

}  // namespace psd
