// Composes PSD bytes in memory for tests: every section and field can be set,
// and every length overridden, so that a test shows in a few lines the file
// it needs, malformed ones included.
//
//   fixture::Psd psd = fixture::Psd::rgb(4, 2);        // 8-bit RGB, 4 x 2
//   psd.planes = {red, green, blue};                    // one plane per channel
//   psd.compression = 1;                                // PackBits
//   psd.layers.push_back(fixture::Layer::at(0, 0, 2, 2).rgbChannels(...));
//   fixture::TempFile file(psd.build());
//
// The builder has its own PackBits encoder (plain literals and runs), so the
// files it makes do not depend on the codec under test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// Appends big-endian fields.
class ByteWriter {
public:
    ByteWriter& u8(uint8_t v);
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    // A length field: 4 bytes, or 8 when `wide` (version 2's long lengths).
    ByteWriter& length(uint64_t v, bool wide) { return wide ? u64(v) : u32(static_cast<uint32_t>(v)); }
    ByteWriter& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    ByteWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    ByteWriter& text(const std::string& s);  // the characters, no terminator
    ByteWriter& bytes(const Bytes& b);
    ByteWriter& zeros(size_t n);
    void patchU32(size_t at, uint32_t v);
    size_t size() const { return data.size(); }
    Bytes data;
};

// PackBits of one row, by the builder's own encoder.
Bytes packBits(const Bytes& row);
// The packed form of `rows` rows of `rowBytes` bytes each: the byte-count
// table (2 bytes a row) and, separately, the packed rows.
struct PackedRows {
    Bytes counts;
    Bytes data;
};
// countBytes is the width of each byte count: 2, or 4 in version 2 files.
PackedRows packRows(const Bytes& plane, size_t rowBytes, size_t rows, size_t countBytes = 2);

// ZIP image data, by the builder's own code (its prediction encoder and
// zlib's compress), so that fixtures do not depend on the decoder under test.
//
// A zlib stream of `bytes`.
Bytes zlibCompress(const Bytes& bytes, int level = 6);
// Rows of `width` samples of `depth` bits (8, 16, 32) replaced by their
// differences, as ZIP-with-prediction data stores them: 8- and 16-bit
// samples minus the one before (big-endian, modulo 2^depth); 32-bit rows
// regrouped into four byte planes first, then differenced as bytes.
Bytes predictRows(const Bytes& plane, size_t width, size_t rows, uint16_t depth);
// The bytes after the compression word of one channel's plane (layer
// channels; rows of (width x depth + 7) / 8 bytes) for compression 0 raw,
// 1 PackBits (byte counts of 2 bytes in version 1, 4 in version 2),
// 2 ZIP, 3 ZIP with prediction.
Bytes encodePlane(const Bytes& plane, size_t width, size_t rows, uint16_t depth, uint16_t compression,
                  uint16_t version = 1);
// The merged image's data after its compression word: PackBits tables of
// every plane first, then the rows; ZIP one stream of every plane back to back.
Bytes encodePlanes(const std::vector<Bytes>& planes, size_t width, size_t rows, uint16_t depth,
                   uint16_t compression, uint16_t version = 1);
// Samples as a file stores them: big-endian 16-bit values and IEEE floats.
Bytes wordPlane(const std::vector<uint16_t>& samples);
Bytes floatPlane(const std::vector<float>& samples);

struct Resource {
    std::string signature = "8BIM";
    uint16_t id = 0;
    std::string name;  // any length 0..255; padded so length byte + name is even
    Bytes data;        // padded to even
    std::optional<uint32_t> sizeOverride;  // the stored data size, in place of data.size()
};

// The 16 bytes of a resolution resource: integer parts and units.
Bytes resolutionData(uint16_t horizontal, uint16_t horizontalUnit, uint16_t vertical, uint16_t verticalUnit);
Resource resolutionResource(uint16_t horizontal, uint16_t vertical, uint16_t unit = 1);

struct Channel {
    int16_t id = 0;
    // Samples of the channel's rectangle, row by row (width * height bytes).
    Bytes samples;
    // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction (builder-encoded, at the
    // file's depth); others written raw with that word
    uint16_t compression = 0;
    // Size of the channel's rectangle; -1 takes the layer's.
    int32_t width = -1;
    int32_t height = -1;
    std::optional<uint32_t> lengthOverride;  // stored length in the channel information
    std::optional<Bytes> encodedOverride;    // the channel's data bytes after the compression word, as given
};

