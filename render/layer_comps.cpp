/*
 * Turns the layer comps resource and the layers' metadata blocks into flat arrays, and answers
 * from them what a comp sets for a layer. readLayerComps fills the comp list and the names first,
 * then goes through the layer records and appends their states. Names and comp ids live in shared
 * arrays that the entries refer to by offset and count, so an entry means nothing without the
 * LayerComps it came from. Unreadable settings are passed over with FLT_SUCCESS, while a failed
 * array growth ends the read with FLT_ERR_NO_MEMORY. Lookups afterwards are linear scans.
 */
#include "render/layer_comps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/field_reader.h"
#include "psd/try_result.h"
#include "render/blend_modes.h"

namespace render {

namespace {

// Comps a document may list, at most.
constexpr size_t kMaxComps = 4096;

// The offset is the text's size before it grows, so it is where the new name starts. The length
// leaves out the terminating NUL: "Day" on empty text gives offset 0, length 3 and four bytes
// stored.
bool pushText(psd::KernelArray<char>* text, std::string_view s, uint32_t* offset, uint32_t* length)
{
    *offset = static_cast<uint32_t>(text->size());
    *length = static_cast<uint32_t>(s.size());
    char* to = text->grow(s.size() + 1);
    if (!to)
        return false;
    std::memcpy(to, s.data(), s.size());
    to[s.size()] = 0;
    return true;
}

// The percent a blending item holds, as 0..255.
bool percentOf(const psd::DescriptorValue& v, uint8_t* out)
{
    if (!v)
        return false;
    // NAN stands in for a value that is not a number, so the finite check rejects it and `out`
    // keeps its default. Accepted values are clamped before scaling: 20 gives 51, and 150 gives
    // 255.
    const double percent = v.number(NAN);
    if (!std::isfinite(percent))
        return false;
    *out = static_cast<uint8_t>(std::lround(std::clamp(percent, 0.0, 100.0) * 2.55));
    return true;
}

// One layer's states in its comps: a 'cmls' descriptor.
int32_t readStates(psd::ByteSource& source, psd::Region region, uint32_t record, LayerComps* comps)
{
    psd::FieldReader in(source, region);
    psd::Descriptor settings;
    if (psd::readVersionedDescriptor(in, &settings) != FLT_SUCCESS)
        return FLT_SUCCESS;  // unreadable: the layer stays as the file has it
    const psd::DescriptorValue list = settings.root()["layerSettings"];
    for (uint32_t i = 0; i < list.size(); ++i) {
        const psd::DescriptorValue item = list.at(i);
        LayerComps::Setting setting;
        setting.record = record;
        // Taken before the ids are pushed, so that this setting's ids form one contiguous run
        // counted by compCount.
        setting.firstComp = static_cast<uint32_t>(comps->compIds.size());
        const psd::DescriptorValue ids = item["compList"];
        for (uint32_t k = 0; k < ids.size() && k < kMaxComps; ++k) {
            if (!comps->compIds.push(static_cast<uint32_t>(ids.at(k).integer(-1))))
                return FLT_ERR_NO_MEMORY;
            ++setting.compCount;
        }
        CompLayerState& state = setting.state;
        if (const psd::DescriptorValue enabled = item["enab"]) {
            state.hasVisibility = true;
            state.visible = enabled.boolean(true);
        }
        if (const psd::DescriptorValue offset = item["Ofst"]) {
            const double dx = offset["Hrzn"].number(NAN), dy = offset["Vrtc"].number(NAN);
            // Both parts must be usable or the offset is dropped whole. The bound also keeps the
            // rounded values well inside int32_t.
            if (std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) < 1e6 && std::fabs(dy) < 1e6) {
                state.hasOffset = true;
                state.dx = static_cast<int32_t>(std::lround(dx));
                state.dy = static_cast<int32_t>(std::lround(dy));
            }
        }
        if (const psd::DescriptorValue blending = item["blendOptions"]) {
            // Each part has its own flag, so one missing or unknown item does not discard the
            // others.
            state.hasOpacity = percentOf(blending["Opct"], &state.opacity);
            state.hasFill = percentOf(blending["fillOpacity"], &state.fill);
            state.hasBlend = blendKeyFromName(blending["Md  "].enumValue(), state.blendKey);
        }
        if (!comps->settings.push(setting))
            return FLT_ERR_NO_MEMORY;
    }
    return FLT_SUCCESS;
}

// The 'cmls' item of a layer's metadata block: a count of items, each a
// signature, a key, a flag and three pad bytes, a length and its data.
int32_t readLayerStates(psd::ByteSource& source, const psd::TaggedBlock& block, uint32_t record, LayerComps* comps)
{
    psd::FieldReader in(source, block.data);
    const uint32_t count = in.u32();
    // An item takes at least 16 bytes (signature, key, flag with padding, length), so a larger
    // count cannot be true. The product is formed in 64 bits so that it cannot wrap.
    if (in.failed() || uint64_t{count} * 16 > in.remaining())
        return FLT_SUCCESS;
    for (uint32_t i = 0; i < count && !in.failed(); ++i) {
        char signature[4], key[4];
        in.key(signature);
        in.key(key);
        in.skip(4);
        const uint32_t length = in.u32();
        const psd::Region data = in.take(length);
        if (in.failed())
            return FLT_SUCCESS;
        // The first matching item ends the search; later ones are not read.
        if (std::memcmp(key, "cmls", 4) == 0)
            return readStates(source, data, record, comps);
    }
    return FLT_SUCCESS;
}

}  // namespace

