// parseDocument over any bytes: a result code, a structure that stays
// inside the input when it succeeds, and nothing left live afterwards.
#include "fuzz/harness.h"
#include "psd/byte_source.h"
#include "psd/document.h"

using namespace robust;

namespace {

// Testing the offset first keeps size - offset from wrapping, and no sum of offset and length is
// formed that could overflow. With size 100, offset 90 and length 10 pass, length 11 fails, and an
// empty region at 100 passes.
bool inside(const psd::Region& region, uint64_t size)
{
    return region.offset <= size && region.length <= size - region.offset;
}

// Called only after a successful parse. The four sections are checked against the input first,
// since the later checks use their ends as bounds.
void checkStructure(const psd::Document& d, uint64_t size)
{
    if (!inside(d.colourModeData, size) || !inside(d.resources, size) || !inside(d.layerSection, size) ||
        !inside(d.layerInfo, size))
        finding("a section outside the input");
    for (const psd::ResourceEntry& r : d.resourceIndex)
        if (!inside(r.data, d.resources.end()) || r.data.offset < d.resources.offset)
            finding("a resource outside its section", int64_t(r.data.offset), int64_t(r.data.length));
    for (const psd::ChannelEntry& c : d.channels)
        if (c.data.offset < d.layerInfo.offset || !inside(c.data, d.layerInfo.end()))
            finding("channel data outside the layer information", int64_t(c.data.offset), int64_t(c.data.length));
    // Tagged blocks are bounded by the end of the whole layer section, not by that of the layer
    // information as channels are.
    for (const psd::TaggedBlock& t : d.tags)
        if (!inside(t.data, d.layerSection.end()))
            finding("a tagged block outside the layer section");
    for (size_t i = 0; i < d.layers.size(); ++i) {
        const psd::LayerRecord& r = d.layers[i];
        // Records refer to shared arrays by first index and count. An end equal to the array's
        // size is allowed, so a record with no channels or tags passes.
        if (size_t{r.firstChannel} + r.channelCount > d.channels.size() ||
            size_t{r.firstTag} + r.tagCount > d.tags.size() || size_t{r.nameOffset} + r.nameLength > d.text.size() ||
            (r.hasUnicodeName && size_t{r.unicodeNameOffset} + r.unicodeNameLength > d.text.size()))
            finding("a record points past the arrays", int64_t(i));
        // A parent must come later in the array: layer 2 may have parent 5, but not 2 or 1.
        // Following parents therefore always moves forward and ends. A negative parent skips the
        // test.
        if (r.parent >= 0 && (size_t(r.parent) <= i || size_t(r.parent) >= d.layers.size() ||
                              d.layers[size_t(r.parent)].kind != psd::LayerKind::GroupStart))
            finding("a parent that is no later group start", int64_t(i), r.parent);
    }
    // The merged data must also reach exactly to the input's last byte.
    if (d.merged.present && (!inside(d.merged.data, size) || d.merged.data.end() != size))
        finding("merged image data outside the input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        psd::MemorySource source(data, size);
        psd::Document document;
        const psd::Result result = psd::parseDocument(source, psd::ParseOptions{}, &document);
        if (!knownResult(result))
            finding("parseDocument result is no code", static_cast<int64_t>(result));
        if (result == psd::Result::Ok)
            checkStructure(document, size);
        else if (!document.layers.empty() || !document.channels.empty() || !document.resourceIndex.empty())
            finding("a failed parse left a structure", static_cast<int64_t>(result));
    }
    leaks.check();
    return 0;
}
