// Decoding of the merged image in four steps, each its own function:
//   planDecode  which channels are read, how their samples become the
//               target's (as stored, 16-bit scaled to 8, floats to 8 or 16
//               bits) and where they go in the delivered pixel or in the
//               colour converter's; decided before anything is read, so a
//               target that cannot hold the file's samples is refused with
//               FLT_ERR_BITS_PER_PIXEL having read nothing;
//   openStreams the merged reader over the image data (raw, PackBits, ZIP,
//               ZIP with prediction), a stream for each decoded channel;
//   decodeRow   each channel's row decoded on its own, contiguously,
//               converted, then the channels interleaved into the row;
//   deliverRow  CMYK and Lab rows through the colour converter, then the
//               row callback.
// With one thread (the default) the rows are decoded and delivered one by
// one, nothing allocated inside the loop. With more, bands of rows of raw
// and PackBits data are decoded on helper threads ahead of delivery (a ZIP
// image's channels each inflate on a thread of their own) and delivered in
// order on the calling thread; memory is the bands in flight. The rows are
// the same for any number of threads; a failure ends the decode after the
// rows before the failing one.
#include "filter/load/composite.h"

#include <algorithm>
#include <cstring>

#include "filter/load/load_driver.h"
#include "filter/result.h"
#include "psd/band_runner.h"
#include "psd/guards.h"
#include "psd/interleave.h"
#include "psd/memory.h"
#include "psd/merged_reader.h"
#include "psd/psd_layout.h"
#include "psd/sample_convert.h"

