// Layer stacks for compositor tests, described in a few lines and handed to
// the compositor through its input interface (render/layer_input.h) with
// the channels in memory:
//
//   fixture::RenderDocument doc(4, 2);                        // 8-bit RGB
//   doc.solid({0, 0, 2, 4}, {200, 10, 10});                   // an opaque layer
//   doc.solid({0, 0, 2, 4}, {10, 200, 10}, 128).blend("mul "); // half transparent, multiply
//   auto pixels = doc.render(PSDFILTER_RGBA8);
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "psd/document.h"
#include "render/effects/layer_effects.h"
#include "render/layer_input.h"
#include "render/memory_layers.h"
#include "render/renderer.h"

namespace fixture {

class RenderDocument {
public:
    // A layer record being described; setters return it for chaining.
    class Layer {
    public:
        Layer& blend(const char* key) { return setKey(record().blendKey, key); }
        Layer& opacity(uint8_t v) { record().opacity = v; return *this; }
        Layer& fill(uint8_t v) { record().fillOpacity = v; return *this; }
        Layer& clipped() { record().clipping = 1; return *this; }
        Layer& hidden() { record().flags |= 0x02; return *this; }
        Layer& blendClipped(bool on) { record().blendClipped = on ? 1 : 0; return *this; }
        Layer& kind(psd::LayerKind k) { record().kind = k; return *this; }
        Layer& effects() { return tag("lfx2"); }
        // An effect drawn with the layer (its lfx2 key tagged); a layer's
        // effects are kept in the order given, the lowest of a kind first.
        Layer& effect(const render::LayerEffect& effect);
        // infx: the effects inside the layer blend with its pixels as one.
        Layer& interiorAsGroup();
        Layer& tag(const char* key);
        // A user mask (channel -2) over `rect` with the samples given, row by row.
        Layer& mask(psd::Rect rect, std::vector<uint32_t> samples, uint8_t defaultColour = 0, uint8_t flags = 0);
        // A real user mask (channel -3), as Photoshop stores beside a vector mask.
        Layer& realMask(psd::Rect rect, std::vector<uint32_t> samples, uint8_t defaultColour = 0);
        Layer& maskDensity(uint8_t density) { record().mask.userDensity = density; return *this; }
        // Blending ranges: index 0 gray, 1.. the colour channels.
        Layer& ranges(int index, std::vector<uint8_t> source, std::vector<uint8_t> destination);
        Layer& channel(int16_t id, psd::Rect rect, std::vector<uint32_t> samples);
        psd::LayerRecord& record();

    private:
        friend class RenderDocument;
        Layer(RenderDocument* doc, size_t index) : doc_(doc), index_(index) {}
        Layer& setKey(char* field, const char* key);
        RenderDocument* doc_;
        size_t index_;
    };

    RenderDocument(uint32_t width, uint32_t height, uint16_t mode = 3, uint16_t depth = 8);

    // A layer over `rect` with a colour in every pixel (samples at the
    // document's depth: 0..255, 0..65535, or for 32 bits the value times
    // 65535) and a transparency channel of `alpha` (none when negative).
    Layer solid(psd::Rect rect, std::vector<uint32_t> colour, int64_t alpha = -1);
    // A layer whose channels are given in full: id 0.. colours, -1 transparency.
    Layer pixels(psd::Rect rect, std::vector<std::pair<int16_t, std::vector<uint32_t>>> channels);
    // Group markers: the divider below the members, then the group's record.
    Layer groupEnd();
    Layer groupStart(const char* key = "pass");
    Layer layer(size_t index) { return Layer(this, index); }

    // A contour for effects (render::LayerEffect::contour): its index.
    uint32_t contour(const render::Contour& contour);

    render::RenderInput input();
    render::RenderSettings settings;
    unsigned skipped = 0;

    // The whole render in `format`, rows packed; the public result code in `result`.
    std::vector<uint8_t> render(int format, int* result = nullptr);
    // The render as working pixels (colours and alpha, floats).
    std::vector<float> working(int32_t* result = nullptr);

    uint32_t width, height;
    uint16_t mode, depth;

private:
    friend class Layer;
    struct Planes {
        std::vector<std::vector<uint8_t>> samples;  // per channel entry
    };
    std::vector<uint8_t> encode(const std::vector<uint32_t>& values) const;
    void addChannel(size_t layer, int16_t id, psd::Rect rect, const std::vector<uint32_t>& values);

    std::vector<psd::LayerRecord> records_;
    std::vector<std::vector<psd::ChannelEntry>> channels_;          // per layer
    std::vector<std::vector<std::vector<uint8_t>>> planes_;         // per layer, per channel
    std::vector<std::vector<psd::Rect>> rects_;                     // per layer, per channel
    std::vector<std::vector<std::string>> tags_;                    // per layer
    std::vector<std::vector<render::LayerEffect>> effects_;         // per layer
    std::vector<bool> interiorAsGroup_;                             // per layer
    std::vector<render::Contour> contours_;
    render::EffectSet effectSet_;
    // Flattened for the current input().
    std::vector<psd::ChannelEntry> allChannels_;
    std::vector<psd::TaggedBlock> allTags_;
    std::vector<render::MemoryLayers::Plane> allPlanes_;
    std::deque<render::MemoryLayers> rows_;
};

}  // namespace fixture
