/*
 * Builds a layered document in memory and runs the renderer on it without a file. Layers are kept
 * as parallel lists with one entry per layer, and a Layer handle is the document plus an index
 * into them, so its setters can be chained. input() flattens those lists into the tables the
 * renderer takes, and render() and working() call it afresh, so edits made between two renders
 * take effect. The result points into the document, which has to outlive it, and the next input()
 * call rebuilds the same tables.
 */
#include "tests/support/render_document.h"

#include <stdexcept>

#include "api/result_codes.h"
#include "render/layer_stack.h"
#include "render/output_rows.h"

namespace fixture {

// Looks the record up by index on each call; do not keep the reference while adding layers, since
// the list may move.
psd::LayerRecord& RenderDocument::Layer::record()
{
    return doc_->records_.at(index_);
}

// Copies exactly four characters and no terminator, so shorter keys need their padding, as in "hue
// ".
RenderDocument::Layer& RenderDocument::Layer::setKey(char* field, const char* key)
{
    std::memcpy(field, key, 4);
    return *this;
}

RenderDocument::Layer& RenderDocument::Layer::tag(const char* key)
{
    doc_->tags_.at(index_).push_back(key);
    return *this;
}

RenderDocument::Layer& RenderDocument::Layer::effect(const render::LayerEffect& effect)
{
    // The tag goes in with the first effect only, so a layer with three effects still carries it
    // once; the test must come before the push.
    if (doc_->effects_.at(index_).empty())
        tag("lfx2");
    doc_->effects_.at(index_).push_back(effect);
    return *this;
}

// Reaches the renderer only when some layer of the document has an effect, because input() fills
// the effect set only then.
RenderDocument::Layer& RenderDocument::Layer::interiorAsGroup()
{
    doc_->interiorAsGroup_.at(index_) = true;
    return *this;
}

// The size after the push is the contour's number: the first one added gets 1. input() pushes them
// in the same order behind the straight line, which keeps these numbers valid.
uint32_t RenderDocument::contour(const render::Contour& contour)
{
    contours_.push_back(contour);
    return static_cast<uint32_t>(contours_.size());  // 0 is the straight line
}

RenderDocument::Layer& RenderDocument::Layer::channel(int16_t id, psd::Rect rect, std::vector<uint32_t> samples)
{
    doc_->addChannel(index_, id, rect, samples);
    return *this;
}

// The geometry goes into the record and the samples into channel -2, both with the same rectangle,
// so the sample count must match it.
RenderDocument::Layer& RenderDocument::Layer::mask(psd::Rect rect, std::vector<uint32_t> samples,
                                                   uint8_t defaultColour, uint8_t flags)
{
    psd::LayerMask& m = record().mask;
    m.present = true;
    m.rect = rect;
    m.defaultColour = defaultColour;
    m.flags = flags;
    return channel(-2, rect, std::move(samples));
}

// Fills the real mask's own fields and channel -3, and leaves `present` as it was; mask() is what
// sets that.
RenderDocument::Layer& RenderDocument::Layer::realMask(psd::Rect rect, std::vector<uint32_t> samples,
                                                       uint8_t defaultColour)
{
    psd::LayerMask& m = record().mask;
    m.hasRealMask = true;
    m.realRect = rect;
    m.realDefaultColour = defaultColour;
    return channel(-3, rect, std::move(samples));
}

RenderDocument::Layer& RenderDocument::Layer::ranges(int index, std::vector<uint8_t> source,
                                                     std::vector<uint8_t> destination)
{
    psd::BlendingRanges& r = record().ranges;
    // Entries skipped over get the full range 0, 0, 255, 255: with count 0 and index 2, entries 0
    // to 2 are filled, entry 2 is then overwritten and the count becomes 3. Setting an entry below
    // the count leaves the others alone.
    for (int i = r.count; i <= index; ++i)
        for (auto* range : {r.source[i], r.destination[i]}) {
            range[0] = range[1] = 0;
            range[2] = range[3] = 255;
        }
    if (r.count <= index)
        r.count = static_cast<uint8_t>(index + 1);
    // at() throws when a list has fewer than four values.
    for (int k = 0; k < 4; ++k) {
        r.source[index][k] = source.at(static_cast<size_t>(k));
        r.destination[index][k] = destination.at(static_cast<size_t>(k));
    }
    return *this;
}

RenderDocument::RenderDocument(uint32_t w, uint32_t h, uint16_t m, uint16_t d) : width(w), height(h), mode(m), depth(d)
{
    settings.threads = 1;
}

// Writes samples big-endian. At depth 16, 300 becomes 01 2C; at depths other than 8 and 16 the
// value is taken on a 0..65535 scale and stored as a float, so 65535 gives 1.0, or 3F 80 00 00.
std::vector<uint8_t> RenderDocument::encode(const std::vector<uint32_t>& values) const
{
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        if (depth == 8) {
            out.push_back(static_cast<uint8_t>(v));
        } else if (depth == 16) {
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        } else {
            const float f = static_cast<float>(v) / 65535.0f;
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(bits >> shift));
        }
    }
    return out;
}

