/*
 * Loads a layer stack from a listing, text lines followed by raw sample bytes, then renders and
 * compares it without opening a document. readRenderListing builds flat arrays of channels, planes
 * and tags, in which each record marks its share by a first index and a count. renderListing hands
 * these arrays to the compositor and gathers the bands into interleaved floats. compareWithMerged
 * sets those floats against merged planes still lying in listing.samples, so the listing has to
 * stay alive and unchanged through both steps.
 */
#include "testing/render_listing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "render/layer_stack.h"
#include "render/renderer.h"

namespace fixture {

namespace {

// Fills exactly 4 characters and adds no terminator. Fields are split at blanks, so a blank within
// a key is written as an underscore: mul_ becomes "mul" and a blank. Shorter text is padded with
// blanks and longer text is cut.
void setKey(char* field, const std::string& text)
{
    for (int i = 0; i < 4; ++i)
        field[i] = i < static_cast<int>(text.size()) ? (text[i] == '_' ? ' ' : text[i]) : ' ';
}

// Appends to the arrays in doc without clearing them, so it expects a fresh listing. It returns
// false when there is no first line or a line starts with an unknown word, and what was read by
// then stays in doc.
bool readListingInto(const std::string& path, RenderListing* doc)
{
    // Binary mode keeps the sample bytes from being altered on platforms that translate line ends.
    std::ifstream in(path, std::ios::binary);
    std::string line, word;
    int channels = 0, real = 0, layers = 0, planes = 0;
    if (!std::getline(in, line))
        return false;
    std::istringstream head(line);
    head >> word >> doc->width >> doc->height >> doc->depth >> doc->mode >> channels >> real >> doc->transparency >>
        layers >> planes;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> word;
        // getline has already taken the newline, so the stream now stands on the first sample
        // byte.
        if (word == "data")
            break;
        if (word == "merged") {
            size_t offset = 0, length = 0;
            fields >> offset >> length;
            // The position in this list is the channel number compareWithMerged looks up, so these
            // lines must come in channel order, with transparency after the colours.
            doc->merged.push_back(offset);
            continue;
        }
        if (word != "layer")
            return false;
        psd::LayerRecord r;
        std::string blend, sectionKey;
        // Read as int because >> into a uint8_t takes a single character: 255 would arrive as the
        // character 2. The values are narrowed once the line is read.
        int opacity, clipping, flags, fill, clbl, kind, effects, maskPresent, maskDefault, maskFlags, realPresent,
            realDefault, density, ranges, count;
        fields >> r.rect.top >> r.rect.left >> r.rect.bottom >> r.rect.right >> blend >> opacity >> clipping >> flags >>
            fill >> clbl >> r.sectionType >> sectionKey >> kind >> effects >> maskPresent >> r.mask.rect.top >>
            r.mask.rect.left >> r.mask.rect.bottom >> r.mask.rect.right >> maskDefault >> maskFlags >> realPresent >>
            r.mask.realRect.top >> r.mask.realRect.left >> r.mask.realRect.bottom >> r.mask.realRect.right >>
            realDefault >> density >> ranges >> count;
        setKey(r.blendKey, blend);
        // Four dots stand for no section key, and the field then keeps its default.
        if (sectionKey != "....")
            setKey(r.sectionBlendKey, sectionKey);
        r.opacity = static_cast<uint8_t>(opacity);
        r.clipping = static_cast<uint8_t>(clipping);
        r.flags = static_cast<uint8_t>(flags);
        r.fillOpacity = static_cast<uint8_t>(fill);
        r.blendClipped = static_cast<uint8_t>(clbl);
        r.kind = static_cast<psd::LayerKind>(kind);
        r.mask.present = maskPresent != 0;
        r.mask.defaultColour = static_cast<uint8_t>(maskDefault);
        r.mask.flags = static_cast<uint8_t>(maskFlags);
        r.mask.hasRealMask = realPresent != 0;
        r.mask.realDefaultColour = static_cast<uint8_t>(realDefault);
        r.mask.userDensity = static_cast<uint8_t>(density);
        // Taken before anything is pushed, so it is the index of this layer's own block. Nonzero
        // effects add one block with just its key filled in.
        r.firstTag = static_cast<uint32_t>(doc->tags.size());
        if (effects) {
            psd::TaggedBlock block;
            std::memcpy(block.key, "lfx2", 4);
            doc->tags.push_back(block);
            r.tagCount = 1;
        }
        // Only the stored count is cut to the limit. The loop below still reads every range line,
        // as leftover ones would otherwise be taken for channels.
        r.ranges.count = static_cast<uint8_t>(std::min(ranges, psd::kMaxBlendingRanges));
        for (int i = 0; i < ranges && std::getline(in, line); ++i) {
            std::istringstream range(line);
            // Zero filled, so numbers missing from a short line count as 0. The first four are the
            // source, the last four the destination.
            int v[8] = {};
            range >> word;
            for (int& x : v)
                range >> x;
            if (i < psd::kMaxBlendingRanges)
                for (int k = 0; k < 4; ++k) {
                    r.ranges.source[i][k] = static_cast<uint8_t>(v[k]);
                    r.ranges.destination[i][k] = static_cast<uint8_t>(v[4 + k]);
                }
        }
        // channels, planes and planeData grow together, so one index serves all three. With 7
        // channels already listed and a count of 4, this layer owns 7 to 10.
        r.firstChannel = static_cast<uint32_t>(doc->channels.size());
        r.channelCount = static_cast<uint16_t>(count);
        for (int i = 0; i < count && std::getline(in, line); ++i) {
            std::istringstream channel(line);
            int id = 0;
            render::MemoryLayers::Plane plane;
            size_t offset = 0, length = 0;
            channel >> word >> id >> plane.width >> plane.height >> offset >> length;
            psd::ChannelEntry entry;
            entry.id = static_cast<int16_t>(id);
            doc->channels.push_back(entry);
            // A channel of length 0 gets an empty plane, without the width and height just read.
            // It still takes a place, which keeps the indexes in step.
            doc->planes.push_back(length ? plane : render::MemoryLayers::Plane{});
            doc->planeData.push_back({offset, length});
        }
        doc->records.push_back(r);
    }
    doc->samples.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Pointers are taken only now that samples has its final size, since growing it could move the
    // buffer. Offsets count from the first byte after the data line.
    for (size_t i = 0; i < doc->planes.size(); ++i)
        if (doc->planeData[i].second)
            doc->planes[i].samples = doc->samples.data() + doc->planeData[i].first;
    return true;
}

}  // namespace