struct Layer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<Channel> channels;
    std::string blendSignature = "8BIM";
    std::string blendKey = "norm";
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 0;
    uint8_t filler = 0;
    // Layer-mask data: none when both are empty; `maskRect` writes 20 bytes
    // (rectangle, default colour, flags, 2 pad bytes); `maskData` is written as given.
    std::optional<std::vector<int32_t>> maskRect;  // top, left, bottom, right
    Bytes maskData;
    std::optional<uint32_t> maskLengthOverride;
    Bytes blendingRanges;  // written with its 4-byte length
    std::string name;
    bool padName = true;   // pad length byte + name to a multiple of 4
    Bytes additional;      // tagged blocks after the name
    std::optional<uint32_t> extraLengthOverride;

    // Taken in 64 bits and wrapped like the stored fields, so that inside-out
    // rectangles of any size can be described.
    int32_t width() const { return static_cast<int32_t>(int64_t{right} - left); }
    int32_t height() const { return static_cast<int32_t>(int64_t{bottom} - top); }

    static Layer at(int32_t top, int32_t left, int32_t bottom, int32_t right);
    // Adds a channel of the layer's rectangle.
    Layer& channel(int16_t id, Bytes samples, uint16_t compression = 0);
    // A constant channel of the layer's rectangle.
    Layer& flatChannel(int16_t id, uint8_t value, uint16_t compression = 0);
    Layer& named(std::string n);
};

struct Psd {
    std::string signature = "8BPS";
    uint16_t version = 1;
    int16_t channels = 3;
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 8;
    uint16_t mode = 3;

    Bytes colourModeData;
    std::optional<uint32_t> colourModeLengthOverride;

    std::vector<Resource> resources;
    std::optional<uint32_t> resourcesLengthOverride;
    std::optional<Bytes> rawResources;  // the section's bytes after its length, in place of `resources`

    // Layer-and-mask section: written empty (length 0) when there are no
    // layers, no override and no raw section.
    std::vector<Layer> layers;
    std::optional<int16_t> layerCountOverride;
    std::optional<uint32_t> sectionLengthOverride;
    std::optional<uint32_t> layerInfoLengthOverride;
    bool padLayerInfo = true;  // pad the layer information to an even length
    Bytes globalMask;          // written after the layer information, with its length, when not empty
    // "Lr16" or "Lr32": the layer information goes into that tagged block
    // after the global mask, and the plain one is written empty (length 0),
    // as 16- and 32-bit files store their layers.
    std::optional<std::string> layersInBlock;
    Bytes documentBlocks;      // tagged blocks written after the global mask (and any layersInBlock), as given
    std::optional<Bytes> rawLayerSection;  // the section's bytes after its length

    // Image data: one plane per stored channel, rows of planeRowBytes();
    // compression 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction.
    uint16_t compression = 0;
    std::vector<Bytes> planes;
    std::optional<Bytes> rawImageData;  // the bytes after the compression word, as given
    bool omitImageData = false;         // end the file after the layer section

    size_t planeRowBytes() const { return (size_t{depth} * width + 7) / 8; }

    static Psd rgb(uint32_t width, uint32_t height, uint16_t depth = 8);
    static Psd gray(uint32_t width, uint32_t height, uint16_t depth = 8);
    static Psd bitmap(uint32_t width, uint32_t height);
    static Psd withMode(uint16_t mode, int16_t channels, uint32_t width, uint32_t height, uint16_t depth = 8);

    // Fills every plane with a constant value (planes for each channel).
    Psd& flatPlanes(uint8_t value);

    Bytes build() const;
    // Offsets of the sections in the built file.
    struct Offsets {
        size_t colourModeData;  // its length field
        size_t resources;
        size_t layerSection;
        size_t imageData;  // the compression word
    };
    Offsets offsets() const;
};

// ---- Version 2, tagged blocks, masks, resources ---------------------------
// Psd::version = 2 writes a PSB file: 8-byte lengths for the layer-and-mask
// section, the layer information (also inside Lr16 / Lr32), each channel's
// data and the tagged blocks that have them (taggedBlock below), 4-byte
// PackBits byte counts, sides up to 300,000.

// Whether a tagged block with that key has an 8-byte length in version 2.
bool hasWideTaggedLength(const std::string& key);
// A tagged block: signature "8BIM", key, length (8 bytes for the long keys
// in version 2), data, padded with zeros to a multiple of `padding` (the pad
// not counted in the length).
Bytes taggedBlock(const std::string& key, const Bytes& data, uint16_t version = 1, size_t padding = 1);
// luni: the character count and the UTF-16BE code units (the length padded to 4).
Bytes unicodeNameBlock(const std::u16string& name);
// lsct (or "lsdk" as `key`): the section type, and the signature and blend
// key when `blendKey` is given.
Bytes sectionDividerBlock(int32_t type, const std::string& blendKey = "", const std::string& key = "lsct");
Bytes fillOpacityBlock(uint8_t opacity);                    // iOpa
Bytes layerIdBlock(uint32_t id);                            // lyid
Bytes blendClippedBlock(uint8_t value);                     // clbl
Bytes nameSourceBlock(const std::string& source);           // lnsr

