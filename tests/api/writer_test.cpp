// The public writer: a new document read back through the reading API with
// its merged image the render of its layers (and its transparency kept), a
// merged image given, bitmap and indexed documents, outputs that cannot seek
// (pipes, write-only files, the caller's callback) given the same bytes, an
// edited CMYK file rendered again, and a file changed by someone else after
// it was opened refused.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"

namespace {

// Reads the whole file unchanged; one that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The options most tests start from. Zeroing first leaves the palette null, which the indexed test
// relies on, and size tells the library how large the caller's struct is.
psdfilter_new_options rgbOptions(uint32_t width, uint32_t height)
{
    psdfilter_new_options options{};
    options.size = sizeof options;
    options.width = width;
    options.height = height;
    options.mode = PSDFILTER_MODE_RGB;
    options.depth = 8;
    options.compression = -1;
    return options;
}

TEST(ApiWriter, ANewDocumentsMergedImageIsTheRenderOfItsLayers)
{
    // The canvas is larger than the layers together, so some of it stays transparent.
    const psdfilter_new_options options = rgbOptions(16, 8);
    psdfilter_writer* writer = nullptr;
    ASSERT_EQ(psdfilter_writer_new(&options, &writer), PSDFILTER_OK);
    // A half-transparent red layer over part of the canvas, and a blue one
    // multiplied over it inside a group.
    std::vector<uint8_t> red(10 * 6 * 4), blue(6 * 6 * 4);
    // Samples are R, G, B, A with the colour not multiplied by the alpha: full red at alpha 128.
    for (size_t i = 0; i < red.size(); i += 4)
        red[i] = 255, red[i + 3] = 128;
    for (size_t i = 0; i < blue.size(); i += 4)
        blue[i + 2] = 255, blue[i + 3] = 255;
    ASSERT_EQ(psdfilter_writer_add_layer(writer, 0, "Red", 1, 1, 10, 6, PSDFILTER_RGBA8, red.data(), 40), PSDFILTER_OK);
    int group = -1;
    // A group takes two entries, its lower end and its header. Added at 1, the end lands at 1 and
    // the header at 2, which is the index returned. Blue, added at 2, goes between them and pushes
    // the header to 3, where it is looked up after saving.
    ASSERT_EQ(psdfilter_writer_add_group(writer, 1, "Group", 1, "pass-through", &group), PSDFILTER_OK);
    EXPECT_EQ(group, 2);
    ASSERT_EQ(psdfilter_writer_add_layer(writer, 2, "Blue", 8, 2, 6, 6, PSDFILTER_RGBA8, blue.data(), 24),
              PSDFILTER_OK);
    // Index 2 is now Blue, no longer the group's header.
    ASSERT_EQ(psdfilter_writer_set_blend(writer, 2, "multiply"), PSDFILTER_OK);
    // Both refused calls must leave the document as it was: the saved file has just the four
    // entries of Red, Blue and the group.
    EXPECT_EQ(psdfilter_writer_set_blend(writer, 2, "sideways"), PSDFILTER_ERR_VALUE);
    EXPECT_EQ(psdfilter_writer_add_layer(writer, 0, "Gray", 0, 0, 1, 1, PSDFILTER_GRAY8, red.data(), 1),
              PSDFILTER_ERR_UNSUPPORTED);
    fixture::TempFile file;
    ASSERT_EQ(psdfilter_writer_save(writer, file.c_str()), PSDFILTER_OK);
    psdfilter_writer_close(writer);

    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open(file.c_str(), &doc), PSDFILTER_OK);
    psdfilter_info info{};
    ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
    EXPECT_EQ(info.layer_count, 4);
    EXPECT_TRUE(info.has_merged_data);
    EXPECT_TRUE(info.merged_has_transparency);
    psdfilter_layer layer{};
    ASSERT_EQ(psdfilter_get_layer(doc, 3, &layer), PSDFILTER_OK);
    EXPECT_STREQ(layer.name, "Group");
    // Four samples a pixel, so i | 3 in the loop below is the alpha of the pixel that sample i
    // belongs to: 4, 5, 6 and 7 all give 7. Where the render is transparent only the alpha is
    // compared, as the colour there means nothing.
    std::vector<uint8_t> merged(16 * 8 * 4), rendered(16 * 8 * 4);
    ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGBA8, merged.data(), 64), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_render(doc, PSDFILTER_RGBA8, rendered.data(), 64), PSDFILTER_OK);
    // Stored over white and recovered: within a level where anything shows.
    for (size_t i = 0; i < merged.size(); ++i)
        if (rendered[i | 3] != 0)
            ASSERT_NEAR(merged[i], rendered[i], 1) << "sample " << i;
        else
            ASSERT_EQ(merged[i | 3], 0) << "sample " << i;
    EXPECT_EQ(merged[3], 0);                   // outside every layer: transparent
    // The pixel (1, 1) lies in Red alone, since Blue begins at column 8, so Red's alpha comes
    // through unchanged.
    EXPECT_EQ(merged[(1 * 16 + 1) * 4 + 3], 128);
    psdfilter_close(doc);
}

