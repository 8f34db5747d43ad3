/*
 * Writes placed-layer fixtures as raw bytes in two halves that refer to each other by unique id:
 * linkedFilesBlock stores the files, and smartObjectDataBlock or placedLayerBlock stores a layer's
 * placement of one. Both placement forms take their warp from warpObject, so a mesh or quilt is
 * described the same way in the newer and the older block. No state is kept between calls. The
 * specs are written as given, with no check that ids, mesh sizes or lengths agree, so a test can
 * build inconsistent input on purpose.
 */
#include "testing/smart_object_builder.h"

#include "testing/descriptor_builder.h"

namespace fixture {

namespace {

desc::Value numberList(const double* values, size_t count)
{
    std::vector<desc::Value> items;
    for (size_t i = 0; i < count; ++i)
        items.push_back(desc::number(values[i]));
    return desc::list(items);
}

// The bounds are held as left, top, right, bottom but written top first, hence the indexes 1, 0,
// 3, 2. A quilt writes 4 for both orders, because its real size goes into the patch counts; a
// plain mesh writes its own columns and rows.
desc::Value warpObject(const PlacedSpec& spec)
{
    using namespace desc;
    std::vector<Item> items = {
        {"warpStyle", enumerated("warpStyle", spec.warpStyle)},
        {"warpValue", number(0)},
        {"warpPerspective", number(0)},
        {"warpPerspectiveOther", number(0)},
        {"warpRotate", enumerated("Ornt", "Hrzn")},
        {"bounds", object("classFloatRect", {{"Top ", unitNumber("#Pxl", spec.bounds[1])},
                                             {"Left", unitNumber("#Pxl", spec.bounds[0])},
                                             {"Btom", unitNumber("#Pxl", spec.bounds[3])},
                                             {"Rght", unitNumber("#Pxl", spec.bounds[2])}})},
        {"uOrder", integer(spec.quilt ? 4 : spec.meshColumns)},
        {"vOrder", integer(spec.quilt ? 4 : spec.meshRows)},
    };
    if (spec.quilt) {
        // Neighbouring patches share their edge points, so n patches take 3n + 1 points along a
        // side: 7 rows give (7 - 1) / 3 = 2 patches, 4 rows give 1.
        items.push_back({"deformNumRows", integer((spec.meshRows - 1) / 3)});
        items.push_back({"deformNumCols", integer((spec.meshColumns - 1) / 3)});
    }
    if (!spec.mesh.empty()) {
        std::vector<double> xs, ys;
        // Splits the x, y pairs into the two separate lists the descriptor holds. An odd value
        // left at the end has no partner and is dropped.
        for (size_t i = 0; i + 1 < spec.mesh.size(); i += 2) {
            xs.push_back(spec.mesh[i]);
            ys.push_back(spec.mesh[i + 1]);
        }
        // The count is of points, not numbers: a 4 x 4 mesh has 32 values and a count of 16.
        const auto count = static_cast<uint32_t>(xs.size());
        items.push_back({"customEnvelopeWarp",
                         object("customEnvelopeWarp",
                                {{"meshPoints", objectArray(count, "rationalPoint",
                                                            {{"Hrzn", unitNumbers("#Pxl", xs)},
                                                             {"Vrtc", unitNumbers("#Pxl", ys)}})}})});
    }
    return object("warp", items);
}

}  // namespace

Bytes linkedFilesBlock(const std::vector<LinkedFileSpec>& files, const std::string& key)
{
    ByteWriter block;
    for (const LinkedFileSpec& f : files) {
        // The entry gets its own writer because its length has to be written in front of it and is
        // known only once the entry is complete.
        ByteWriter e;
        e.text(f.kind).u32(f.version);
        // The id's length goes into one byte, so an id must not exceed 255 characters.
        e.u8(static_cast<uint8_t>(f.uniqueId.size())).text(f.uniqueId);
        desc::writeUnicode(e, f.fileName + u'\0');
        e.text(f.fileType).text(std::string(4, '\0'));
        // The override is tested for presence, not value, so a test can store a length of 0 beside
        // real data.
        e.u64(f.dataLengthOverride ? *f.dataLengthOverride : f.data.size());
        e.u8(f.openDescriptor ? 1 : 0);
        if (f.openDescriptor)
            e.bytes(desc::versioned(desc::object("null", {{"compInfo", desc::object("null", {{"compID", desc::integer(-1)}})}})));
        if (f.kind == "liFE") {
            e.bytes(desc::versioned(desc::object("ExternalFileLink", {{"descVersion", desc::integer(2)},
                                                                     {"fullPath", desc::text(f.fullPath)}})));
            if (f.version > 3)
                e.u32(2024).u8(1).u8(2).u8(3).u8(4).u64(0);
            e.u64(f.fileSize);
            if (f.version > 2)
                e.bytes(f.data);
        } else if (f.kind == "liFA") {
            e.zeros(8);
        } else {
            e.bytes(f.data);
        }
        // The trailing fields add up by version: 5 writes the empty string, 6 adds the eight zero
        // bytes and 7 adds the lock flag as well.
        if (f.version >= 5)
            desc::writeUnicode(e, u"");
        if (f.version >= 6)
            e.u64(0);
        if (f.version >= 7)
            e.u8(f.locked ? 1 : 0);
        // The stored length leaves out the padding. An override changes just this number; the
        // bytes that follow stay as they are.
        block.u64(f.lengthOverride ? *f.lengthOverride : e.size()).bytes(e.data);
        // After a 101-byte entry the block stands at 8 + 101 = 109 bytes, so 3 zeros bring it to
        // 112. The outer remainder turns a pad of 4 into 0 when the size is already a multiple.
        block.zeros((4 - block.size() % 4) % 4);
    }
    return taggedBlock(key, block.data);
}

Bytes placedWarpDescriptor(const PlacedSpec& spec)
{
    return desc::versioned(warpObject(spec));
}

Bytes smartObjectDataBlock(const PlacedSpec& spec, const std::string& key)
{
    using namespace desc;
    // Both branches yield a temporary vector, a copy even when the spec has its own perspective;
    // binding it to a const reference keeps it alive to the end of the function.
    const std::vector<double>& perspective =
        spec.perspective.empty() ? std::vector<double>(spec.corners, spec.corners + 8) : spec.perspective;
    // The id is widened character by character, which is right for ASCII ids.
    const Value data = object(
        "null", {{"Idnt", text(std::u16string(spec.uniqueId.begin(), spec.uniqueId.end()))},
                 {"placed", text(u"0d0e0a0d-0000-4000-8000-000000000002")},
                 {"PgNm", integer(1)},
                 {"totalPages", integer(1)},
                 {"Annt", integer(16)},
                 {"Type", integer(2)},
                 {"Trnf", numberList(spec.corners, 8)},
                 {"nonAffineTransform", numberList(perspective.data(), perspective.size())},
                 {"warp", warpObject(spec)},
                 {"Sz  ", object("Pnt ", {{"Wdth", number(spec.width)}, {"Hght", number(spec.height)}})},
                 {"Rslt", unitNumber("#Rsl", spec.resolution)}});
    ByteWriter w;
    w.text("soLD").u32(4).bytes(versioned(data));
    return taggedBlock(key, w.data);
}

Bytes placedLayerBlock(const PlacedSpec& spec)
{
    ByteWriter w;
    w.text("plcL").u32(3).u8(static_cast<uint8_t>(spec.uniqueId.size())).text(spec.uniqueId);
    w.i32(1).i32(1).i32(16).i32(2);
    for (double v : spec.corners) {
        const desc::Value d = desc::number(v);
        desc::writeValue(w, d);
    }
    // This descriptor carries its own version, unlike the warp in smartObjectDataBlock, which is
    // nested in a descriptor already versioned as a whole.
    w.u32(0).bytes(placedWarpDescriptor(spec));
    return taggedBlock("PlLd", w.data);
}

}  // namespace fixture