int LayerComps::find(std::string_view name) const
{
    for (size_t i = 0; i < comps.size(); ++i)
        if (nameOf(comps[i]) == name)
            return static_cast<int>(i);
    return -1;
}

bool LayerComps::stateOf(uint32_t id, size_t record, CompLayerState* out) const
{
    const LayerComp* comp = nullptr;
    // The scan does not stop at a match, so when ids repeat the last comp listed supplies the
    // captured bits.
    for (const LayerComp& c : comps)
        if (c.id == id)
            comp = &c;
    if (!comp)
        return false;
    for (const Setting& setting : settings) {
        if (setting.record != record)
            continue;
        const uint32_t* first = compIds.data() + setting.firstComp;
        // An empty id run also ends here, since the search then returns its end at once.
        if (std::find(first, first + setting.compCount, id) == first + setting.compCount)
            continue;
        CompLayerState state = setting.state;
        // The layer's setting may hold more than the comp captured, so the parts whose bit is
        // clear are masked off in a copy and the stored setting stays intact.
        if ((comp->captured & kCompCapturesVisibility) == 0)
            state.hasVisibility = false;
        if ((comp->captured & kCompCapturesPosition) == 0)
            state.hasOffset = false;
        if ((comp->captured & kCompCapturesAppearance) == 0)
            state.hasOpacity = state.hasFill = state.hasBlend = false;
        *out = state;
        // The first setting listing the comp decides, even if masking left nothing: a comp with
        // captured 1 and a setting holding just an offset gives false.
        return state.hasVisibility || state.hasOffset || state.hasOpacity || state.hasFill || state.hasBlend;
    }
    return false;
}

int32_t readLayerComps(psd::ByteSource& source, const psd::Document& document, LayerComps* comps)
{
    comps->comps.clear();
    comps->text.clear();
    comps->settings.clear();
    comps->compIds.clear();
    const psd::ResourceEntry* resource = document.resource(kLayerCompsResource);
    if (!resource)
        return FLT_SUCCESS;
    psd::Descriptor list;
    if (psd::readResourceDescriptor(source, *resource, &list) != FLT_SUCCESS)
        return FLT_SUCCESS;
    const psd::DescriptorValue items = list.root()["list"];
    for (uint32_t i = 0; i < items.size() && comps->comps.size() < kMaxComps; ++i) {
        const psd::DescriptorValue item = items.at(i);
        const int64_t id = item["compID"].integer(-1);
        // A missing id reads as -1 and is skipped here, as is one too large for the 32-bit field.
        if (id < 0 || id > UINT32_MAX)
            continue;
        LayerComp comp;
        comp.id = static_cast<uint32_t>(id);
        // Keeps the three known capture bits; 9 becomes 1, visibility alone.
        comp.captured = static_cast<uint32_t>(item["capturedInfo"].integer(0)) & 7u;
        if (!pushText(&comps->text, item["Ttl "].text(), &comp.nameOffset, &comp.nameLength) ||
            !comps->comps.push(comp))
            return FLT_ERR_NO_MEMORY;
    }
    if (comps->comps.empty())
        return FLT_SUCCESS;
    // The record index stored with each setting is the position in document.layers, and stateOf
    // must be asked with the same numbering.
    for (size_t r = 0; r < document.layers.size(); ++r)
        if (const psd::TaggedBlock* block = document.findTag(document.layers[r], {'s', 'h', 'm', 'd'}))
            PSD_TRY(readLayerStates(source, *block, static_cast<uint32_t>(r), comps));
    return FLT_SUCCESS;
}

}  // namespace render