namespace {

using psd::Block;

// Channels decoded at most: four colour channels, or three and an alpha.
constexpr int kMaxDecoded = 4;
// Bytes of decoded rows a band of the threaded decode holds, about.
constexpr size_t kBandBytes = size_t{1} << 19;
constexpr uint32_t kMinBandRows = 8;
constexpr uint32_t kMaxBandRows = 256;

// How a stored sample becomes a delivered one.
enum class Sample : uint8_t {
    Bits,     // 1-bit rows as stored
    Copy8,    // one byte a sample, as it stands
    Copy16,   // two bytes a sample, high byte first, as they stand
    Scale16,  // a 16-bit sample v becomes the byte v * 255 / 65535
    Float8,   // a float becomes the byte value x 255, clamped, NaN 0
    Float16,  // a float becomes the 16-bit value x 65535, high byte first
};

// Bits a target pixel has, and how its samples are made: bytes a sample (0
// for a 1-bit target) and samples a pixel.
struct TargetKind {
    int32_t bitsPerPixel;
    int sampleBytes;
    int samples;
};
constexpr TargetKind kTargets[] = {
    {1, 0, 1},   // one bit: bitmap files (or 1-bit gray/indexed), bits as stored
    {8, 1, 1},   // gray level or palette index
    {16, 2, 1},  // one 16-bit gray sample, high byte first
    {24, 1, 3},  // red, green, blue
    {32, 1, 4},  // red, green, blue, alpha
    {48, 2, 3},  // red, green, blue, 16 bits each, high byte first
};

// The sample a target of `sampleBytes` a sample takes from a file of
// `depth`: as stored at the same depth, and from 32-bit floats at 8 and 16.
bool sampleFor(uint16_t depth, int sampleBytes, Sample* sample)
{
    if (sampleBytes == 0 && depth == 1)
        *sample = Sample::Bits;
    else if (sampleBytes == 1 && depth == 8)
        *sample = Sample::Copy8;
    else if (sampleBytes == 1 && depth == 32)
        *sample = Sample::Float8;
    else if (sampleBytes == 2 && depth == 16)
        *sample = Sample::Copy16;
    else if (sampleBytes == 2 && depth == 32)
        *sample = Sample::Float16;
    else
        return false;
    return true;
}

// Samples a pixel of the image has, leaving out extra channels (alpha, spot
// colours) that a target may drop.
int imageSamples(uint16_t mode, int channels)
{
    switch (mode) {
    case psd::kModeBitmap:
    case psd::kModeGrayscale:
    case psd::kModeIndexed:
    case psd::kModeDuotone:
        return std::min(channels, 1);
    case psd::kModeRgb:
        return std::min(channels, 3);
    default:
        return channels;
    }
}

// The shape of one decode, fixed before anything is read.
struct DecodePlan {
    int decoded = 0;                    // channels 0 .. decoded - 1 are read
    Sample sample = Sample::Copy8;      // the same for every channel
    size_t outSampleBytes = 1;          // bytes of a converted sample: 1 or 2
    bool convert = false;               // CMYK and Lab: the channels go to the converter's row
    bool complement = false;            // CMYK: ink is stored inverted
    bool alphaAfterConversion = false;  // Lab into 32 bits: RGB from the converter, alpha from channel 3
    int colourChannels = 0;             // converted modes: channels the converter takes
    size_t pixelBytes = 0;              // bytes a delivered pixel (bytesPerPixel)
    size_t converterStride = 0;         // bytes a pixel the converter takes: 4 CMYK, 3 Lab
    size_t converterRow = 0;            // bytes of the converter's source row
    size_t convertedRow = 0;            // Lab into 32 bits: bytes of the converter's RGB row
    size_t planeRow = 0;                // bytes of one channel's row in the file
    size_t deliveredRow = 0;            // bytes of the delivered row buffer
    size_t fileWidth = 0;               // samples of one channel's row
    int32_t width = 0;                  // pixels of a delivered row
    int32_t rows = 0;                   // rows delivered
    // Bytes of the row a decode makes: the delivered row, or the converter's.
    size_t outputRow() const { return convert ? converterRow : deliveredRow; }
};

// Decides which channels are read and how their samples are placed. A
// target that cannot hold the file's samples is refused with
// FLT_ERR_BITS_PER_PIXEL:
//   - modes that are not converted: the target's kind (kTargets) must take
//     the file's depth (the same depth, or 32-bit floats into 8- and 16-bit
//     samples) and the image's samples a pixel; RGB with a fourth channel
//     also goes into 32 bits, the fourth channel as alpha; further channels
//     are dropped;
//   - CMYK (4 or more channels) and Lab (3 or more), depth 8 or 16: 24 bits,
//     the converter's RGB; Lab with a fourth channel also into 32 bits, with
//     that channel as alpha;
//   - the target's width must be at least the file's, its height at most the
//     file's, and bytesPerPixel what the load driver derives from the depth.
int32_t planDecode(const CompositeRequest& request, DecodePlan* out)
{
    const filter::FileHeader& h = request.header;
    const BitmapHandle& target = *request.target;
    const int32_t bits = target.bitsPerPixel;
    const int channels = h.channels;
    DecodePlan plan;
    plan.width = target.width;
    plan.rows = target.height;
    plan.fileWidth = h.width;
    if (target.width < 0 || static_cast<int64_t>(target.width) < static_cast<int64_t>(h.width) ||
        static_cast<int64_t>(target.height) > static_cast<int64_t>(h.height) ||
        request.bytesPerPixel != psdLoadBytesPerPixel(bits, h.colourMode))
        return FLT_ERR_BITS_PER_PIXEL;

    const size_t width = static_cast<size_t>(target.width);
    plan.pixelBytes = static_cast<size_t>(request.bytesPerPixel);
    if (h.colourMode == psd::kModeCmyk || h.colourMode == psd::kModeLab) {
        const bool cmyk = h.colourMode == psd::kModeCmyk;
        const int colour = cmyk ? 4 : 3;
        const bool withAlpha = !cmyk && bits == 32 && channels >= 4;
        if ((h.depth != 8 && h.depth != 16) || channels < colour || (bits != 24 && !withAlpha))
            return FLT_ERR_BITS_PER_PIXEL;
        plan.sample = h.depth == 16 ? Sample::Scale16 : Sample::Copy8;
        plan.convert = true;
        plan.complement = cmyk;
        plan.colourChannels = colour;
        plan.converterStride = static_cast<size_t>(colour);
        plan.converterRow = width * plan.converterStride;
        plan.decoded = colour;
        if (withAlpha) {
            plan.alphaAfterConversion = true;
            plan.convertedRow = width * 3;
            plan.decoded = 4;
        }
    } else {
        const TargetKind* kind = nullptr;
        for (const TargetKind& k : kTargets)
            if (k.bitsPerPixel == bits)
                kind = &k;
        if (!kind || !sampleFor(h.depth, kind->sampleBytes, &plan.sample))
            return FLT_ERR_BITS_PER_PIXEL;
        const int samples = imageSamples(h.colourMode, channels);
        const bool rgbWithAlpha = h.colourMode == psd::kModeRgb && bits == 32 && samples == 3 && channels >= 4;
        if (samples != kind->samples && !rgbWithAlpha)
            return FLT_ERR_BITS_PER_PIXEL;
        plan.decoded = kind->samples;
        plan.outSampleBytes = static_cast<size_t>(std::max(kind->sampleBytes, 1));
    }

    // L = (depth x width + 7) / 8; at most 4 x (2^32 - 1) here.
    plan.planeRow = static_cast<size_t>((uint64_t{h.depth} * h.width + 7) / 8);
    const uint64_t neededBits = static_cast<uint64_t>(width) * static_cast<uint64_t>(bits);
    const size_t needed = static_cast<size_t>((neededBits + 7) / 8);
    plan.deliveredRow = std::max(needed, static_cast<size_t>(std::max(target.bytesPerLine, 0)));
    *out = plan;
    return FLT_SUCCESS;
}

// The buffers one thread decodes rows with: each channel's row as stored,
// and converted (when the samples are).
class RowDecoder {
public:
    int32_t prepare(const DecodePlan& plan)
    {
        plan_ = &plan;
        const bool converts = plan.sample == Sample::Scale16 || plan.sample == Sample::Float8 ||
                              plan.sample == Sample::Float16;
        if (!stored_.allocate(plan.planeRow * size_t(plan.decoded)) ||
            (converts && !converted_.allocate(plan.fileWidth * plan.outSampleBytes * size_t(plan.decoded))))
            return FLT_ERR_NO_MEMORY;
        return FLT_SUCCESS;
    }

