/*
 * Writes an image as a PNG, taking it row by row and compressing it in bands that can run in
 * parallel. The constructor writes all the chunks that come before the pixels; writeRow gathers
 * rows into the current band, and submit passes a full band to compressBand, on a pool or in
 * place. Bands wait in a queue in image order, and drainOne takes the oldest, rethrows its error
 * if it had one, and writes it as one IDAT chunk. Compression touches only its own band and a copy
 * of the shape, so the file and the running checksums stay with the calling thread. Exactly
 * `height` rows must come in before finish, which drains the queue and closes the PNG with IEND.
 */
#include "cli/png_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "cli/failure.h"
#include "cli/png_filter.h"
#include "cli/work_pool.h"
#include "filter/filter.h"

namespace cli {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Rows of about this many bytes make a band.
constexpr size_t kBandBytes = 1024 * 1024;

// Most significant byte first, the order PNG uses for its integers whatever the machine's: 1000
// (0x3E8) becomes 00 00 03 E8.
void putU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// PNG's own numbers for the colour types, which are not the enum's order, so a cast would not do.
uint8_t colourType(PngColour colour)
{
    switch (colour) {
    case PngColour::Gray: return 0;
    case PngColour::Rgb: return 2;
    case PngColour::Palette: return 3;
    case PngColour::GrayAlpha: return 4;
    case PngColour::Rgba: return 6;
    }
    return 2;
}

// A profile name as iCCP takes it: 1 to 79 printable Latin-1 characters,
// no leading, trailing or doubled spaces.
std::string profileName(const std::string& wanted)
{
    // Characters outside 0x20 to 0x7E are dropped before spaces are looked at, so two spaces with
    // a tab between them still collapse into one: "  My   Profile " gives "My Profile".
    std::string name;
    for (const char c : wanted) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E)
            continue;
        if (c == ' ' && (name.empty() || name.back() == ' '))
            continue;
        name += c;
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() > 79)
        name.resize(79);
    // The cut at 79 can fall just after a space, so the end is trimmed a second time.
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    // The chunk needs a name of at least one character, hence a fixed one when nothing is left.
    return name.empty() ? std::string("ICC profile") : name;
}

// Rows [firstRow, endRow) of the image, unfiltered; the band compresses rows
// [startRow, endRow) and filters rows [dictionaryRow, startRow) again only
// to know the 32 KiB of filtered data that come before its own (for an
// engine that takes a dictionary; otherwise dictionaryRow is startRow and
// firstRow the row above it).
struct Band {
    int64_t firstRow = 0;
    int64_t dictionaryRow = 0;
    int64_t startRow = 0;
    int64_t endRow = 0;
    bool last = false;
    // Row r begins at (r - firstRow) * rowBytes. compressBand empties this, so whatever the next
    // band needs from it has to be copied before the band is handed over.
    std::vector<uint8_t> raw;

    // What compression leaves.
    std::vector<uint8_t> compressed;
    uint32_t adler = 1;        // of the band's own filtered bytes
    size_t filteredBytes = 0;  // their number
    uint32_t crc = 0;          // of `compressed`
};

// What compression needs to know of the image. Each task gets a copy, so it never reads the
// writer's state.
struct Shape {
    size_t rowBytes;
    size_t pixelBytes;
    FilterChoice filter;
    PngCompression compression;
};

