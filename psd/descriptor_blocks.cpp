#include "psd/descriptor_blocks.h"

#include <cstring>

#include "psd/field_reader.h"

namespace psd {

namespace {

struct BlockForm {
    char key[4];
    uint8_t prefix;  // bytes before the version word
};

constexpr BlockForm kBlockForms[] = {
    // Fill and adjustment settings, vector strokes and artboards: the
    // descriptor alone.
    {{'S', 'o', 'C', 'o'}, 0}, {{'G', 'd', 'F', 'l'}, 0}, {{'P', 't', 'F', 'l'}, 0},
    {{'v', 'i', 'b', 'A'}, 0}, {{'b', 'l', 'w', 'h'}, 0}, {{'C', 'g', 'E', 'd'}, 0},
    {{'v', 's', 't', 'k'}, 0}, {{'a', 'r', 't', 'b'}, 0}, {{'a', 'r', 't', 'd'}, 0},
    {{'a', 'b', 'd', 'd'}, 0}, {{'c', 'i', 'n', 'f'}, 0}, {{'e', 'x', 't', 'd'}, 0},
    {{'O', 'C', 'I', 'O'}, 0}, {{'G', 'e', 'n', 'I'}, 0},
    // Colour lookup: a 2-byte version first.
    {{'c', 'l', 'r', 'L'}, 2},
    // Effects (an object-effects version), vector origination data (a
    // version), the vector stroke's content (the content's key), content
    // credentials (a version).
    {{'l', 'f', 'x', '2'}, 4}, {{'l', 'f', 'x', 's'}, 4}, {{'l', 'm', 'f', 'x'}, 4},
    {{'v', 'o', 'g', 'k'}, 4}, {{'v', 's', 'c', 'g'}, 4}, {{'C', 'A', 'I', ' '}, 4},
    // Smart-object layer data: 'soLD' and a version.
    {{'S', 'o', 'L', 'd'}, 8}, {{'S', 'o', 'L', 'E'}, 8},
};

struct ResourceForm {
    uint16_t id;
    uint8_t prefix;
};

// Layer comps, timeline, sheet disclosure, onion skins, print information
// and style, path selection state, origin path info.
constexpr ResourceForm kResourceForms[] = {
    {1065, 0}, {1075, 0}, {1076, 0}, {1078, 0}, {1082, 0}, {1083, 0}, {1088, 0}, {3000, 0},
};

int32_t readAfterPrefix(ByteSource& source, Region data, int prefix, Descriptor* out)
{
    out->clear();
    if (prefix < 0)
        return FLT_ERR_UNSUPPORTED;
    FieldReader in(source, data);
    in.skip(static_cast<uint64_t>(prefix));
    if (in.failed())
        return in.result();
    return readVersionedDescriptor(in, out);
}

}  // namespace

int descriptorPrefixOfBlock(const char (&key)[4])
{
    for (const BlockForm& form : kBlockForms)
        if (std::memcmp(form.key, key, 4) == 0)
            return form.prefix;
    return -1;
}

int descriptorPrefixOfResource(uint16_t id)
{
    for (const ResourceForm& form : kResourceForms)
        if (form.id == id)
            return form.prefix;
    return -1;
}

int32_t readBlockDescriptor(ByteSource& source, const TaggedBlock& block, Descriptor* out)
{
    return readAfterPrefix(source, block.data, descriptorPrefixOfBlock(block.key), out);
}

int32_t readResourceDescriptor(ByteSource& source, const ResourceEntry& resource, Descriptor* out)
{
    return readAfterPrefix(source, resource.data, descriptorPrefixOfResource(resource.id), out);
}

}  // namespace psd