    // Where channel c's row is decoded to.
    uint8_t* storedRow(int c) const { return stored_.get() + plan_->planeRow * size_t(c); }

    // Builds the output row from the decoded channel rows: `out` is the
    // delivered row, or for CMYK and Lab the converter's source row; `alpha`
    // gets Lab's alpha row.
    void build(uint8_t* out, uint8_t* alpha) const
    {
        const DecodePlan& plan = *plan_;
        if (plan.sample == Sample::Bits) {
            std::memcpy(out, storedRow(0), plan.planeRow);
            return;
        }
        const uint8_t* rows[kMaxDecoded] = {};
        for (int c = 0; c < plan.decoded; ++c)
            rows[c] = convertedRow(c);
        if (plan.convert) {
            psd::interleave8(rows, plan.colourChannels, plan.fileWidth, out, plan.converterStride);
            if (plan.complement)
                psd::complementBytes(out, plan.fileWidth * plan.converterStride);
            if (plan.alphaAfterConversion)
                std::memcpy(alpha, rows[3], plan.fileWidth);
        } else if (plan.outSampleBytes == 2) {
            psd::interleave16(rows, plan.decoded, plan.fileWidth, out, plan.pixelBytes);
        } else {
            psd::interleave8(rows, plan.decoded, plan.fileWidth, out, plan.pixelBytes);
        }
    }

private:
    // Channel c's row in the delivered sample form.
    const uint8_t* convertedRow(int c) const
    {
        const DecodePlan& plan = *plan_;
        const uint8_t* in = storedRow(c);
        switch (plan.sample) {
        case Sample::Scale16:
            psd::samples16To8(in, plan.fileWidth, conversionRow(c), 1);
            return conversionRow(c);
        case Sample::Float8:
            psd::samples32To8(in, plan.fileWidth, conversionRow(c), 1);
            return conversionRow(c);
        case Sample::Float16:
            psd::samples32To16(in, plan.fileWidth, conversionRow(c), 2);
            return conversionRow(c);
        default:
            return in;  // delivered as stored: no conversion buffer was made
        }
    }

