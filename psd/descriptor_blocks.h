// The tagged blocks and image resources whose data is one descriptor after
// a fixed prefix (fill and adjustment settings, effects, smart-object
// data, artboards, print settings, ...), in one table, and reading them.
// Blocks that hold descriptors among other fields (TySh, PlLd, lnk2, shmd,
// the slices resource) are read by their own readers.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/descriptor.h"
#include "psd/document.h"

namespace psd {

// The bytes before the descriptor's version word in a tagged block with that
// key, or -1 when the block is not one descriptor after a fixed prefix.
int descriptorPrefixOfBlock(const char (&key)[4]);
// The same for an image resource.
int descriptorPrefixOfResource(uint16_t id);

// The descriptor of a block or resource of the table. FLT_ERR_UNSUPPORTED for
// one the table does not hold; the codes of readVersionedDescriptor (the
// descriptor must lie inside the block's data).
int32_t readBlockDescriptor(ByteSource& source, const TaggedBlock& block, Descriptor* out);
int32_t readResourceDescriptor(ByteSource& source, const ResourceEntry& resource, Descriptor* out);

}  // namespace psd
