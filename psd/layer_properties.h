// What a layer's tagged blocks say about it: the fields read from the
// blocks the reader knows (luni, lsct, lsdk, iOpa, lyid, clbl, infx, knko,
// tsly, lnsr), and the layer's kind from the keys present.
#pragma once

#include <cstdint>
#include <span>

#include "psd/document.h"
#include "psd/field_reader.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

// The keys of a record's blocks that decide its kind, gathered block by
// block.
struct KindEvidence {
    uint32_t seen = 0;
};

// Reads the fields `block` carries into `record`, the reader standing at
// the block's data and limited to it. A Unicode name is appended to `text`
// as UTF-8. Notes the block's key in `evidence`. Result::Ok, Result::Read
// for a block too short for what it announces, Result::NoMemory.
Result readLayerProperty(FieldReader& in, const TaggedBlock& block, LayerRecord* record, Array<char>* text,
                          KindEvidence* evidence);

// The kind, from the section type and the keys seen.
LayerKind classifyLayer(const LayerRecord& record, const KindEvidence& evidence);

// Appends UTF-8 for UTF-16 code units; an unpaired surrogate becomes U+FFFD.
// False when `text` cannot grow.
[[nodiscard]] bool appendUtf8(std::span<const uint16_t> units, Array<char>* text);

}  // namespace psd