    // Where channel c's converted row goes; only samples that convert have one.
    uint8_t* conversionRow(int c) const
    {
        return converted_.get() + plan_->fileWidth * plan_->outSampleBytes * size_t(c);
    }

    const DecodePlan* plan_ = nullptr;
    psd::Block<uint8_t> stored_;
    psd::Block<uint8_t> converted_;
};

// The merged reader of the request's image data, streams for the decoded
// channels. ZIP channels inflate on threads of their own when allowed.
int32_t openStreams(const CompositeRequest& request, const DecodePlan& plan, psd::MergedReader* reader)
{
    const filter::FileHeader& h = request.header;
    // Every channel read must be stored.
    if (h.storedChannels < plan.decoded)
        return FLT_ERR_READ;
    psd::Header header;
    header.version = h.version;
    header.channels = static_cast<uint16_t>(h.storedChannels);
    header.height = h.height;
    header.width = h.width;
    header.depth = h.depth;
    header.mode = h.colourMode;
    psd::MergedReadOptions options;
    options.channels = static_cast<uint16_t>(plan.decoded);
    options.threads = std::max<uint32_t>(request.threads, 1);
    psd::MergedImage merged = request.merged;
    // A word the format does not define has always been read as PackBits:
    // files that load so keep loading (their byte counts are checked like
    // any others').
    if (merged.compression > psd::kCompressionZipPrediction)
        merged.compression = psd::kCompressionPackBits;
    return filter::fltCode(reader->open(*request.source, header, merged, options));
}

// Decodes row after row of every channel from `read(c, out)` into the
// decoder's rows and builds each output row.
template <typename ReadRow>
int32_t decodeRow(const DecodePlan& plan, RowDecoder& decoder, ReadRow read, uint8_t* out, uint8_t* alpha)
{
    for (int c = 0; c < plan.decoded; ++c)
        FLT_TRY(filter::fltCode(read(c, decoder.storedRow(c))));
    decoder.build(out, alpha);
    return FLT_SUCCESS;
}

// What the calling thread needs to deliver rows.
class RowDelivery {
public:
    RowDelivery(const CompositeRequest& request, const DecodePlan& plan) : request_(request), plan_(plan) {}

    int32_t prepare()
    {
        if (!plan_.convert)
            return FLT_SUCCESS;
        if (!delivered_.allocate(plan_.deliveredRow) ||
            (plan_.alphaAfterConversion && !converted_.allocate(plan_.convertedRow)))
            return FLT_ERR_NO_MEMORY;
        return FLT_SUCCESS;
    }

