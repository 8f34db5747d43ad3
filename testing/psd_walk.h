// A small walk over a PSD or PSB file's structure, for the tests and
// benchmarks of the channel codecs: the header, where every layer channel's
// stored data are (channel ids and stored lengths from the records, data in
// record order, the layers of an Lr16 / Lr32 block when the plain layer
// information is empty) and where the merged image is. It checks only what
// it needs to stay inside the bytes; the document parser is the reader of
// record.
#pragma once

#include <cstdint>
#include <vector>

#include "psd/document.h"
#include "testing/psd_builder.h"

namespace fixture {

struct WalkedLayer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<psd::ChannelEntry> channels;  // in record order
};

struct WalkedFile {
    psd::Header header;
    std::vector<WalkedLayer> layers;  // file order
    psd::MergedImage merged;
};

// False when the structure leaves the bytes.
bool walkFile(const Bytes& bytes, WalkedFile* file);

}  // namespace fixture
