// Opening and closing documents, and their settings.
#include "api/document.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "api/result_codes.h"
#include "psd/byte_source.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/mac_roman.h"
#include "psd/memory.h"
#include "psd/operation.h"
#include "psd/psd_layout.h"
#include "psd/result.h"
#include "psd/try_result.h"

namespace {

using psd::destroy;
using psd::make;

// The library's default pixel limit is the one the tool and the format
// limits share.
static_assert(PSDFILTER_DEFAULT_MAX_PIXELS == psd::kDefaultMaxPixels);

// Threads a read may use at most, whatever the caller asks for.
constexpr int kMaxThreads = 256;

// Every layer's name in UTF-8, NUL-terminated: the Unicode name where the
// record has one, else the Pascal name from Mac Roman.
psd::Result prepareNames(psdfilter_document& doc)
{
    // Two passes over the layers: the first checks each name's range and adds up the largest size
    // the text can need, the second writes. Because the buffer is sized beforehand, the second
    // pass needs no bounds checks.
    const psd::Document& parsed = doc.parsed;
    const size_t textSize = parsed.text.size();
    size_t total = 0;
    for (const psd::LayerRecord& layer : parsed.layers) {
        const uint64_t offset = layer.hasUnicodeName ? layer.unicodeNameOffset : layer.nameOffset;
        const uint64_t length = layer.hasUnicodeName ? layer.unicodeNameLength : layer.nameLength;
        // Compared by subtraction so that offset plus length cannot overflow. With 100 bytes of
        // text, offset 90 and length 20 fail because only 10 bytes are left.
        if (offset > textSize || length > textSize - offset)
            return psd::Result::Read;
        // One Mac Roman byte can become several UTF-8 bytes, so the Pascal name is counted at its
        // upper bound, while the Unicode name is already UTF-8 and is counted as it is.
        const size_t bytes = layer.hasUnicodeName ? length : psd::macRomanUtf8Capacity(length);
        if (!psd::checkedAdd(total, bytes + 1, &total))
            return psd::Result::NoMemory;
    }
    // Every layer adds at least its NUL, so a total of zero means there are no layers.
    if (total == 0)
        return psd::Result::Ok;
    char* out = doc.names.grow(total);
    if (!out || !doc.nameOffsets.reserve(parsed.layers.size()))
        return psd::Result::NoMemory;
    size_t at = 0;
    for (const psd::LayerRecord& layer : parsed.layers) {
        // Pushed before the text is written, so entry i of nameOffsets is where layer i's name
        // starts.
        if (!doc.nameOffsets.push(static_cast<uint32_t>(at)))
            return psd::Result::NoMemory;
        if (layer.hasUnicodeName) {
            // A name of no characters may have no text at all behind it.
            if (layer.unicodeNameLength > 0)
                std::memcpy(out + at, parsed.text.data() + layer.unicodeNameOffset, layer.unicodeNameLength);
            at += layer.unicodeNameLength;
        } else if (layer.nameLength > 0) {
            at += psd::macRomanToUtf8(reinterpret_cast<const uint8_t*>(parsed.text.data() + layer.nameOffset),
                                      layer.nameLength, out + at);
        }
        // Written for empty names too, which makes every offset point at a terminated string.
        out[at++] = '\0';
    }
    doc.names.shrink(at);  // room was made for the longest Mac Roman text could become
    return psd::Result::Ok;
}

// The palette of an indexed document: the colour-mode data hold n red values,
// then n green, then n blue (n = 256 in every file Photoshop writes). Bitmap
// documents get white (0) and black (1).
psd::Result preparePalette(psdfilter_document& doc)
{
    const uint16_t mode = doc.parsed.header.mode;
    if (mode == psd::kModeBitmap) {
        doc.paletteCount = 2;
        // Only entry 0 is set: the palette starts zeroed, so entry 1 is black already.
        std::memset(doc.palette[0], 255, 3);
        return psd::Result::Ok;
    }
    if (mode != psd::kModeIndexed)
        return psd::Result::Ok;
    const psd::Region data = doc.parsed.colourModeData;
    // Caps the count at 256, which keeps the read below within its 768-byte buffer. Shorter data
    // give a third of their length, rounded down: 30 bytes make 10 entries, and 767 make 255.
    const size_t entries = static_cast<size_t>(data.length >= 768 ? 256 : data.length / 3);
    if (entries == 0)
        return psd::Result::Ok;
    uint8_t bytes[768];
    PSD_TRY(doc.source->read(data.offset, std::span<uint8_t>(bytes, 3 * entries)));
    // Turns three runs of values into triples. With 10 entries, colour 0 takes bytes 0, 10 and 20.
    for (size_t i = 0; i < entries; ++i) {
        doc.palette[i][0] = bytes[i];
        doc.palette[i][1] = bytes[entries + i];
        doc.palette[i][2] = bytes[2 * entries + i];
    }
    // Set only after the read has succeeded; a count of 0 is what makes psdfilter_get_palette
    // answer that there is no palette.
    doc.paletteCount = static_cast<int>(entries);
    return psd::Result::Ok;
}

// The bytes of a document read through the caller's function.
class CallerSource final : public psd::ByteSource {
public:
    // Keeps its own copy of the struct, so the caller's need not outlive the call; the user
    // pointer inside it must stay valid until close.
    explicit CallerSource(const psdfilter_source& source) : ByteSource(source.length), caller_(source) {}
    ~CallerSource() override
    {
        if (caller_.close)
            caller_.close(caller_.user);
    }
    psd::Result read(uint64_t offset, std::span<uint8_t> out) override
    {
        // The range is checked against the length the caller declared, so its function is not
        // asked for bytes past that end.
        if (!contains(offset, out.size()))
            return psd::Result::Read;
        // An empty read succeeds without calling the caller's function.
        if (out.empty())
            return psd::Result::Ok;
        return caller_.read(caller_.user, offset, out.data(), out.size()) == 0 ? psd::Result::Ok : psd::Result::Read;
    }

private:
    psdfilter_source caller_;
};

// The options a caller gave, checked, or the defaults.
bool readOptions(const psdfilter_open_options* options, psd::Allocator* allocator, uint64_t* budget)
{
    *allocator = psd::systemAllocator();
    *budget = PSDFILTER_DEFAULT_MEMORY_BUDGET;
    if (!options)
        return true;
    // A struct shorter than this one would be read past its end; a longer one is accepted and its
    // extra bytes are ignored.
    if (options->size < sizeof(psdfilter_open_options))
        return false;
    // An allocator must bring both functions, as memory taken from one has to go back through its
    // partner. Without one, the system allocator set above stays.
    if (const psdfilter_allocator* given = options->allocator) {
        if (given->size < sizeof(psdfilter_allocator) || !given->allocate || !given->release)
            return false;
        *allocator = psd::Allocator{given->allocate, given->release, given->user};
    }
    // Zero means the default budget, not a budget of nothing.
    if (options->memory_budget != 0)
        *budget = options->memory_budget;
    return true;
}

// Opens a document over the source `makeSource` makes (in the open's
// memory), which the document takes: parses its structure, names and
// palette. One call: its failure's detail is kept for the thread.
template <typename MakeSource>
int openDocument(const psdfilter_open_options* options, psdfilter_document** out, MakeSource makeSource)
{
    psd::Allocator allocator;
    uint64_t budget = 0;
    // This return leaves *out untouched; the entry points have already set it to null.
    if (!readOptions(options, &allocator, &budget))
        return PSDFILTER_ERR_ARGUMENT;
    // The budget is 64 bits wide, so it is clamped where size_t is narrower instead of losing its
    // upper bits.
    psd::Operation operation(allocator, static_cast<size_t>(std::min<uint64_t>(budget, SIZE_MAX)));
    if (!operation.ready())
        return api::finishCall(nullptr, operation, psd::Result::NoMemory);
    // Entered before makeSource runs, so that the source and the document are made in this
    // operation's memory.
    const psd::OperationScope current(&operation);
    psd::ByteSource* source = nullptr;
    psd::Result result = makeSource(&source);
    psdfilter_document* doc = nullptr;
    if (result == psd::Result::Ok) {
        doc = psd::make<psdfilter_document>();
        if (!doc) {
            // No document exists yet to own the source, so it is destroyed here.
            psd::destroy(source);
            result = psd::Result::NoMemory;
        }
    }
    if (result == psd::Result::Ok) {
        // From here the document owns the source, and the failure path below releases both through
        // psdfilter_close.
        doc->source = source;
        doc->allocator = allocator;
        doc->memoryBudget = static_cast<size_t>(std::min<uint64_t>(budget, SIZE_MAX));
        // Wrapped in a lambda so that a failing PSD_TRY leaves only the lambda and the clean-up
        // after it still runs. The parse comes first because names and palette are built from its
        // result.
        result = [&] {
            PSD_TRY(psd::parseDocument(*source, psd::ParseOptions{}, &doc->parsed));
            PSD_TRY(prepareNames(*doc));
            return preparePalette(*doc);
        }();
        if (result != psd::Result::Ok) {
            psdfilter_close(doc);
            doc = nullptr;
        }
    }
    // When the operation refused something, that replaces whatever code the failing step returned.
    // It has to be settled before finishCall gets the result.
    if (result != psd::Result::Ok && operation.refused())
        result = api::tooLarge(operation);
    *out = doc;
    // No document is passed, since after a failure there is none left to hold the error's detail.
    return api::finishCall(nullptr, operation, result);
}

}  // namespace