void RenderDocument::addChannel(size_t layer, int16_t id, psd::Rect rect, const std::vector<uint32_t>& values)
{
    // An empty or inverted rectangle needs an empty sample list, and a 4 x 2 one needs 8 values.
    // The check precedes the pushes, so a throw leaves the channel, plane and rectangle lists in
    // step.
    const int64_t w = rect.width() > 0 ? rect.width() : 0, h = rect.height() > 0 ? rect.height() : 0;
    if (static_cast<int64_t>(values.size()) != w * h)
        throw std::invalid_argument("channel samples do not fill the rectangle");
    psd::ChannelEntry entry;
    entry.id = id;
    channels_.at(layer).push_back(entry);
    planes_.at(layer).push_back(encode(values));
    rects_.at(layer).push_back(rect);
}

// Grows the per-layer lists together, so one index serves them all, and only then adds the
// channels, which look their layer up by that index.
RenderDocument::Layer RenderDocument::pixels(psd::Rect rect, std::vector<std::pair<int16_t, std::vector<uint32_t>>> channels)
{
    psd::LayerRecord record;
    record.rect = rect;
    std::memcpy(record.blendKey, "norm", 4);
    records_.push_back(record);
    channels_.emplace_back();
    planes_.emplace_back();
    rects_.emplace_back();
    tags_.emplace_back();
    effects_.emplace_back();
    interiorAsGroup_.push_back(false);
    const size_t index = records_.size() - 1;
    for (auto& [id, samples] : channels)
        addChannel(index, id, rect, samples);
    return Layer(this, index);
}

// A negative `alpha` leaves channel -1 out altogether, which differs from an opaque one. A 10 x 10
// rectangle with three colours and alpha 255 gets four channels of 100 samples.
RenderDocument::Layer RenderDocument::solid(psd::Rect rect, std::vector<uint32_t> colour, int64_t alpha)
{
    const auto count = static_cast<size_t>(std::max<int64_t>(rect.width(), 0) * std::max<int64_t>(rect.height(), 0));
    std::vector<std::pair<int16_t, std::vector<uint32_t>>> channels;
    if (alpha >= 0)
        channels.push_back({-1, std::vector<uint32_t>(count, static_cast<uint32_t>(alpha))});
    for (size_t c = 0; c < colour.size(); ++c)
        channels.push_back({static_cast<int16_t>(c), std::vector<uint32_t>(count, colour[c])});
    return pixels(rect, std::move(channels));
}

RenderDocument::Layer RenderDocument::groupEnd()
{
    Layer l = pixels({}, {});
    l.record().kind = psd::LayerKind::GroupEnd;
    l.record().sectionType = psd::kSectionDivider;
    return l;
}

// The group's blend key goes into the section field; the record's own key stays "norm" from
// pixels().
RenderDocument::Layer RenderDocument::groupStart(const char* key)
{
    Layer l = pixels({}, {});
    l.record().kind = psd::LayerKind::GroupStart;
    l.record().sectionType = psd::kSectionOpenFolder;
    std::memcpy(l.record().sectionBlendKey, key, 4);
    return l;
}

