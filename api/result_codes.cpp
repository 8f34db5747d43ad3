// The words and names of the public result codes: the core's table, each
// code named PSDFILTER_ERR_ and its key.
#include "api/result_codes.h"

#include <cstring>

#include "api/document.h"
#include "api/psdfilter.h"

namespace api {

namespace {

// Translates between the core's result codes and the public ones, and keeps the text of the latest
// failure for the caller to fetch. Both sides share their numbers, which the compile-time checks
// on sameValue enforce, so a conversion is a cast; Seek alone has no public code and leaves as
// Read. finishCall ends a call by storing a failure's detail, in the document or, without one, in
// a buffer of the calling thread, and psdfilter_last_error returns that same buffer.
constexpr bool sameValue(psdfilter_result face, psd::Result core)
{
    return static_cast<int>(face) == static_cast<int>(core);
}

// Each public code is the core's code of the same value.
static_assert(sameValue(PSDFILTER_OK, psd::Result::Ok) && sameValue(PSDFILTER_ERR_NO_MEMORY, psd::Result::NoMemory) &&
              sameValue(PSDFILTER_ERR_WRITE, psd::Result::Write) && sameValue(PSDFILTER_ERR_READ, psd::Result::Read) &&
              sameValue(PSDFILTER_ERR_FORMAT, psd::Result::Format) && sameValue(PSDFILTER_ERR_OPEN, psd::Result::Open) &&
              sameValue(PSDFILTER_ERR_UNSUPPORTED, psd::Result::Unsupported) &&
              sameValue(PSDFILTER_ERR_CREATE, psd::Result::Create) &&
              sameValue(PSDFILTER_ERR_COMPRESSION, psd::Result::Compression) &&
              sameValue(PSDFILTER_ERR_TOO_WIDE, psd::Result::TooWide) &&
              sameValue(PSDFILTER_ERR_TOO_LARGE, psd::Result::TooLarge) &&
              sameValue(PSDFILTER_ERR_ARGUMENT, psd::Result::Argument) &&
              sameValue(PSDFILTER_ERR_INDEX, psd::Result::Index) &&
              sameValue(PSDFILTER_ERR_NO_PIXELS, psd::Result::NoPixels) &&
              sameValue(PSDFILTER_ERR_STOPPED, psd::Result::Stopped) &&
              sameValue(PSDFILTER_ERR_CHANGED, psd::Result::Changed) && sameValue(PSDFILTER_ERR_VALUE, psd::Result::Value) &&
              sameValue(PSDFILTER_ERR_NO_DATA, psd::Result::NoData));

// The core's code of a public value, or false for a value the library does
// not give.
bool publicCode(int value, psd::Result* code)
{
    return psd::resultOf(value, code) && *code != psd::Result::Seek;
}

// The detail of the calling thread's last failed open.
thread_local char lastOpenDetail[psd::kDetailCapacity] = {};

// Copies at most kDetailCapacity - 1 characters, so the terminator has room and a longer detail is
// cut. The detail must not be null.
void keepDetail(char (&out)[psd::kDetailCapacity], const char* detail)
{
    const size_t length = strnlen(detail, psd::kDetailCapacity - 1);
    std::memcpy(out, detail, length);
    out[length] = '\0';
}

}  // namespace

int publicResult(psd::Result code)
{
    return static_cast<int>(code == psd::Result::Seek ? psd::Result::Read : code);
}

psd::Result coreResult(int publicValue)
{
    psd::Result code = psd::Result::Read;
    if (publicValue == PSDFILTER_OK)
        return psd::Result::Ok;
    // When publicCode refuses, whatever it wrote to code is ignored. Seek's own number, for
    // example, is found in the core's table but still comes back as Read.
    return publicCode(publicValue, &code) ? code : psd::Result::Read;
}

psd::Result tooLarge(const psd::Operation& operation)
{
    // The refusal first surfaced as NoMemory; its detail is dropped because the call is now
    // reported as TooLarge with a detail of its own.
    psd::forgetDetail(psd::Result::NoMemory);
    const psd::MemoryAccount* account = operation.account();
    // Two budgets can refuse: the call's own, or the process's budget that encloses it. within()
    // is followed only after refusedWithin says the outer one refused, so the message quotes the
    // limit that was actually hit.
    if (account->refusedWithin())
        return psd::fail(psd::Result::TooLarge, "the call needs more memory than the process's budget of %s bytes leaves it",
                         psd::Grouped(account->within()->budget()).text);
    return psd::fail(psd::Result::TooLarge, "the call needs more memory than its budget of %s bytes",
                     psd::Grouped(account->budget()).text);
}

// Success leaves the stored detail alone, so an earlier failure's text stays readable after later
// calls succeed. The detail is looked up under the core's code, before conversion: a Seek failure
// keeps its own text although the caller receives the read error.
int finishCall(psdfilter_document* doc, const psd::Operation& operation, psd::Result result)
{
    if (result != psd::Result::Ok)
        keepDetail(doc ? doc->lastError : lastOpenDetail, operation.detail(result));
    return publicResult(result);
}

}  // namespace api

extern "C" {

// Goes through publicCode, so the number of the internal Seek code gets the unknown text, like a
// number outside the table.
const char* psdfilter_error_text(int code)
{
    psd::Result known = psd::Result::Ok;
    return api::publicCode(code, &known) ? psd::resultWords(known) : "unknown result code";
}

const char* psdfilter_error_name(int code)
{
    struct Name {
        int value;
        const char* name;
    };
    // Built from the core's code list, so a code added there gets its name here. The value 0 is
    // singled out because its name has no ERR_ part.
    static constexpr Name kNames[] = {
#define PSDFILTER_RESULT_NAME(name, value, key, words) {(value), (value) == 0 ? "PSDFILTER_OK" : "PSDFILTER_ERR_" key},
        PSD_RESULT_CODES(PSDFILTER_RESULT_NAME)
#undef PSDFILTER_RESULT_NAME
    };
    psd::Result known = psd::Result::Ok;
    // This check comes before the search because the list is the core's, and a code without a
    // public form must not be named from it.
    if (api::publicCode(code, &known))
        for (const Name& entry : kNames)
            if (entry.value == code)
                return entry.name;
    return "PSDFILTER_UNKNOWN";
}

// The pointer leads into a live buffer, not a copy: the next failure kept in the same place
// overwrites the text. With a null document it is the calling thread's buffer, so another thread's
// failed open is not seen here.
const char* psdfilter_last_error(const psdfilter_document* doc)
{
    return doc ? doc->lastError : api::lastOpenDetail;
}

const char* psdfilter_version(void)
{
    return PSDFILTER_VERSION_STRING;
}

}  // extern "C"
