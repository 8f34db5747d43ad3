// A Photoshop document held for writing: one read from a file to be edited
// and saved, or a new one built layer by layer.
//
// Every part of a file read for editing is kept as a piece: a stretch of the
// source, copied when the document is saved, or bytes held in memory once
// the part has changed. Parts are as fine as the edits need: the header, the
// colour-mode data, each image resource, each layer record (and within it the
// mask data, the blending ranges, the Pascal name, each tagged block), each
// channel's data, the global mask, each tagged block after it, the merged
// image. What the writer does not model (effects, text, smart objects,
// unknown keys) is never decoded, only copied; so a document saved without a
// change gives the bytes it was read from, and a change to one record
// rewrites that record and the lengths around it, nothing else.
//
// Layers are in file order: index 0 is the bottom record. A group is a
// divider record (section type 3) below its layers and the group's record
// (type 1 open, 2 closed) above them.
//
// The source a document was read from must stay open and unchanged until the
// document is saved or dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "psd/byte_sink.h"
#include "psd/byte_source.h"
#include "psd/channel_encoder.h"
#include "psd/document.h"

namespace psd {

// Bytes of the output: a stretch of the source, or bytes held.
struct Piece {
    Region source;
    std::vector<uint8_t> held;
    bool isHeld = false;

    static Piece of(Region region) { return Piece{region, {}, false}; }
    static Piece holding(std::vector<uint8_t> bytes) { return Piece{{}, std::move(bytes), true}; }
    uint64_t size() const { return isHeld ? held.size() : source.length; }
};

// A tagged block of a layer record or of the document, written whole: its
// head, data and pad.
struct EditableTag {
    char key[4] = {};
    Piece whole;
};

struct EditableChannel {
    int16_t id = 0;
    Piece stored;                               // the compression word and data, as stored
    std::shared_ptr<const SampleRows> pixels;  // when set: encoded on save in place of `stored`
};

struct EditableLayer {
    // The fields the writer models: rectangle, blend key, opacity, clipping,
    // flags, mask, section type and the group's blend key, fill opacity,
    // layer id, kind. The other fields of LayerRecord are as read.
    LayerRecord fields;
    std::string name;                // UTF-8
    uint16_t colourLabel = 0;        // lclr; 0 none
    std::vector<EditableChannel> channels;
    std::vector<EditableTag> tags;

    // The record as stored, and its parts that the writer rebuilds only when
    // they change (their length fields included).
    Piece record;
    Piece maskData;
    Piece blendingRanges;
    Piece pascalName;
    Piece tail;                      // bytes after the last tagged block
    uint8_t filler = 0;              // the byte after the flags
    std::vector<uint8_t> pascalBytes;  // the Pascal name's bytes

    // What changed since the record was read; a new layer has all set.
    bool recordChanged = false;      // bounds, channels, blend block: the record is rebuilt
    bool maskChanged = false;
    bool nameChanged = false;
};

// What a new document is.
struct NewDocument {
    uint32_t width = 0, height = 0;
    // kModeRgb, kModeGrayscale or kModeCmyk, with layers; or kModeBitmap
    // (depth 1) and kModeIndexed (depth 8, with a palette), which hold a
    // merged image only.
    uint16_t mode = 3;
    uint16_t depth = 8;              // 8, 16 or 32 (1 for bitmap)
    double resolution = 72;          // pixels per inch
    std::vector<uint8_t> iccProfile; // empty: none
    std::vector<uint8_t> palette;    // indexed: 768 bytes, every red, then every green, then every blue
};

// How a document is saved.
struct SaveOptions {
    // The compression of new channels and of a merged image written anew:
    // -1 chooses what Photoshop writes (PackBits at 8 bits, ZIP with
    // prediction at 16 and 32).
    int32_t compression = -1;
    // Rebuild every record from its fields, as if each had changed (a test
    // of the record writing against what files store).
    bool rebuildEveryRecord = false;
};

// The most levels of groups the writer nests anew. psd-tools 1.9 walks the
// group tree recursively and, called from a shallow Python stack, reads 987
// levels and then stops at the interpreter's recursion limit (measured with
// nested groups of empty layers); 900 leaves its caller room for a stack of
// its own. A document opened with deeper nesting is saved as deep as it
// came: only nesting that grows beyond both is refused.
inline constexpr uint32_t kMaxNewGroupDepth = 900;
// The most records it writes: the count is a signed 16-bit field.
inline constexpr size_t kMaxWrittenLayers = 32767;

class EditableDocument {
public:
    EditableDocument() = default;
    EditableDocument(EditableDocument&&) = default;
    EditableDocument& operator=(EditableDocument&&) = default;