void compressBand(Band& band, const Shape& shape)
{
    // Each filtered row is one byte longer than the raw one, for the filter type in front of it.
    const size_t stride = shape.rowBytes + 1;
    const auto rows = static_cast<size_t>(band.endRow - band.dictionaryRow);
    std::vector<uint8_t> filtered(rows * stride);
    for (int64_t r = band.dictionaryRow; r < band.endRow; ++r) {
        const uint8_t* row = band.raw.data() + static_cast<size_t>(r - band.firstRow) * shape.rowBytes;
        // Only the image's very first row has nothing above it. For any other band firstRow is
        // dictionaryRow - 1, so the row above the first one filtered is in `raw` too.
        const uint8_t* above = r > 0 ? row - shape.rowBytes : nullptr;
        filterRow(shape.filter, row, above, shape.rowBytes, shape.pixelBytes,
                  filtered.data() + static_cast<size_t>(r - band.dictionaryRow) * stride);
    }
    // Gives the raw rows' memory back before compression allocates its output; clear() would keep
    // the capacity.
    std::vector<uint8_t>().swap(band.raw);
    const size_t before = static_cast<size_t>(band.startRow - band.dictionaryRow) * stride;
    const std::span<const uint8_t> all(filtered);
    const std::span<const uint8_t> own = all.subspan(before);
    band.filteredBytes = own.size();
    // The context rows are left out: they were counted in the previous band, and idat joins the
    // bands' sums end to end.
    band.adler = adler32Of(own);
    band.compressed.reserve(own.size() / 2 + 64);
    deflateBand(shape.compression, all.first(before), own, band.last, band.compressed);
    band.crc = crc32Of(0, band.compressed);
}

}  // namespace

struct PngWriter::State {
    std::FILE* out = nullptr;
    std::string path;
    Shape shape{};
    int64_t height = 0;
    int64_t bandRows = 0;
    // Zero when the engine takes no dictionary.
    int64_t contextRows = 0;  // rows before a band whose filtered bytes cover the dictionary
    WorkPool* pool = nullptr;
    // Upper bound on the bands queued at once, and so on the memory they hold.
    size_t maxInFlight = 1;

    // The band that is taking rows; null once the last band has been submitted.
    std::shared_ptr<Band> current;
    struct Pending {
        std::shared_ptr<Band> band;
        std::future<void> done;
    };
    // Oldest first. The compressed pieces form one stream, so they must be written in this order,
    // whichever finishes first.
    std::deque<Pending> pending;
    int64_t rowsTaken = 0;
    bool headerOfStreamWritten = false;
    uint32_t adler = 1;  // of everything compressed so far
    bool finished = false;

    [[noreturn]] void fail(const std::string& what, int32_t code) const { throw Failure(path, what, code); }

    void write(const void* data, size_t length)
    {
        // Empty parts are passed over, so a null pointer with length 0 is fine here.
        if (length > 0 && std::fwrite(data, 1, length, out) != length)
            fail(std::string("cannot write the PNG: ") + std::strerror(errno), FLT_ERR_WRITE);
    }

    // A chunk whose data are the concatenation of `parts`.
    void chunk(const char type[4], std::initializer_list<std::span<const uint8_t>> parts)
    {
        // The length goes in front of the data, so the parts are gone through twice: once to add
        // up, once to write.
        size_t length = 0;
        for (const auto& part : parts)
            length += part.size();
        uint8_t head[8];
        putU32(head, static_cast<uint32_t>(length));
        std::memcpy(head + 4, type, 4);
        write(head, 8);
        // A chunk's CRC covers its type and data, but not its length.
        uint32_t crc = crc32Of(0, std::span<const uint8_t>(head + 4, 4));
        for (const auto& part : parts) {
            write(part.data(), part.size());
            crc = crc32Of(crc, part);
        }
        uint8_t tail[4];
        putU32(tail, crc);
        write(tail, 4);
    }