render::RenderInput RenderDocument::input()
{
    allChannels_.clear();
    allTags_.clear();
    allPlanes_.clear();
    for (size_t l = 0; l < records_.size(); ++l) {
        // Starts are taken before the layer's entries are appended: if layer 0 has 4 channels,
        // layer 1 starts at 4.
        records_[l].firstChannel = static_cast<uint32_t>(allChannels_.size());
        records_[l].channelCount = static_cast<uint16_t>(channels_[l].size());
        records_[l].firstTag = static_cast<uint32_t>(allTags_.size());
        records_[l].tagCount = static_cast<uint32_t>(tags_[l].size());
        for (size_t c = 0; c < channels_[l].size(); ++c) {
            allChannels_.push_back(channels_[l][c]);
            const psd::Rect& r = rects_[l][c];
            render::MemoryLayers::Plane plane;
            plane.samples = planes_[l][c].data();
            plane.width = static_cast<uint32_t>(std::max<int64_t>(r.width(), 0));
            plane.height = static_cast<uint32_t>(std::max<int64_t>(r.height(), 0));
            // Pushed in step with the channel above, so plane i holds the samples of channel i.
            allPlanes_.push_back(plane);
        }
        for (const std::string& key : tags_[l]) {
            psd::TaggedBlock block;
            std::memcpy(block.key, key.data(), 4);
            allTags_.push_back(block);
        }
    }
    // Has to wait until the planes are complete, because a later push could move them and leave
    // the span dangling.
    rows_.emplace_back(depth, std::span<const render::MemoryLayers::Plane>(allPlanes_));
    effectSet_ = render::EffectSet{};
    bool anyEffects = false;
    for (const auto& list : effects_)
        anyEffects |= !list.empty();
    // With one effect anywhere, layers without effects get an entry too (count 0), so entry l
    // matches record l; with none, the renderer receives a null effect set.
    if (anyEffects) {
        if (!effectSet_.layers.grow(records_.size()) || !render::addLinearContour(&effectSet_))
            throw std::bad_alloc();
        for (const render::Contour& c : contours_)
            if (!effectSet_.contours.push(c))
                throw std::bad_alloc();
        for (size_t l = 0; l < records_.size(); ++l) {
            render::LayerEffects& layer = effectSet_.layers[l];
            layer.read = true;
            layer.interiorAsGroup = interiorAsGroup_[l];
            layer.first = static_cast<uint32_t>(effectSet_.effects.size());
            layer.count = static_cast<uint32_t>(effects_[l].size());
            for (const render::LayerEffect& e : effects_[l])
                if (!effectSet_.effects.push(e))
                    throw std::bad_alloc();
            // Comes last, once the layer's range, its effects and the contours are in the set it
            // is given.
            render::measureReach(effectSet_, &layer);
        }
    }
    render::RenderInput in;
    in.width = width;
    in.height = height;
    in.depth = depth;
    in.mode = mode;
    in.layers = records_;
    in.channels = allChannels_;
    in.tags = allTags_;
    in.rows = &rows_.back();
    in.effects = anyEffects ? &effectSet_ : nullptr;
    return in;
}

// Rows are packed without padding. The buffer comes back at full size even on failure, so check
// `result`, which receives the public library's code.
std::vector<uint8_t> RenderDocument::render(int format, int* result)
{
    std::vector<uint8_t> out(size_t{width} * height * render::renderFormatBytes(format));
    const render::RenderInput in = input();
    const int32_t r = render::renderImage(in, settings, format, out.data(),
                                          size_t{width} * render::renderFormatBytes(format), &skipped);
    if (result)
        *result = api::publicResult(r);
    return out;
}

// Returns float pixels with one value more than the mode's colour samples, so three colours give a
// stride of 4. Unlike render(), it hands back the renderer's own code untranslated.
std::vector<float> RenderDocument::working(int32_t* result)
{
    const int stride = render::colourSamplesOf(mode) + 1;
    std::vector<float> out(size_t{width} * height * static_cast<size_t>(stride));
    struct Sink {
        std::vector<float>* out;
        size_t rowFloats;
    } sink{&out, size_t{width} * static_cast<size_t>(stride)};
    const render::RenderInput in = input();
    const int32_t r = render::renderWorking(
        in, settings,
        [](void* user, uint32_t top, uint32_t rows, const float* pixels) -> int32_t {
            // Rows arrive in bands placed by their top row: at width 10 and stride 4, a band with
            // top 2 starts at float 80.
            auto* s = static_cast<Sink*>(user);
            std::memcpy(s->out->data() + top * s->rowFloats, pixels, rows * s->rowFloats * sizeof(float));
            return FLT_SUCCESS;
        },
        &sink, &skipped);
    if (result)
        *result = r;
    return out;
}

}  // namespace fixture