extern "C" {

int psdfilter_open(const char* path, psdfilter_document** doc)
{
    return psdfilter_open_with(path, nullptr, doc);
}

int psdfilter_open_with(const char* path, const psdfilter_open_options* options, psdfilter_document** doc)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    *doc = nullptr;
    // Checked after *doc is cleared, so a caller that ignores the code still finds a null
    // document.
    if (!path)
        return PSDFILTER_ERR_ARGUMENT;
    return openDocument(options, doc, [&](psd::ByteSource** source) {
        int fd = -1;
        uint64_t size = 0;
        PSD_TRY(psd::DescriptorSource::openPath(path, &fd, &size));
        *source = psd::make<psd::DescriptorSource>(fd, size, true);
        // If the source cannot be made, nothing owns the open descriptor. The local source takes
        // it over and closes it on leaving the block.
        if (!*source) {
            psd::DescriptorSource closer(fd, size, true);
            return psd::Result::NoMemory;
        }
        return psd::Result::Ok;
    });
}

int psdfilter_open_memory(const void* data, size_t size, psdfilter_document** doc)
{
    return psdfilter_open_memory_with(data, size, nullptr, doc);
}

int psdfilter_open_memory_with(const void* data, size_t size, const psdfilter_open_options* options,
                               psdfilter_document** doc)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    *doc = nullptr;
    // Null data with size 0 passes this check and goes on to the parser as an empty source.
    if (!data && size > 0)
        return PSDFILTER_ERR_ARGUMENT;
    return openDocument(options, doc, [&](psd::ByteSource** source) {
        *source = psd::make<psd::MemorySource>(static_cast<const uint8_t*>(data), size);
        return *source ? psd::Result::Ok : psd::Result::NoMemory;
    });
}