TEST(ApiWriter, AFileChangedSinceItWasOpenedIsNotSavedOver)
{
    fixture::Psd psd = fixture::Psd::rgb(4, 4);
    fixture::Layer layer = fixture::Layer::at(0, 0, 2, 2);
    for (int16_t id : {0, 1, 2})
        layer.flatChannel(id, 50);
    psd.layers.push_back(layer.named("One"));
    psd.flatPlanes(10);
    fixture::TempFile file(psd.build());
    psdfilter_writer* writer = nullptr;
    // The writer keeps the file's path and not a promise about its content, so the change below
    // happens behind its back.
    ASSERT_EQ(psdfilter_writer_open(file.c_str(), &writer), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_writer_set_name(writer, 0, "Two"), PSDFILTER_OK);
    // One extra byte at the end is enough of a change; everything before it stays as it was
    // opened.
    std::vector<uint8_t> changed = fileBytes(file.path());
    changed.push_back(0);
    file.write(changed);
    EXPECT_EQ(psdfilter_writer_save(writer, file.c_str()), PSDFILTER_ERR_CHANGED);
    // The refusal must come before the target is touched: the other program's bytes are all there,
    // neither cut short nor replaced.
    EXPECT_EQ(fileBytes(file.path()), changed);
    psdfilter_writer_close(writer);
}

// A small RGB document: a half-transparent layer in a group over an opaque one.
struct TwoLayers {
    // Red is 6 x 4 in RGBA, Blue 8 x 6 in RGB; both start at zero and are filled in the
    // constructor.
    std::vector<uint8_t> red = std::vector<uint8_t>(6 * 4 * 4), blue = std::vector<uint8_t>(8 * 6 * 3);
    psdfilter_writer* writer = nullptr;
    // Checks with EXPECT because the ASSERT macros return from the function, which a constructor
    // does not allow. A failed step is therefore reported and the next one still runs.
    TwoLayers()
    {
        // The green rises by 4 from pixel to pixel, up to 92, so a shifted or swapped row would
        // show.
        for (size_t i = 0; i < red.size(); i += 4)
            red[i] = 250, red[i + 1] = static_cast<uint8_t>(i), red[i + 3] = 100;
        for (size_t i = 0; i < blue.size(); i += 3)
            blue[i + 2] = 240, blue[i] = static_cast<uint8_t>(i / 3);
        const psdfilter_new_options options = rgbOptions(8, 6);
        EXPECT_EQ(psdfilter_writer_new(&options, &writer), PSDFILTER_OK);
        // Blue covers the whole 8 x 6 canvas without alpha, which makes the merged image opaque.
        // The comparisons of merged and rendered bytes depend on that.
        EXPECT_EQ(psdfilter_writer_add_layer(writer, 0, "Blue", 0, 0, 8, 6, PSDFILTER_RGB8, blue.data(), 24),
                  PSDFILTER_OK);
        int group = 0;
        EXPECT_EQ(psdfilter_writer_add_group(writer, 1, "Group", 1, "screen", &group), PSDFILTER_OK);
        // Adding at the header's own index puts Red just below the header and so inside the group.
        EXPECT_EQ(psdfilter_writer_add_layer(writer, group, "Red", 1, 1, 6, 4, PSDFILTER_RGBA8, red.data(), 24),
                  PSDFILTER_OK);
    }
    // Closes the writer also when an ASSERT leaves the test early.
    ~TwoLayers() { psdfilter_writer_close(writer); }
};

// An output callback: the user pointer is the vector to grow, and the bytes are copied before
// returning. Zero asks for more; any other value stops the save, as the test with stop shows.
int appendTo(void* user, const void* data, size_t size)
{
    auto& out = *static_cast<std::vector<uint8_t>*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return 0;
}