    // Reads the structure of `source` for editing. FLT_SUCCESS, or the
    // parse's error (parseDocument).
    static int32_t open(ByteSource& source, EditableDocument* document);
    // A new document without layers. FLT_SUCCESS; FLT_ERR_UNSUPPORTED for a
    // mode or depth it does not write; FLT_ERR_FORMAT for a side of 0 or
    // beyond 300,000.
    static int32_t create(const NewDocument& settings, EditableDocument* document);

    const Header& header() const { return header_; }
    std::vector<EditableLayer>& layers() { return layers_; }
    const std::vector<EditableLayer>& layers() const { return layers_; }
    // Colour channels of a layer in this mode (1, 3 or 4).
    int colourChannels() const;
    // Whether the mode holds layers (RGB, grayscale, CMYK): bitmap and
    // indexed documents hold a merged image only.
    bool holdsLayers() const;
    bool mergedHasTransparency() const { return mergedTransparency_; }
    // Whether the caller gave the merged image (setMergedImage).
    bool mergedGiven() const { return !newMerged_.empty(); }

    // ---- Edits of one layer (the index is in range) ---------------------
    // FLT_SUCCESS, or FLT_ERR_UNSUPPORTED for a value the format cannot
    // store (a name that is not storable UTF-8, a blend key not in the
    // format's list).
    int32_t rename(size_t index, std::string_view utf8);
    void setVisible(size_t index, bool visible);
    void setOpacity(size_t index, uint8_t opacity);
    void setFillOpacity(size_t index, uint8_t opacity);
    int32_t setBlendKey(size_t index, const char (&key)[4]);
    void setClipping(size_t index, bool clipped);
    void moveBy(size_t index, int32_t dx, int32_t dy);
    void setLayerId(size_t index, uint32_t id);
    void setColourLabel(size_t index, uint16_t label);
    // New pixels: the rectangle and one SampleRows for each channel (the
    // colour channels, then -1 transparency when `channels` has one more).
    // A user mask the layer has stays. FLT_ERR_UNSUPPORTED when the rows do
    // not match the rectangle or the document's depth.
    int32_t replacePixels(size_t index, Rect rect, std::vector<std::shared_ptr<const SampleRows>> channels);
    // A user mask: its rectangle, default colour and rows (8-bit at 8-bit
    // documents, the document's depth otherwise).
    int32_t setMask(size_t index, Rect rect, uint8_t defaultColour, std::shared_ptr<const SampleRows> rows);
    // The data of one tagged block of a layer, replaced (or added at the end
    // when the layer has none with that key). For blocks the writer does not
    // model, such as a smart object's embedded file.
    int32_t setLayerTag(size_t index, const char (&key)[4], std::vector<uint8_t> data);

    // ---- Edits of the layer list ----------------------------------------
    // A new pixel layer, inserted at `index` (its record then has that
    // index), named, at `rect`, with its channels as for replacePixels.
    int32_t insertLayer(size_t index, std::string_view name, Rect rect,
                        std::vector<std::shared_ptr<const SampleRows>> channels);
    // A new empty group at `index`: its divider there, its record above it;
    // returns through `groupIndex` the index of the group's record.
    int32_t insertGroup(size_t index, std::string_view name, bool open, const char (&blendKey)[4],
                        size_t* groupIndex);
    // Removes the record at `index`; a group's record takes its divider and
    // everything between them with it.
    void remove(size_t index);
    // Moves the record (a group with its contents) so that it stands at
    // `to` in the list without it.
    void move(size_t from, size_t to);
    // The index just above the bottom of the group whose record is at
    // `group` (where a layer moved into the group goes to be its lowest)
    // and the index of its record (where one goes to be its topmost).
    size_t groupStart(size_t group) const;
    // The records that a group's record at `index` holds, its divider
    // included: [first, index).
    size_t firstOfGroup(size_t index) const;

    // ---- Document parts -------------------------------------------------
    // The data of an image resource, replaced, or added when missing.
    void setResource(uint16_t id, std::vector<uint8_t> data);
    // The merged image, written anew on save: one SampleRows for each of
    // the header's channels (colour, then the transparency when
    // `transparency`), and the version information says it holds real
    // data. Without one, a document read from a file keeps the merged image
    // it stored (whoever changes its layers renders them and sets the
    // result here), and a new document gets a white placeholder that the
    // version information calls one.
    int32_t setMergedImage(std::vector<std::shared_ptr<const SampleRows>> channels, bool transparency);
    // Whether anything but the merged image and resources changed since the
    // document was read (a new document: always).
    bool layersChanged() const;
    // Group nesting as it stands: the deepest level (0 for no group), and
    // whether dividers and group records pair up.
    uint32_t groupDepth(bool* balanced) const;