int psdfilter_open_source(const psdfilter_source* source, const psdfilter_open_options* options,
                          psdfilter_document** doc)
{
    // A struct refused here does not have its close function called, so its resource stays with
    // the caller. The size is tested before read, which might lie beyond a shorter struct.
    if (!source || source->size < sizeof(psdfilter_source) || !source->read)
        return PSDFILTER_ERR_ARGUMENT;
    if (!doc) {
        if (source->close)
            source->close(source->user);
        return PSDFILTER_ERR_ARGUMENT;
    }
    *doc = nullptr;
    // The source is the document's from here on: closed on every path.
    const psdfilter_source given = *source;
    return openDocument(options, doc, [&](psd::ByteSource** made) {
        *made = psd::make<CallerSource>(given);
        if (*made)
            return psd::Result::Ok;
        // No CallerSource was made whose destructor would close the source, so it is closed here.
        if (given.close)
            given.close(given.user);
        return psd::Result::NoMemory;
    });
}

void psdfilter_close(psdfilter_document* doc)
{
    if (!doc)
        return;
    // The pointer is copied out first because it lives in the document, which is destroyed before
    // its source.
    psd::ByteSource* source = doc->source;
    psd::destroy(doc);
    psd::destroy(source);
}

int psdfilter_set_call_budget(psdfilter_document* doc, uint64_t bytes)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    // Zero restores the default budget, and values beyond size_t are clamped as on opening.
    doc->memoryBudget = static_cast<size_t>(std::min<uint64_t>(bytes == 0 ? PSDFILTER_DEFAULT_MEMORY_BUDGET : bytes, SIZE_MAX));
    return PSDFILTER_OK;
}

uint64_t psdfilter_memory_peak(const psdfilter_document* doc)
{
    return doc ? doc->lastPeak : 0;
}

int psdfilter_set_max_pixels(psdfilter_document* doc, uint64_t max_pixels)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    // Stored as given: unlike the call budget, zero is not replaced by the default.
    doc->maxPixels = max_pixels;
    return PSDFILTER_OK;
}

int psdfilter_set_threads(psdfilter_document* doc, int threads)
{
    if (!doc || threads < 0)
        return PSDFILTER_ERR_ARGUMENT;
    // Large values are lowered rather than refused, so 1000 becomes 256. Zero is kept as it is;
    // threadsFor takes it to mean one thread for each core and applies a lower cap of its own, 64.
    doc->threads = threads > kMaxThreads ? kMaxThreads : threads;
    return PSDFILTER_OK;
}

}  // extern "C"