TEST(ApiWriter, OutputsThatCannotSeekGetTheSameBytes)
{
    TwoLayers document;
    fixture::TempFile named;
    ASSERT_EQ(psdfilter_writer_save(document.writer, named.c_str()), PSDFILTER_OK);
    const std::vector<uint8_t> expected = fileBytes(named.path());
    // Guards the comparisons below, which two empty outputs would also pass.
    ASSERT_GT(expected.size(), 100u);

    {
        SCOPED_TRACE("a pipe");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::vector<uint8_t> received;
        // A pipe holds only a limited amount, so a save larger than that blocks until someone
        // reads. The reading therefore needs a thread of its own, started before the save.
        std::thread reader([&] {
            uint8_t chunk[4096];
            for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
                received.insert(received.end(), chunk, chunk + got);
        });
        EXPECT_EQ(psdfilter_writer_save_fd(document.writer, ends[1]), PSDFILTER_OK);
        // The save leaves the descriptor open, so it is closed here, and before the join: read
        // returns 0 only once the writing end is closed, and without that the thread would wait
        // for ever. Joining first also makes received complete before it is compared.
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(received, expected);
    }
    {
        SCOPED_TRACE("a file open for writing only");
        fixture::TempFile file;
        // Such a descriptor can seek but not read, so the writer cannot look again at what it has
        // written.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(psdfilter_writer_save_fd(document.writer, fd), PSDFILTER_OK);
        close(fd);
        EXPECT_EQ(fileBytes(file.path()), expected);
    }
    {
        SCOPED_TRACE("a file open for reading and writing, after some bytes of its own");
        fixture::TempFile file;
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Moves the descriptor to offset 5. The document must start there and not at the beginning
        // of the file, and any position it goes back to while saving must count from there too.
        ASSERT_EQ(write(fd, "head:", 5), 5);
        EXPECT_EQ(psdfilter_writer_save_fd(document.writer, fd), PSDFILTER_OK);
        // The descriptor is left just behind the document, so a caller can go on writing after it.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(5 + expected.size()));
        close(fd);
        std::vector<uint8_t> withHead = {'h', 'e', 'a', 'd', ':'};
        withHead.insert(withHead.end(), expected.begin(), expected.end());
        EXPECT_EQ(fileBytes(file.path()), withHead);
    }
    {
        SCOPED_TRACE("the caller's callback");
        std::vector<uint8_t> received;
        EXPECT_EQ(psdfilter_writer_save_to(document.writer, appendTo, &received), PSDFILTER_OK);
        EXPECT_EQ(received, expected);
        // Stops at the first piece handed over. That has its own error code, so a caller can tell
        // its own refusal from a failed write.
        const auto stop = [](void*, const void*, size_t) { return 1; };
        EXPECT_EQ(psdfilter_writer_save_to(document.writer, stop, nullptr), PSDFILTER_ERR_STOPPED);
    }

    // What was saved is the layers, and its merged image their render.
    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open_memory(expected.data(), expected.size(), &doc), PSDFILTER_OK);
    std::vector<uint8_t> merged(8 * 6 * 3), rendered(8 * 6 * 3);
    ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, merged.data(), 24), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_render(doc, PSDFILTER_RGB8, rendered.data(), 24), PSDFILTER_OK);
    // Equal to the byte, with no tolerance, because the canvas is opaque and nothing has to be
    // recovered from white.
    EXPECT_EQ(merged, rendered);
    psdfilter_close(doc);
}