// A solid-colour fill's setting (SoCo): a descriptor whose 'Clr ' object is
// of class `space` ("RGBC", "Grsc", "CMYC", "HSBC", ...) with those numbers
// (keys of four characters), after a text item a reader steps over.
Bytes solidColourBlock(const std::string& space, const std::vector<std::pair<std::string, double>>& values);
// A gradient fill's setting (GdFl): shape key ("Lnr ", "Rdl ", "Angl",
// "Rflc", "Dmnd"), angle in degrees, scale and offset in percent, reverse,
// align with layer, smoothness (0..4096), colour stops of class `space`
// and transparency stops (locations 0..4096, midpoints and opacity in
// percent); `kind` "ClNs" writes a noise gradient's kind.
struct GradientColourStop {
    std::vector<std::pair<std::string, double>> colour;
    int32_t location = 0;
    int32_t midpoint = 50;
};
struct GradientOpacityStop {
    double opacity = 100;
    int32_t location = 0;
    int32_t midpoint = 50;
};
struct GradientSpec {
    std::string shape = "Lnr ";
    double angle = 0;
    double scale = 100;
    bool reverse = false;
    bool align = true;
    double offsetX = 0, offsetY = 0;
    double smoothness = 0;
    std::string kind = "CstS";
    std::string space = "RGBC";
    std::vector<GradientColourStop> colours;
    std::vector<GradientOpacityStop> opacities = {{100, 0, 50}, {100, 4096, 50}};
};
Bytes gradientFillBlock(const GradientSpec& spec);
// A vector mask (vmsk): closed subpaths of cubic Bezier knots given in
// pixels of a width x height canvas (each knot: the control point before
// it, its anchor, the control point after it), each combined by its
// operation (0 exclude, 1 union, 2 subtract, 3 intersect); flags bit 0
// inverts, bit 2 disables.
struct PathKnot {
    double beforeX, beforeY, x, y, afterX, afterY;
    static PathKnot corner(double x, double y) { return {x, y, x, y, x, y}; }
};
struct VectorSubpath {
    std::vector<PathKnot> knots;
    int16_t operation = 1;
};
Bytes vectorMaskBlock(const std::vector<VectorSubpath>& subpaths, uint32_t width, uint32_t height,
                      uint32_t flags = 0);

// A shape's stroke (vstk): enabled, its width in pixels, alignment
// ("strokeStyleAlignInside", "strokeStyleAlignCenter",
// "strokeStyleAlignOutside"), a solid RGB colour (0..255), opacity in
// percent, and whether the shape's fill is drawn.
Bytes vectorStrokeBlock(bool enabled, double width, const std::string& alignment, std::array<double, 3> rgb,
                        double opacity = 100, bool fillEnabled = true);

// Layer mask data (for Layer::maskData): the rectangle, default colour and
// flags; with `realRect`, the real user mask's flags, default colour and
// rectangle (36 bytes and more); with `parameters`, flags bit 4 and the
// parameter bits and values after that. Padded to a multiple of 4 (20 bytes
// for a plain mask).
struct MaskSpec {
    std::vector<int32_t> rect = {0, 0, 0, 0};  // top, left, bottom, right
    uint8_t defaultColour = 0;
    uint8_t flags = 0;
    std::optional<std::vector<int32_t>> realRect;
    uint8_t realFlags = 0;
    uint8_t realDefaultColour = 0;
    // Densities and feathers; each stored when given.
    std::optional<uint8_t> userDensity;
    std::optional<double> userFeather;
    std::optional<uint8_t> vectorDensity;
    std::optional<double> vectorFeather;
};
Bytes maskData(const MaskSpec& spec);
// Blending ranges (for Layer::blendingRanges): per channel, gray first, the
// source range then the destination range, 4 bytes each.
Bytes blendingRanges(const std::vector<std::vector<uint8_t>>& channels);

// Resources the public library reports: the ICC profile (1039), the
// thumbnail (1036, or 1033 with blue-green-red order) around JPEG bytes,
// and the version info (1057) with its "has real merged data" byte.
Resource iccProfileResource(const Bytes& profile);
Resource thumbnailResource(uint32_t width, uint32_t height, const Bytes& jpeg, uint16_t id = 1036);
Resource versionInfoResource(bool hasRealMergedData);

// A file in the temporary directory holding the given bytes; removed when
// the object ends.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, const std::string& suffix = ".psd");
    TempFile();  // an empty path in the temporary directory that does not exist yet
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    void write(const Bytes& bytes) const;
    Bytes read() const;

private:
    std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
bool fileExists(const std::string& path);

}  // namespace fixture
