/*
 * Wraps the filter's and the kernel's calls in functions that return plain descriptions or throw a
 * Failure with words for the user. describeFile comes first: the two depth functions and
 * describeLayer work from what it filled in. describeLayer and loadRows both load through the
 * callback deliverRow, which either stops at the first row or passes rows to a sink and holds back
 * its exceptions. Nothing is kept open between calls; each function that needs the file opens it
 * again by its path.
 */
#include "cli/library.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli/failure.h"
#include "psd/limits.h"
#include "toolkit/toolkit.h"

namespace cli {
namespace {

// What a row callback returns to stop a load on purpose; no library code
// uses it.
constexpr int32_t kStopLoad = 0x5354;

// A kernel file handle, closed on every exit.
class OpenPsd {
public:
    // The stat comes first because it gives a reason in errno and can tell a folder from a file.
    // When the constructor throws, the destructor does not run, so a failed handle is never
    // closed.
    explicit OpenPsd(const std::string& path)
    {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            throw Failure(path, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
        if (S_ISDIR(status.st_mode))
            throw Failure(path, "cannot open the file: it is a folder", FLT_ERR_OPEN);
        handle_ = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
        if (handle_ < 0)
            throw Failure(path, "cannot open the file", FLT_ERR_OPEN);
    }
    ~OpenPsd() { krnFileClose(handle_); }
    // A copy would close the same handle a second time.
    OpenPsd(const OpenPsd&) = delete;
    OpenPsd& operator=(const OpenPsd&) = delete;

    int32_t handle() const { return handle_; }

    // The first 26 bytes of the file, or fewer when it is shorter.
    int32_t readStart(uint8_t (&bytes)[26]) const
    {
        // Rewinds first, because fltInfo may have moved the position by the time the header is
        // wanted. A failed seek counts as no bytes read.
        if (krnFileSeek(handle_, 0, KRN_SEEK_SET) != 0)
            return 0;
        return krnFileRead(handle_, bytes, 26);
    }

private:
    int32_t handle_ = -1;
};

// Two bytes, high one first: 01 02 gives 258.
uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// Words for an fltInfo failure that say what the file is rather than what
// the reader tripped on.
std::string infoFailureWords(const OpenPsd& file, int32_t result)
{
    // Looks at the file's own first bytes before the result code, so a file with the wrong
    // signature is called that whatever the reader reported. Each later test first makes sure that
    // enough bytes were read for the fields it uses.
    uint8_t start[26] = {};
    const int32_t got = file.readStart(start);
    if (got < 4 || std::memcmp(start, "8BPS", 4) != 0)
        return got == 0 ? "empty file, not a Photoshop file" : "not a Photoshop file";
    if (result == FLT_ERR_FORMAT) {
        if (got >= 6 && be16(start + 4) == 2)
            return "a large-document (PSB) file; only version-1 Photoshop files can be read";
        // 22 bytes reach to the end of the width, which follows the height at offset 14. A version
        // 1 header with sides within the limit falls through to the last words of this block.
        if (got >= 22 && be16(start + 4) == 1) {
            const uint32_t height = be32(start + 14);
            const uint32_t width = be32(start + 18);
            if (width > psd::kMaxSideVersion1 || height > psd::kMaxSideVersion1)
                return "the header claims " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels, more than a Photoshop file can hold (" + std::to_string(psd::kMaxSideVersion1) +
                       " x " + std::to_string(psd::kMaxSideVersion1) + ")";
        }
        return "unknown Photoshop file version";
    }
    if (result == FLT_ERR_READ)
        return got < 26 ? "truncated file: the header is incomplete" : "truncated or malformed file";
    if (result == FLT_ERR_UNSUPPORTED && got == 26) {
        const uint32_t channels = be16(start + 12);
        return std::string("unsupported image: ") + colourModeName(static_cast<int32_t>(be16(start + 24))) + ", " +
               std::to_string(be16(start + 22)) + " bits per sample, " + std::to_string(channels) +
               (channels == 1 ? " channel" : " channels");
    }
    return resultWords(result);
}

// Lives on the stack of the function that starts the load and reaches deliverRow as callbackInfo.
// The sink may stay null only when stopAtFirstRow is set.
struct LoadContext {
    const RowSink* sink = nullptr;
    std::exception_ptr failure;
    bool stopAtFirstRow = false;
    bool delivered = false;
};

// Returns 1 to go on with the next row and kStopLoad to end the load.
int32_t deliverRow(void* callbackInfo, BitmapHandle* bitmap, uint8_t* row, int32_t, int32_t rowNumber, int32_t,
                   void*)
{
    auto* context = static_cast<LoadContext*>(callbackInfo);
    context->delivered = true;
    if (context->stopAtFirstRow)
        return kStopLoad;
    try {
        (*context->sink)(*bitmap, row, rowNumber);
    } catch (...) {
        // An exception must not unwind through the library's code, so it is kept here and thrown
        // again by loadRows once fltLoad has returned.
        context->failure = std::current_exception();
        return kStopLoad;
    }
    return 1;
}

std::string loadFailureWords(int32_t result, bool layer)
{
    switch (result) {
    case FLT_ERR_READ:
        return "truncated or malformed image data";
    case FLT_ERR_FORMAT:
        return layer ? "the layer's data or colour mode cannot be read" : resultWords(result);
    case FLT_ERR_OPEN:
        return "cannot open the file";
    case 0:
        return "a row of the layer could not be fetched";
    default:
        return resultWords(result);
    }
}

}  // namespace

// The numbers are those of the mode field at offset 24 of the header; 5 and 6 have no name and
// give "unknown mode", so the result is never null.
const char* colourModeName(int32_t mode)
{
    switch (mode) {
    case 0: return "bitmap";
    case 1: return "grayscale";
    case 2: return "indexed";
    case 3: return "RGB";
    case 4: return "CMYK";
    case 7: return "multichannel";
    case 8: return "duotone";
    case 9: return "Lab";
    default: return "unknown mode";
    }
}

const char* colourSpaceName(int32_t colourSpace)
{
    switch (colourSpace) {
    // The space the library converts from; 0: rows are delivered as stored.
    case 2: return "CMYK";
    case 3: return "Lab";
    default: return "none";
    }
}

FileDescription describeFile(const std::string& path)
{
    OpenPsd file(path);
    FileDescription description;
    description.path = path;
    // fltInfo names the compression only for packed image data.
    std::snprintf(description.info.compression, sizeof description.info.compression, "Raw");
    FileInfoCall call{};
    call.file = file.handle();
    call.fileInfo = &description.info;
    const int32_t result = fltInfo(&call);
    if (result != FLT_SUCCESS)
        throw Failure(path, infoFailureWords(file, result), result);
    // Channels, bits per sample and mode are taken from the raw header because the depth functions
    // below need them as stored. Should fewer than 26 bytes come back, the header keeps its
    // initial values.
    uint8_t start[26] = {};
    if (file.readStart(start) == 26) {
        description.header.channels = static_cast<int32_t>(be16(start + 12));
        description.header.depth = static_cast<int32_t>(be16(start + 22));
        description.header.colourMode = static_cast<int32_t>(be16(start + 24));
    }
    return description;
}

// Picks the bits per pixel to ask for when loading the merged image. RGB with 16 bits per sample
// gives 48; with 8 bits and four channels it gives 32 if the output is to be 32, otherwise 24. The
// converted colour spaces are settled first, as their stored form no longer matters.
int32_t mergedLoadDepth(const FileDescription& file, int32_t outputDepth)
{
    if (file.info.colourSpace != 0)
        return 24;  // CMYK and Lab rows come out of the converter as RGB
    if (file.header.colourMode == 3) {
        // Whether a fourth channel is the image's transparency or a saved
        // selection is not something the filter says; the colour channels
        // are the image, and the fourth is taken only when asked for.
        if (file.header.depth == 8 && file.header.channels >= 4 && outputDepth == 32)
            return 32;
        if (file.header.depth == 8 || file.header.depth == 16)
            return file.header.depth == 16 ? 48 : 24;
    }
    return file.info.bitsPerPixel;
}

// Grayscale and duotone layers load as 8-bit gray, those of other modes as 24-bit colour.
int32_t layerLoadDepth(const FileDescription& file)
{
    const int32_t mode = file.header.colourMode;
    return (mode == 1 || mode == 8) ? 8 : 24;
}

// With a LoadCall attached, fltInfo reports the layer's width and height in info and its corner in
// place, not the size of the whole image.
LayerDescription layerRectangle(const std::string& path, int32_t index)
{
    OpenPsd file(path);
    FileInfo info{};
    LayerInfo place{};
    place.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    LoadCall request{};
    request.layerIndex = index;
    request.layerInfo = &place;
    FileInfoCall call{};
    call.file = file.handle();
    call.fileInfo = &info;
    call.loadCall = &request;
    const int32_t result = fltInfo(&call);
    if (result != FLT_SUCCESS)
        throw Failure(path, infoFailureWords(file, result), result);
    // Can only be tested after the call, which is what supplies the number of layers.
    if (index < 0 || index >= info.layers)
        throw Failure(path, "no layer " + std::to_string(index) + " (the file has " + std::to_string(info.layers) +
                                (info.layers == 1 ? " layer)" : " layers)"),
                      FLT_ERR_LAYER_INDEX);
    LayerDescription layer;
    layer.index = index;
    layer.left = place.left;
    layer.top = place.top;
    layer.width = info.width;
    layer.height = info.height;
    return layer;
}

void takeProperties(LayerDescription& layer, const LayerInfo& info)
{
    // A blend key is never four zero bytes: a key there means the load got
    // as far as the layer's record.
    if (info.blendKey[0] == 0)
        return;
    layer.propertiesKnown = true;
    // The name may fill its array without a closing zero, so its length is bounded by the array.
    layer.name.assign(info.name, strnlen(info.name, sizeof info.name));
    layer.opacity = info.opacity;
    layer.clipping = info.clipping;
    layer.blendKey.assign(info.blendKey, 4);
}

LayerDescription describeLayer(const FileDescription& file, int32_t index)
{
    const std::string& path = file.path;
    // Throws for an index out of range, so the load below is tried only for a layer that exists.
    LayerDescription layer = layerRectangle(path, index);
    const int32_t depth = layerLoadDepth(file);

    // The name, opacity, clipping and blend key come only with a load of the
    // layer; the load is stopped at its first row. They are filled in before
    // the pixels are composed, so a layer whose pixels cannot be composed
    // still has them.
    LayerInfo properties{};
    properties.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    BitmapHandle target{};
    // An empty layer, 0 x 0, still needs a bitmap for the load, so each side is at least 1.
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, layer.width > 0 ? layer.width : 1,
                  layer.height > 0 ? layer.height : 1, depth);
    LoadContext context;
    context.stopAtFirstRow = true;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = deliverRow;
    call.callbackInfo = &context;
    call.layerIndex = index;
    call.layerInfo = &properties;
    const int32_t result = fltLoad(&call);
    krnBitmapFree(&target);
    takeProperties(layer, properties);
    // Stopping at the first row is the expected end, not a failure. Other failures count only when
    // the properties never arrived.
    if (!layer.propertiesKnown && result != FLT_SUCCESS && result != kStopLoad)
        throw Failure(path, "layer " + std::to_string(index) + ": " + loadFailureWords(result, true), result);
    return layer;
}

void describeLayers(FileDescription& file)
{
    // Clearing first keeps a second call from doubling the list. If a layer throws, the ones
    // before it stay in the list.
    file.layers.clear();
    for (int32_t i = 0; i < file.info.layers; ++i)
        file.layers.push_back(describeLayer(file, i));
}

// A negative layerIndex asks for the merged image, which is passed on as index 0 with no
// layerInfo. Layer 0 therefore needs a layerInfo: without one its call would be the same as that
// for the merged image.
void loadRows(const std::string& path, int32_t bitsPerPixel, int32_t width, int32_t height, int32_t layerIndex,
              LayerInfo* layerInfo, const RowSink& sink)
{
    BitmapHandle target{};
    check(krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, width, height, bitsPerPixel), path,
          "cannot describe the image to the kernel");
    LoadContext context;
    context.sink = &sink;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = deliverRow;
    call.callbackInfo = &context;
    call.layerIndex = layerIndex < 0 ? 0 : layerIndex;
    call.layerInfo = layerIndex < 0 ? nullptr : layerInfo;
    const int32_t result = fltLoad(&call);
    krnBitmapFree(&target);
    // Must come before the test of the result: after a sink's exception the result is kStopLoad,
    // and the caller would get a Failure in place of the real cause.
    if (context.failure)
        std::rethrow_exception(context.failure);
    if (result != FLT_SUCCESS) {
        std::string words = loadFailureWords(result, layerIndex >= 0);
        if (layerIndex >= 0)
            words = "layer " + std::to_string(layerIndex) + ": " + words;
        throw Failure(path, words, result);
    }
}

}  // namespace cli