    // Writes one band as an IDAT chunk. All the IDAT data together make a single zlib stream, so
    // the two header bytes go only before the first band and the Adler-32 of all filtered bytes
    // only after the last. An image of one band gets both in the same chunk.
    void idat(const Band& band)
    {
        const std::array<uint8_t, 2> header = zlibHeader(shape.compression);
        uint8_t trailer[4];
        // Joined for every band, though written only with the last, because the sum must run over
        // the whole image in order.
        adler = adler32Join(adler, band.adler, band.filteredBytes);
        putU32(trailer, adler);
        const std::span<const uint8_t> prefix(header.data(), headerOfStreamWritten ? 0 : 2);
        const std::span<const uint8_t> suffix(trailer, band.last ? 4 : 0);
        const size_t length = prefix.size() + band.compressed.size() + suffix.size();
        // PNG limits a chunk's length to 2^31 - 1.
        if (length > 0x7FFFFFFF)
            fail("a band of the PNG is too large", FLT_ERR_WRITE);
        uint8_t head[8];
        putU32(head, static_cast<uint32_t>(length));
        std::memcpy(head + 4, "IDAT", 4);
        write(head, 8);
        // The band's CRC was worked out on its thread; the prefix and suffix join it here.
        uint32_t crc = crc32Of(0, std::span<const uint8_t>(head + 4, 4));
        crc = crc32Of(crc, prefix);
        crc = crc32Join(crc, band.crc, band.compressed.size());
        crc = crc32Of(crc, suffix);
        write(prefix.data(), prefix.size());
        write(band.compressed.data(), band.compressed.size());
        write(suffix.data(), suffix.size());
        uint8_t tail[4];
        putU32(tail, crc);
        write(tail, 4);
        headerOfStreamWritten = true;
    }

    // Starts the band after `previous`, or the first one when it is null, copying in the rows it
    // needs from before its own. With 349 rows a band and 11 of context, the second band has
    // startRow 349, dictionaryRow 338 and firstRow 337, so 12 rows are copied.
    void newBand(const Band* previous)
    {
        auto band = std::make_shared<Band>();
        band->startRow = previous ? previous->endRow : 0;
        band->dictionaryRow = std::max<int64_t>(0, band->startRow - contextRows);
        band->firstRow = std::max<int64_t>(0, band->dictionaryRow - 1);
        band->endRow = band->startRow;
        // Room for the copied rows and a full band, so that adding rows does not reallocate.
        band->raw.reserve(static_cast<size_t>(band->startRow - band->firstRow + bandRows) * shape.rowBytes);
        if (previous) {
            // The previous band's own rows reach back past firstRow (a band
            // has more rows than the context).
            const uint8_t* from =
                previous->raw.data() + static_cast<size_t>(band->firstRow - previous->firstRow) * shape.rowBytes;
            band->raw.assign(from, from + static_cast<size_t>(band->startRow - band->firstRow) * shape.rowBytes);
        }
        current = std::move(band);
    }

    // Waits for the oldest band and writes it.
    void drainOne()
    {
        Pending next = std::move(pending.front());
        pending.pop_front();
        try {
            // get() rethrows what the compression threw; the handlers below turn it into a Failure
            // that carries the file's path.
            next.done.get();
        } catch (const Failure&) {
            throw;
        } catch (const std::bad_alloc&) {
            fail("not enough memory to compress the PNG", FLT_ERR_NO_MEMORY);
        } catch (const std::exception& error) {
            fail(std::string("cannot compress the PNG: ") + error.what(), FLT_ERR_WRITE);
        }
        idat(*next.band);
    }

