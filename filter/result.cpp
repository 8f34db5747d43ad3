#include "filter/result.h"

namespace filter {

namespace {

constexpr bool sameValue(psd::Result core, FltResult face)
{
    return static_cast<int32_t>(core) == static_cast<int32_t>(face);
}

// Every failure the core gives under the filter has the value of the
// filter's code for it.
static_assert(sameValue(psd::Result::NoMemory, FLT_ERR_NO_MEMORY) && sameValue(psd::Result::Seek, FLT_ERR_SEEK) &&
              sameValue(psd::Result::Write, FLT_ERR_WRITE) && sameValue(psd::Result::Read, FLT_ERR_READ) &&
              sameValue(psd::Result::Format, FLT_ERR_FORMAT) && sameValue(psd::Result::Open, FLT_ERR_OPEN) &&
              sameValue(psd::Result::Unsupported, FLT_ERR_UNSUPPORTED) &&
              sameValue(psd::Result::Create, FLT_ERR_CREATE) &&
              sameValue(psd::Result::Compression, FLT_ERR_COMPRESSION) &&
              sameValue(psd::Result::TooWide, FLT_ERR_TOO_WIDE) && sameValue(psd::Result::TooLarge, FLT_ERR_TOO_LARGE));

}  // namespace

int32_t fltCode(psd::Result result)
{
    return result == psd::Result::Ok ? FLT_SUCCESS : static_cast<int32_t>(result);
}

}  // namespace filter
