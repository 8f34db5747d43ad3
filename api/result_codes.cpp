// The words and names of the public result codes, and the translation of the
// shared reader's codes into them.
#include "api/result_codes.h"

#include "api/psdfilter.h"
#include "filter/filter.h"

#define PSDFILTER_RESULT_CODES(X)                                                                         \
    X(PSDFILTER_OK, "success")                                                                            \
    X(PSDFILTER_ERR_NO_MEMORY, "out of memory")                                                           \
    X(PSDFILTER_ERR_READ, "truncated or malformed file")                                                  \
    X(PSDFILTER_ERR_FORMAT, "not a Photoshop file, or a layout it cannot read")                           \
    X(PSDFILTER_ERR_OPEN, "cannot open the file")                                                         \
    X(PSDFILTER_ERR_UNSUPPORTED, "colour mode, depth or channels cannot be converted to that format")     \
    X(PSDFILTER_ERR_COMPRESSION, "unknown compression of the image data")                                 \
    X(PSDFILTER_ERR_TOO_LARGE, "image or layer larger than the pixel or memory limit allows")              \
    X(PSDFILTER_ERR_ARGUMENT, "invalid argument (a null pointer, an unknown format or a stride too small)") \
    X(PSDFILTER_ERR_INDEX, "no layer with that index")                                                    \
    X(PSDFILTER_ERR_NO_PIXELS, "the layer or thumbnail holds no pixels")                                  \
    X(PSDFILTER_ERR_STOPPED, "stopped by the row callback")                                               \
    X(PSDFILTER_ERR_WRITE, "the output cannot be written")                                                \
    X(PSDFILTER_ERR_CHANGED, "the file changed since it was opened")                                      \
    X(PSDFILTER_ERR_VALUE, "a value the format cannot store")                                             \
    X(PSDFILTER_ERR_NO_DATA, "the layer holds no such data")

namespace api {

// The codes both tables have carry the same value, so that a reader's
// failure keeps its number at the boundary.
constexpr bool sameValue(psdfilter_result a, FltResult b)
{
    return static_cast<int>(a) == static_cast<int>(b);
}
static_assert(sameValue(PSDFILTER_ERR_NO_MEMORY, FLT_ERR_NO_MEMORY) && sameValue(PSDFILTER_ERR_READ, FLT_ERR_READ) &&
              sameValue(PSDFILTER_ERR_FORMAT, FLT_ERR_FORMAT) && sameValue(PSDFILTER_ERR_OPEN, FLT_ERR_OPEN) &&
              sameValue(PSDFILTER_ERR_UNSUPPORTED, FLT_ERR_UNSUPPORTED) &&
              sameValue(PSDFILTER_ERR_COMPRESSION, FLT_ERR_COMPRESSION) &&
              sameValue(PSDFILTER_ERR_TOO_LARGE, FLT_ERR_TOO_LARGE) && sameValue(PSDFILTER_ERR_WRITE, FLT_ERR_WRITE));

int publicResult(int32_t code)
{
    switch (code) {
    case FLT_SUCCESS:
        return PSDFILTER_OK;
    case FLT_ERR_SEEK:
        return PSDFILTER_ERR_READ;
    case FLT_ERR_TOO_WIDE:
        return PSDFILTER_ERR_FORMAT;
    case FLT_ERR_NO_FILE_NAME:
    case FLT_ERR_FILE_NAME_TOO_LONG:
        return PSDFILTER_ERR_OPEN;
    case FLT_ERR_BITS_PER_PIXEL:
        return PSDFILTER_ERR_UNSUPPORTED;
    case FLT_ERR_LAYER_INDEX:
    case FLT_ERR_LAYER_REQUEST:
        return PSDFILTER_ERR_INDEX;
#define PSDFILTER_RESULT_SAME(name, text) case (name):
        PSDFILTER_RESULT_CODES(PSDFILTER_RESULT_SAME)
#undef PSDFILTER_RESULT_SAME
        return code;
    default:
        // A failure the library has no word of its own for (a write or
        // create code cannot arise in reading) is still a failure.
        return code < 0 ? PSDFILTER_ERR_READ : PSDFILTER_OK;
    }
}

}  // namespace api

extern "C" {

const char* psdfilter_error_text(int code)
{
    switch (code) {
#define PSDFILTER_RESULT_TEXT(name, text) \
    case (name):                          \
        return text;
        PSDFILTER_RESULT_CODES(PSDFILTER_RESULT_TEXT)
#undef PSDFILTER_RESULT_TEXT
    default:
        return "unknown result code";
    }
}

const char* psdfilter_error_name(int code)
{
    switch (code) {
#define PSDFILTER_RESULT_NAME(name, text) \
    case (name):                          \
        return #name;
        PSDFILTER_RESULT_CODES(PSDFILTER_RESULT_NAME)
#undef PSDFILTER_RESULT_NAME
    default:
        return "PSDFILTER_UNKNOWN";
    }
}

const char* psdfilter_version(void)
{
    return PSDFILTER_VERSION_STRING;
}

}  // extern "C"