bool readRenderListing(const std::string& path, RenderListing* listing)
{
    return readListingInto(path, listing);
}

// Resets pixels to zeros at full size before rendering, so floats no band reaches stay 0. The
// return value is the code from renderWorking.
int32_t renderListing(const RenderListing& listing, std::vector<float>* pixels, unsigned* skipped)
{
    // input holds the address of this local, so it must stay in scope until renderWorking returns.
    render::MemoryLayers rows(static_cast<uint16_t>(listing.depth), listing.planes);
    render::RenderInput input;
    input.width = listing.width;
    input.height = listing.height;
    input.depth = static_cast<uint16_t>(listing.depth);
    input.mode = static_cast<uint16_t>(listing.mode);
    input.layers = listing.records;
    input.channels = listing.channels;
    input.tags = listing.tags;
    input.rows = &rows;
    struct Collected {
        size_t rowFloats;
        std::vector<float>* pixels;
    };
    const size_t S = static_cast<size_t>(render::colourSamplesOf(input.mode) + 1);
    pixels->assign(size_t{listing.width} * listing.height * S, 0.0f);
    Collected collected{size_t{listing.width} * S, pixels};
    // The lambda captures nothing; its target comes in through user, here &collected. With 3
    // colours and width 100 a row is 400 floats, so top 10 starts at float 4000.
    return render::renderWorking(
        input, render::RenderSettings{},
        [](void* user, uint32_t top, uint32_t count, const float* band) -> int32_t {
            auto* c = static_cast<Collected*>(user);
            std::memcpy(c->pixels->data() + top * c->rowFloats, band, count * c->rowFloats * sizeof(float));
            return FLT_SUCCESS;
        },
        &collected, skipped);
}

// C must be the colour count the pixels were rendered with, as it sets both the stride and the
// place of alpha. listing.merged needs an entry for each of those colours.
RenderDifference compareWithMerged(const RenderListing& listing, const std::vector<float>& pixels, int C)
{
    const size_t S = static_cast<size_t>(C + 1);
    const int bytes = listing.depth / 8;
    // Reads straight from the listing's bytes at the plane's offset plus i samples, which takes
    // the planes as uncompressed and without row padding. At 16 bits pixel 10 lies 20 bytes in,
    // and FF FF gives 65535 / 257 = 255.
    auto stored = [&](int channel, size_t i) -> double {
        const uint8_t* p = listing.samples.data() + listing.merged[static_cast<size_t>(channel)] + i * static_cast<size_t>(bytes);
        if (bytes == 1)
            return p[0];
        if (bytes == 2)
            return (p[0] << 8 | p[1]) / 257.0;
        const uint32_t bits = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        float v;
        std::memcpy(&v, &bits, 4);
        return std::clamp(static_cast<double>(v), 0.0, 1.0) * 255.0;
    };
    const bool alpha = listing.transparency && static_cast<int>(listing.merged.size()) > C;
    const size_t count = size_t{listing.width} * listing.height;
    double largest = 0, total = 0;
    size_t within = 0, samples = 0;
    for (size_t i = 0; i < count; ++i) {
        const float* px = &pixels[i * S];
        const double a = std::clamp(static_cast<double>(px[C]), 0.0, 1.0);
        double worst = 0;
        for (int c = 0; c < C; ++c) {
            // At alpha 0 the colour drops out and the result is 255, whatever finite value px[c]
            // holds.
            double ours = std::clamp((px[c] * a + (1 - a)) * 255.0, 0.0, 255.0);
            if (bytes == 1)
                ours = std::round(ours);  // as an 8-bit render delivers it
            const double d = std::fabs(ours - stored(c, i));
            total += d;
            ++samples;
            worst = std::max(worst, d);
        }
        // Alpha is judged on the same 2-level limit as the colours but stays out of total and
        // samples.
        if (alpha)
            worst = std::max(worst, std::fabs((bytes == 1 ? std::round(a * 255.0) : a * 255.0) - stored(C, i)));
        largest = std::max(largest, worst);
        within += worst <= 2.0;
    }
    RenderDifference difference;
    difference.largest = largest;
    // An image without pixels gives 0 here and below instead of a division by zero. With 3 of 4
    // pixels within the limit, withinTwo is 75.
    difference.mean = samples ? total / static_cast<double>(samples) : 0;
    difference.withinTwo = count ? 100.0 * static_cast<double>(within) / static_cast<double>(count) : 0;
    return difference;
}

}  // namespace fixture