    // ---- Saving ----------------------------------------------------------
    // The version a save writes as the document stands: a new document's
    // is 2 when a side is beyond 30,000 pixels or the file might pass
    // 2 GiB, an opened one's its own.
    uint16_t savedVersion() const { return chooseVersion(); }
    // Writes the document. The layers are checked first (balanced, nested
    // no deeper than kMaxNewGroupDepth or than they were when the document
    // was opened, at most kMaxWrittenLayers records): FLT_ERR_UNSUPPORTED. FLT_SUCCESS, FLT_ERR_WRITE for a version 1 file
    // that would pass 2 GiB, the sink's and the source's errors.
    int32_t save(ByteSink& sink, const SaveOptions& options = {});
    // Writes everything but the merged image, for a caller that renders the
    // saved layers and then appends the merged image with appendMerged.
    int32_t saveWithoutMerged(ByteSink& sink, const SaveOptions& options = {});
    int32_t appendMerged(ByteSink& sink, std::span<const SampleRows* const> channels,
                         const SaveOptions& options = {}) const;
    // For a caller that renders: before saveWithoutMerged, says the merged
    // image to come holds real data; after it, appends the render (its
    // colour channels, then its transparency when `transparency`) and
    // marks the header and the layer count for it.
    void expectRenderedMerged();
    int32_t appendRenderedMerged(ByteSink& sink, std::span<const SampleRows* const> channels, bool transparency,
                                 const SaveOptions& options = {});

private:
    uint16_t compressionFor(const SaveOptions& options) const;
    int32_t writeLayerSection(ByteSink& sink, const SaveOptions& options) const;
    int32_t writeLayerInfoBody(ByteSink& sink, const SaveOptions& options) const;
    int32_t checkLayers() const;
    uint16_t chooseVersion() const;
    int32_t writeRecord(ByteSink& sink, const EditableLayer& layer, const SaveOptions& options,
                        std::vector<uint64_t>* lengthFields) const;
    int32_t writePiece(ByteSink& sink, const Piece& piece) const;
    void markChanged(size_t index) { layers_[index].recordChanged = true; layersTouched_ = true; }
    void replaceTag(EditableLayer& layer, const char (&key)[4], std::vector<uint8_t> data);

    ByteSource* source_ = nullptr;
    Header header_;
    Piece headerPiece_;              // the 26 bytes as stored
    bool headerChanged_ = true;
    Piece colourModeData_;           // with its length field
    struct Resource {
        uint16_t id = 0;
        Piece whole;                 // the block as stored, or as written anew
    };
    std::vector<Resource> resources_;
    Region layerSection_;            // as stored, after its length field
    bool layersFromTaggedBlock_ = false;
    char layerBlockKey_[4] = {'L', 'r', '1', '6'};
    char layerBlockSignature_[4] = {'8', 'B', 'I', 'M'};
    int16_t storedCount_ = 0;
    bool mergedTransparency_ = false;
    std::vector<EditableLayer> layers_;
    Piece layerInfo_;                // the whole layer information with its length field, as stored
    Piece layerInfoTail_;            // the bytes after the channel data
    Piece plainInfo_;                // the (empty) plain layer information when layers are in a block
    Piece globalMask_;               // with its length field; empty when absent
    std::vector<EditableTag> documentTags_;
    size_t layerBlockTag_ = SIZE_MAX;  // the document tag holding the layers
    Piece sectionTail_;              // the bytes after the last document tag
    Piece merged_;                   // the compression word and data, as stored
    std::vector<std::shared_ptr<const SampleRows>> newMerged_;
    bool layersTouched_ = false;
    bool mergedRendered_ = false;    // a caller renders the merged image (expectRenderedMerged)
    uint64_t storedInfoBody_ = 0;    // the stored layer information's count, records and channel data
    bool isNew_ = false;
    uint16_t version_ = 1;           // of the file being saved
    uint32_t openedDepth_ = 0;       // the group nesting of the file as opened
    mutable uint64_t countAt_ = UINT64_MAX;  // where the saved layer count stands
};

}  // namespace psd