    // Delivers row `r` of the image, decoded into `output` (and `alpha`).
    // CMYK and Lab rows are converted first; a row the converter could not
    // convert is not delivered.
    int32_t deliverRow(int32_t r, uint8_t* output, const uint8_t* alpha)
    {
        uint8_t* row = output;
        if (plan_.convert) {
            row = delivered_.get();
            uint8_t* rgb = plan_.alphaAfterConversion ? converted_.get() : row;
            FLT_TRY(clrConvert(request_.converter, output, rgb, plan_.width, 1, 0, 0));
            if (plan_.alphaAfterConversion) {
                for (size_t x = 0; x < static_cast<size_t>(plan_.width); ++x) {
                    row[4 * x] = rgb[3 * x];
                    row[4 * x + 1] = rgb[3 * x + 1];
                    row[4 * x + 2] = rgb[3 * x + 2];
                }
                for (size_t x = 0; x < plan_.fileWidth; ++x)
                    row[4 * x + 3] = alpha[x];
            }
        }
        const LoadCall& call = *request_.call;
        return call.rowCallback(call.callbackInfo, request_.target, row, psdRowFlags(r, plan_.rows), r, 1,
                                call.callbackData);
    }

private:
    const CompositeRequest& request_;
    const DecodePlan& plan_;
    psd::Block<uint8_t> delivered_;  // converted modes: the row handed to the callback
    psd::Block<uint8_t> converted_;  // Lab into 32 bits: the converter's RGB
};

// The calling thread's decoding buffers: made before any stream is opened,
// so that rows too long for memory are refused before anything is read.
struct CallerRows {
    RowDecoder decoder;
    psd::Block<uint8_t> output;  // the row being built
    psd::Block<uint8_t> alpha;   // Lab with alpha: its alpha row

    int32_t prepare(const DecodePlan& plan)
    {
        if (decoder.prepare(plan) != FLT_SUCCESS || !output.allocate(plan.outputRow()) ||
            (plan.alphaAfterConversion && !alpha.allocate(plan.fileWidth)))
            return FLT_ERR_NO_MEMORY;
        return FLT_SUCCESS;
    }
};

// One row after another on the calling thread.
int32_t decodeInOrder(const DecodePlan& plan, psd::MergedReader& reader, CallerRows& rows, RowDelivery& delivery)
{
    auto read = [&](int c, uint8_t* row) { return reader.read(c, 1, row, plan.planeRow); };
    for (int32_t r = 0; r < plan.rows; ++r) {
        FLT_TRY(decodeRow(plan, rows.decoder, read, rows.output.get(), rows.alpha.get()));
        FLT_TRY(delivery.deliverRow(r, rows.output.get(), rows.alpha.get()));
    }
    return FLT_SUCCESS;
}

// Bands of rows decoded on the calling thread and helpers, delivered in
// order on the calling thread (psd/band_runner.h). A band's slot keeps the
// rows decoded before a failure and the failure: those rows are delivered,
// then the failure ends the load, as decoding in order would end it.
class BandDecode {
public:
    BandDecode(const DecodePlan& plan, const psd::MergedReader& reader, RowDelivery& delivery)
        : plan_(plan), reader_(reader), delivery_(delivery)
    {
    }

    int32_t run(uint32_t threads)
    {
        const size_t rowBytes = std::max<size_t>(plan_.outputRow(), plan_.planeRow * size_t(plan_.decoded));
        bandRows_ = static_cast<uint32_t>(
            std::clamp<size_t>(kBandBytes / std::max<size_t>(rowBytes, 1), kMinBandRows, kMaxBandRows));
        const uint32_t bands = (static_cast<uint32_t>(plan_.rows) + bandRows_ - 1) / bandRows_;
        threads = std::min(threads, bands);
        // Every buffer is made here, on the calling thread; helpers only make
        // their streams' windows, within the load's memory.
        const size_t slotCount = 2 * size_t{threads};
        if (!slots_.make(slotCount) || !workers_.make(threads))
            return FLT_ERR_NO_MEMORY;
        for (size_t s = 0; s < slotCount; ++s) {
            Slot& slot = slots_[s];
            if (!slot.output.allocate(size_t{bandRows_} * plan_.outputRow()) ||
                (plan_.alphaAfterConversion && !slot.alpha.allocate(size_t{bandRows_} * plan_.fileWidth)))
                return FLT_ERR_NO_MEMORY;
        }
        for (uint32_t w = 0; w < threads; ++w)
            FLT_TRY(workers_[w].decoder.prepare(plan_));

        psd::BandWork work;
        work.bands = bands;
        work.threads = static_cast<int>(threads);
        work.slots = slotCount;
        work.decode = [this](int worker, uint32_t band, size_t slot) {
            decodeBand(workers_[static_cast<size_t>(worker)], band, slots_[slot]);
            return psd::Result::Ok;
        };
        // The host's codes (its row callback's) stand beside the core's:
        // a delivery that fails stops the run and keeps its code here.
        int32_t failure = FLT_SUCCESS;
        work.deliver = [&](uint32_t band, size_t slot) {
            failure = deliverBand(band, slots_[slot]);
            return failure == FLT_SUCCESS ? psd::Result::Ok : psd::Result::Stopped;
        };
        const psd::Result ran = psd::runBands(work);
        return ran == psd::Result::Stopped ? failure : filter::fltCode(ran);
    }

private:
    struct Slot {
        psd::Block<uint8_t> output;  // the band's decoded rows
        psd::Block<uint8_t> alpha;   // Lab with alpha: the band's alpha rows
        uint32_t good = 0;           // rows decoded before a failure
        int32_t result = FLT_SUCCESS;
    };
    struct Worker {
        RowDecoder decoder;
        psd::RowStream streams[kMaxDecoded];
    };