TEST(ApiWriter, AGivenMergedImageIsStoredOverWhiteWithItsTransparency)
{
    struct Case {
        const char* name;
        int format;
        // Samples a pixel in the buffer given, which also sets its stride. An alpha among them is
        // stored as a fourth channel.
        size_t samples;
        int channels;  // stored
    };
    const Case cases[] = {
        {"with alpha", PSDFILTER_RGBA8, 4, 4},
        {"opaque", PSDFILTER_RGB8, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document for each case, so the image set for one cannot carry over into the
        // next.
        TwoLayers document;
        std::vector<uint8_t> given(8 * 6 * c.samples);
        // 37 is odd, so the values do not repeat within 256 samples; with at most 192 here each
        // sample is different and any mix-up shows.
        for (size_t i = 0; i < given.size(); ++i)
            given[i] = static_cast<uint8_t>(i * 37 + 11);
        ASSERT_EQ(psdfilter_writer_set_merged(document.writer, c.format, given.data(), 8 * c.samples), PSDFILTER_OK);
        // Gray does not fit an RGB document. The checks after saving show that the image accepted
        // before it is still the one stored.
        EXPECT_EQ(psdfilter_writer_set_merged(document.writer, PSDFILTER_GRAY8, given.data(), 8),
                  PSDFILTER_ERR_UNSUPPORTED);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(psdfilter_writer_save_to(document.writer, appendTo, &bytes), PSDFILTER_OK);
        psdfilter_document* doc = nullptr;
        ASSERT_EQ(psdfilter_open_memory(bytes.data(), bytes.size(), &doc), PSDFILTER_OK);
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.merged_has_transparency, c.samples == 4);
        EXPECT_TRUE(info.has_merged_data);
        // Read as RGB, the merged image gives the colours as stored, already laid over white; the
        // RGBA reading is used here only for its alpha.
        std::vector<uint8_t> stored(8 * 6 * 3), alpha(8 * 6 * 4);
        ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, stored.data(), 24), PSDFILTER_OK);
        ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGBA8, alpha.data(), 32), PSDFILTER_OK);
        for (size_t p = 0; p < 8 * 6; ++p) {
            // The expected colour is the given one over white, with 127 added to round to the
            // nearest. The first pixel is 11, 48, 85 with alpha 122, so its red is (11 * 122 + 255
            // * 133 + 127) / 255 = 138. At alpha 255 the formula gives the colour back unchanged.
            const unsigned a = c.samples == 4 ? given[p * 4 + 3] : 255;
            EXPECT_EQ(alpha[p * 4 + 3], a) << p;
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(stored[p * 3 + k], (given[p * c.samples + k] * a + 255 * (255 - a) + 127) / 255) << p;
        }
        psdfilter_close(doc);
    }
}

TEST(ApiWriter, BitmapAndIndexedDocumentsHoldAMergedImage)
{
    // 256 entries of three bytes, R, G, B in turn. Red rises while green falls, so swapped
    // channels or entries would show.
    uint8_t palette[768];
    for (int i = 0; i < 256; ++i)
        palette[i * 3] = static_cast<uint8_t>(i), palette[i * 3 + 1] = static_cast<uint8_t>(255 - i),
                  palette[i * 3 + 2] = static_cast<uint8_t>(i / 2);
    struct Case {
        const char* name;
        int mode, depth;
        // Keeps the indices within the depth: 0 and 1 for a bitmap, the full byte for an indexed
        // image.
        int modulus;  // of the indices
    };
    const Case cases[] = {{"bitmap", PSDFILTER_MODE_BITMAP, 1, 2}, {"indexed", PSDFILTER_MODE_INDEXED, 8, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A width of 13 is no multiple of 8, so each row of the one-bit image ends inside its
        // second byte and must be padded there.
        psdfilter_new_options options = rgbOptions(13, 3);
        options.mode = c.mode;
        options.depth = c.depth;
        options.palette = palette;
        psdfilter_writer* writer = nullptr;
        ASSERT_EQ(psdfilter_writer_new(&options, &writer), PSDFILTER_OK);
        std::vector<uint8_t> indices(13 * 3);
        // The i / 5 term breaks the regular pattern, so the rows differ from each other.
        for (size_t i = 0; i < indices.size(); ++i)
            indices[i] = static_cast<uint8_t>((i * 7 + i / 5) % c.modulus);
        // Documents of these two modes take no layers; the picture can only be given as the merged
        // image.
        EXPECT_EQ(psdfilter_writer_add_layer(writer, 0, "x", 0, 0, 13, 3, PSDFILTER_INDEX8, indices.data(), 13),
                  PSDFILTER_ERR_VALUE);
        ASSERT_EQ(psdfilter_writer_set_merged(writer, PSDFILTER_INDEX8, indices.data(), 13), PSDFILTER_OK);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(psdfilter_writer_save_to(writer, appendTo, &bytes), PSDFILTER_OK);
        psdfilter_writer_close(writer);

        psdfilter_document* doc = nullptr;
        ASSERT_EQ(psdfilter_open_memory(bytes.data(), bytes.size(), &doc), PSDFILTER_OK);
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.depth, c.depth);
        // The indices come back one a byte in both modes, however tightly the file packs them.
        std::vector<uint8_t> back(indices.size());
        ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_INDEX8, back.data(), 13), PSDFILTER_OK);
        EXPECT_EQ(back, indices);
        if (c.mode == PSDFILTER_MODE_INDEXED) {
            uint8_t read[768];
            int count = 0;
            // The palette must survive whole and in order, with all 256 entries counted.
            ASSERT_EQ(psdfilter_get_palette(doc, read, &count), PSDFILTER_OK);
            EXPECT_EQ(count, 256);
            EXPECT_EQ(std::memcmp(read, palette, sizeof palette), 0);
        }
        psdfilter_close(doc);
    }
    psdfilter_new_options options = rgbOptions(4, 4);
    // The palette is still null from rgbOptions. No writer is made, so there is none to close.
    options.mode = PSDFILTER_MODE_INDEXED;
    psdfilter_writer* writer = nullptr;
    EXPECT_EQ(psdfilter_writer_new(&options, &writer), PSDFILTER_ERR_ARGUMENT) << "an indexed document needs a palette";
}