    // Closes the current band and sends it to be compressed. Without a pool it is compressed and
    // written before this returns; with one it is queued, and older bands are written first if the
    // queue is full.
    void submit()
    {
        std::shared_ptr<Band> band = std::move(current);
        band->last = band->endRow == height;
        // Must come before the compression starts: newBand copies rows from this band's `raw`,
        // which compressBand frees.
        if (!band->last)
            newBand(band.get());
        const Shape s = shape;
        // The result goes through a promise even without threads, so that drainOne handles errors
        // in the same way in both cases.
        if (!pool) {
            std::promise<void> done;
            try {
                compressBand(*band, s);
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
            pending.push_back({band, done.get_future()});
            drainOne();
            return;
        }
        while (pending.size() >= maxInFlight)
            drainOne();
        // The task shares ownership of the band and copies the shape, so it does not depend on
        // this object's members.
        std::future<void> done = pool->submit([band, s] { compressBand(*band, s); });
        pending.push_back({std::move(band), std::move(done)});
    }

    void iccp(std::span<const uint8_t> profile, const std::string& wanted)
    {
        const std::string name = profileName(wanted);
        // compressBound gives the worst case for this size, so the output cannot run out of room;
        // compress2 then sets packedLength to the bytes really used.
        uLongf packedLength = compressBound(static_cast<uLong>(profile.size()));
        std::vector<uint8_t> packed(packedLength);
        if (compress2(packed.data(), &packedLength, profile.data(), static_cast<uLong>(profile.size()), 9) != Z_OK)
            fail("cannot compress the ICC profile", FLT_ERR_WRITE);
        packed.resize(packedLength);
        const uint8_t separator[2] = {0, 0};  // the name's end, compression method 0
        chunk("iCCP", {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                       std::span<const uint8_t>(separator), std::span<const uint8_t>(packed)});
    }

    // Signature, header, colour chunks, palette, resolution, and the first band.
    void start(const PngLayout& layout, int32_t height, const PngExtras& extras)
    {
        const int32_t pixelsPerInch = extras.pixelsPerInch;
        write(kSignature, sizeof kSignature);
        // The last three bytes stay zero: deflate compression, the standard filter set, no
        // interlacing.
        uint8_t header[13] = {};
        putU32(header, static_cast<uint32_t>(layout.width));
        putU32(header + 4, static_cast<uint32_t>(height));
        header[8] = static_cast<uint8_t>(layout.bitDepth);
        header[9] = colourType(layout.colour);
        chunk("IHDR", {std::span<const uint8_t>(header)});
        if (extras.linear) {
            uint8_t gamma[4];
            // gAMA holds the gamma times 100000.
            putU32(gamma, 100000);  // 1.0
            chunk("gAMA", {std::span<const uint8_t>(gamma)});
        }
        if (!extras.iccProfile.empty() && extras.iccProfile.size() < 0x7FFFFFFF)
            iccp(extras.iccProfile, extras.iccName);
        if (layout.colour == PngColour::Palette) {
            // Whole triples only, and no more than the 256 an index can reach; leftover bytes are
            // dropped.
            const size_t entries = std::min<size_t>(layout.palette.size() / 3, 256);
            chunk("PLTE", {std::span<const uint8_t>(layout.palette.data(), entries * 3)});
        }
        if (pixelsPerInch > 0) {
            uint8_t phys[9];
            // An inch is 0.0254 m, so 300 pixels per inch become 11811 per metre.
            const auto perMetre = static_cast<uint32_t>(std::lround(pixelsPerInch / 0.0254));
            putU32(phys, perMetre);
            putU32(phys + 4, perMetre);
            phys[8] = 1;  // the unit is the metre
            chunk("pHYs", {std::span<const uint8_t>(phys)});
        }
        if (extras.hasOffset) {
            uint8_t offset[9];
            putU32(offset, static_cast<uint32_t>(extras.offsetX));  // signed, two's complement
            putU32(offset + 4, static_cast<uint32_t>(extras.offsetY));
            offset[8] = 0;  // the unit is the pixel
            chunk("oFFs", {std::span<const uint8_t>(offset)});
        }
        newBand(nullptr);
    }

    // Uses wait() and not get(), so a band's error is dropped instead of thrown; this runs from
    // the destructor. The bands' results are discarded unwritten.
    void waitForAll() noexcept
    {
        for (Pending& p : pending) {
            if (p.done.valid())
                p.done.wait();
        }
        pending.clear();
    }
};

PngWriter::PngWriter(std::FILE* out, std::string path, const PngLayout& layout, int32_t height,
                     const PngExtras& extras, const PngOutput& output)
    : state_(std::make_unique<State>())
{
    // `out` and `path` are set first because fail() needs the path, and the sizes are checked
    // before the first byte is written. start comes last, since newBand relies on rowBytes,
    // contextRows and bandRows. The FILE stays the caller's: it is flushed in finish but not
    // closed here.
    State& s = *state_;
    s.out = out;
    s.path = std::move(path);
    if (layout.width <= 0 || height <= 0)
        s.fail("an empty image cannot be written as PNG", FLT_ERR_WRITE);
    if (layout.width > kMaxWidth)
        s.fail("an image wider than " + std::to_string(kMaxWidth) + " pixels cannot be written as PNG",
               FLT_ERR_TOO_WIDE);
    const size_t samples = layout.samples();
    s.shape.rowBytes = layout.rowBytes();
    // Distance in bytes to the same sample of the pixel on the left: 3 samples of 16 bits give 6,
    // while one of 1 bit gives 0 and is raised to 1.
    s.shape.pixelBytes = std::max<size_t>(1, samples * static_cast<size_t>(layout.bitDepth) / 8);
    s.shape.compression = output.compression;
    // Palette indexes and packed samples do not predict well; they are stored unfiltered.
    s.shape.filter =
        layout.colour == PngColour::Palette || layout.bitDepth < 8 ? FilterChoice::None : FilterChoice::Adaptive;
    s.height = height;
    const auto stride = static_cast<int64_t>(s.shape.rowBytes + 1);
    // Rows before a band filtered again for its dictionary, when the engine takes one.
    s.contextRows = usesDictionary(output.compression) ? (static_cast<int64_t>(kDeflateWindow) + stride - 1) / stride : 0;
    // More rows than the context, so the next band finds all its earlier rows in this one, and at
    // least one row however wide the image. For 1000 RGB pixels of 8 bits the stride is 3001: 11
    // rows cover 32 KiB, and a band has 349 rows.
    s.bandRows = std::max<int64_t>(s.contextRows + 1, static_cast<int64_t>(kBandBytes) / stride);
    if (output.threads > 1) {
        s.pool = &WorkPool::shared(static_cast<size_t>(output.threads));
        // One band more than the threads, so that another is waiting when a thread becomes free.
        s.maxInFlight = s.pool->threads() + 1;
    }
    try {
        s.start(layout, height, extras);
    } catch (const std::bad_alloc&) {
        s.fail("not enough memory to write the PNG", FLT_ERR_NO_MEMORY);
    }
}

PngWriter::~PngWriter()
{
    // Bands still being compressed hold only what they own; wait for them
    // so that no work of this writer outlives it.
    state_->waitForAll();
}

// Copies the row, so the caller may reuse its buffer at once. A call that completes a band may
// wait for older ones and write them, so a Failure thrown here can belong to rows given much
// earlier.
void PngWriter::writeRow(const uint8_t* row)
{
    State& s = *state_;
    if (s.finished || s.rowsTaken >= s.height)
        s.fail("more rows than the PNG's height", FLT_ERR_WRITE);
    try {
        Band& band = *s.current;
        band.raw.insert(band.raw.end(), row, row + s.shape.rowBytes);
        ++band.endRow;
        ++s.rowsTaken;
        // The image's last band may be shorter: 1000 rows at 349 a band make 349, 349 and 302.
        if (band.endRow - band.startRow == s.bandRows || s.rowsTaken == s.height)
            s.submit();
    } catch (const std::bad_alloc&) {
        s.fail("not enough memory to write the PNG", FLT_ERR_NO_MEMORY);
    }
}

// Must be called once all rows are in, as the destructor does not write what is still queued. A
// call after the PNG is finished does nothing.
void PngWriter::finish()
{
    State& s = *state_;
    if (s.finished)
        return;
    if (s.rowsTaken != s.height)
        s.fail("the PNG got " + std::to_string(s.rowsTaken) + " of its " + std::to_string(s.height) + " rows",
               FLT_ERR_WRITE);
    while (!s.pending.empty())
        s.drainOne();
    s.chunk("IEND", {});
    s.finished = true;
    // fwrite may only have filled the stream's buffer, so a full disk can first show up in this
    // flush.
    if (std::fflush(s.out) != 0 || std::ferror(s.out))
        s.fail(std::string("cannot write the PNG: ") + std::strerror(errno), FLT_ERR_WRITE);
}

}  // namespace cli