    uint32_t rowsOf(uint32_t band) const
    {
        return std::min(bandRows_, static_cast<uint32_t>(plan_.rows) - band * bandRows_);
    }

    void decodeBand(Worker& worker, uint32_t band, Slot& slot)
    {
        const uint32_t first = band * bandRows_;
        const uint32_t rows = rowsOf(band);
        slot.good = 0;
        slot.result = FLT_SUCCESS;
        for (int c = 0; c < plan_.decoded && slot.result == FLT_SUCCESS; ++c)
            slot.result = filter::fltCode(reader_.openBand(c, first, rows, &worker.streams[c]));
        auto read = [&](int c, uint8_t* row) { return worker.streams[c].read(row, plan_.planeRow, 1); };
        for (uint32_t k = 0; k < rows && slot.result == FLT_SUCCESS; ++k) {
            slot.result = decodeRow(plan_, worker.decoder, read, slot.output.get() + size_t{k} * plan_.outputRow(),
                                    slot.alpha.get() + size_t{k} * plan_.fileWidth);
            if (slot.result == FLT_SUCCESS)
                slot.good = k + 1;
        }
    }

    int32_t deliverBand(uint32_t band, const Slot& slot)
    {
        const int32_t first = static_cast<int32_t>(band * bandRows_);
        for (uint32_t k = 0; k < slot.good; ++k)
            FLT_TRY(delivery_.deliverRow(first + static_cast<int32_t>(k),
                                         slot.output.get() + size_t{k} * plan_.outputRow(),
                                         slot.alpha.get() + size_t{k} * plan_.fileWidth));
        return slot.result;
    }

    const DecodePlan& plan_;
    const psd::MergedReader& reader_;
    RowDelivery& delivery_;
    uint32_t bandRows_ = 1;
    psd::Objects<Slot> slots_;
    psd::Objects<Worker> workers_;
};

}  // namespace

int32_t psdDecodeComposite(const CompositeRequest& request)
{
    if (!request.target || !request.call || !request.source)
        return FLT_ERR_BITS_PER_PIXEL;
    // No rows asked for: nothing to read, whatever the file holds.
    if (request.target->height <= 0)
        return FLT_SUCCESS;
    DecodePlan plan;
    FLT_TRY(planDecode(request, &plan));
    RowDelivery delivery(request, plan);
    CallerRows rows;
    FLT_TRY(delivery.prepare());
    FLT_TRY(rows.prepare(plan));
    psd::MergedReader reader;
    FLT_TRY(openStreams(request, plan, &reader));
    if (request.threads > 1 && reader.randomAccess() && plan.rows > 1) {
        BandDecode bands(plan, reader, delivery);
        return bands.run(request.threads);
    }
    return decodeInOrder(plan, reader, rows, delivery);
}