TEST(ApiWriter, BlendModesByKeyOrName)
{
    // A mode may be given by its four-character key, with or without the padding space, or by its
    // name. "Color-Burn" shows that the case of a name does not matter.
    const std::pair<const char*, const char*> known[] = {
        {"mul", "mul "},    {"mul ", "mul "},  {"multiply", "mul "}, {"Color-Burn", "idiv"},
        {"pass-through", "pass"}, {"lum", "lum "}, {"norm", "norm"}, {"linear-light", "lLit"},
    };
    for (const auto& [mode, key] : known) {
        // Four characters of the key and the terminating zero; the padding space is part of the
        // key, so "mul" comes back as "mul ".
        char got[5] = {};
        EXPECT_EQ(psdfilter_blend_key(mode, got), PSDFILTER_OK) << mode;
        EXPECT_STREQ(got, key) << mode;
    }
    // The near misses: nothing at all, four characters that are no key, a word that is no name,
    // and a key with one space too many.
    for (const char* unknown : {"", "abcd", "sideways", "mul  "}) {
        char got[5] = {};
        EXPECT_EQ(psdfilter_blend_key(unknown, got), PSDFILTER_ERR_VALUE) << unknown;
    }
}

// A CMYK file whose layer changes gets its merged image rendered again, in
// ink: read as RGB it is what the render of the saved file gives.
TEST(ApiWriter, AnEditedCmykFilesMergedImageIsItsRender)
{
    // Mode 4 is CMYK in the PSD format; four channels, 6 wide and 5 high.
    fixture::Psd psd = fixture::Psd::withMode(4, 4, 6, 5);
    // Rows 1 to 3 and columns 1 to 4, which leaves a border of bare canvas for the last check.
    fixture::Layer layer = fixture::Layer::at(1, 1, 4, 5);
    layer.flatChannel(-1, 180).flatChannel(0, 40).flatChannel(1, 200).flatChannel(2, 120).flatChannel(3, 250);
    psd.layers.push_back(layer.named("Ink"));
    // PSD stores ink inverted, so 255 in each plane is blank paper. The merged image in the file
    // thus shows nothing of the layer, and matching the render below takes a new one.
    psd.flatPlanes(255);
    fixture::TempFile file(psd.build());
    psdfilter_writer* writer = nullptr;
    ASSERT_EQ(psdfilter_writer_open(file.c_str(), &writer), PSDFILTER_OK);
    // This edit is what makes the stored merged image out of date.
    ASSERT_EQ(psdfilter_writer_set_opacity(writer, 0, 200), PSDFILTER_OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(psdfilter_writer_save_to(writer, appendTo, &bytes), PSDFILTER_OK);
    psdfilter_writer_close(writer);
    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open_memory(bytes.data(), bytes.size(), &doc), PSDFILTER_OK);
    psdfilter_info info{};
    ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
    EXPECT_TRUE(info.has_merged_data);
    // The file began with four planes and no alpha; the new merged image records that the layer
    // leaves part of the canvas bare.
    EXPECT_TRUE(info.merged_has_transparency);
    std::vector<uint8_t> merged(6 * 5 * 3), rendered(6 * 5 * 3);
    ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, merged.data(), 18), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_render(doc, PSDFILTER_RGB8, rendered.data(), 18), PSDFILTER_OK);
    for (size_t i = 0; i < merged.size(); ++i)
        EXPECT_NEAR(merged[i], rendered[i], 1) << "sample " << i;
    // The pixel (0, 0) is outside the layer and (2, 2) inside it. Without this, two blank images
    // would agree and pass the loop above.
    EXPECT_NE(merged[0], merged[(2 * 6 + 2) * 3]) << "the layer shows";
    psdfilter_close(doc);
}

}  // namespace
