// The core's result codes: success is 0, every failure a negative code, one
// table of them with each code's name and its words for a person. The faces
// turn these into their own codes at their boundary (the filter into FLT_*,
// the public library into PSDFILTER_*); the values are those the faces have
// always used for the same failures, so a code keeps its number as it goes
// up.
//
// Besides its code, a failure may leave a detail that says what was wrong
// and where ("not a Photoshop file: signature 'GIF8'", "layer 4, channel 2:
// data ends at byte 81,920 of 96,000"): fail() and within() record it in the
// operation that runs on the calling thread (psd/operation.h), for the face
// to hand to its caller.
#pragma once

#include <cstdint>

namespace psd {

// name, value, the name's key (the faces prefix it: PSDFILTER_ERR_READ), words.
#define PSD_RESULT_CODES(X)                                                                          \
    X(Ok, 0, "OK", "success")                                                                        \
    X(NoMemory, -1, "NO_MEMORY", "out of memory")                                                    \
    X(Seek, -4, "SEEK", "cannot seek in the file")                                                   \
    X(Write, -5, "WRITE", "the output cannot be written")                                            \
    X(Read, -7, "READ", "truncated or malformed file")                                               \
    X(Format, -9, "FORMAT", "not a Photoshop file, or a layout it cannot read")                      \
    X(Open, -10, "OPEN", "cannot open the file")                                                     \
    X(Unsupported, -12, "UNSUPPORTED", "colour mode, depth or channels cannot be converted to that format") \
    X(Create, -14, "CREATE", "cannot create the output file")                                        \
    X(Compression, -15, "COMPRESSION", "unknown compression of the image data")                      \
    X(TooWide, -17, "TOO_WIDE", "image too wide or too tall for a Photoshop file")                   \
    X(TooLarge, -18, "TOO_LARGE", "image or layer larger than the pixel or memory limit allows")     \
    X(Argument, -40, "ARGUMENT", "invalid argument (a null pointer, an unknown format or a stride too small)") \
    X(Index, -41, "INDEX", "no layer with that index")                                               \
    X(NoPixels, -42, "NO_PIXELS", "the layer or thumbnail holds no pixels")                          \
    X(Stopped, -43, "STOPPED", "stopped by the row callback")                                        \
    X(Changed, -44, "CHANGED", "the file changed since it was opened")                               \
    X(Value, -45, "VALUE", "a value the format cannot store")                                        \
    X(NoData, -50, "NO_DATA", "the layer holds no such data")

enum class [[nodiscard]] Result : int32_t {
#define PSD_RESULT_ENUM(name, value, key, words) name = (value),
    PSD_RESULT_CODES(PSD_RESULT_ENUM)
#undef PSD_RESULT_ENUM
};

// The code's key ("READ"), or null for a value not in the table.
const char* resultKey(Result code);
// The code's words ("truncated or malformed file"), or null likewise.
const char* resultWords(Result code);
// The code of that value, or false for a value not in the table.
bool resultOf(int32_t value, Result* code);

// Records what was wrong and where for the operation running on the calling
// thread, unless a detail is already recorded (the first failure is the
// one its caller learns of), and returns `code`, so that a failure reads
//     return fail(Result::Format, "unknown version %u", version);
// printf's format; at most kDetailCapacity - 1 bytes are kept.
Result fail(Result code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Adds where a failure that came up from below happened in front of its
// detail ("layer 4: " and then the detail, or the code's words when it left
// none), and returns `code`. A success, or a detail of another code, is left
// alone.
Result within(Result code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Drops the detail recorded for a failure with code `code`, for a caller
// that reports another failure in its place.
void forgetDetail(Result code);

inline constexpr unsigned kDetailCapacity = 256;

// A number written with its thousands grouped ("81,920"), for details:
//     fail(Result::Read, "data ends at byte %s", Grouped(end).text)
struct Grouped {
    explicit Grouped(uint64_t value);
    char text[28];
};

}  // namespace psd
