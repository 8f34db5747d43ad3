// The public writer: a new document read back through the reading API with
// its merged image the render of its layers (and its transparency kept), an
// edit of a file saved onto it, and a file changed by someone else after it
// was opened refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"

namespace {

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    const psdfilter_new_options options = rgbOptions(16, 8);
    psdfilter_writer* writer = nullptr;
    ASSERT_EQ(psdfilter_writer_new(&options, &writer), PSDFILTER_OK);
    // A half-transparent red layer over part of the canvas, and a blue one
    // multiplied over it inside a group.
    std::vector<uint8_t> red(10 * 6 * 4), blue(6 * 6 * 4);
    for (size_t i = 0; i < red.size(); i += 4)
        red[i] = 255, red[i + 3] = 128;
    for (size_t i = 0; i < blue.size(); i += 4)
        blue[i + 2] = 255, blue[i + 3] = 255;
    ASSERT_EQ(psdfilter_writer_add_layer(writer, 0, "Red", 1, 1, 10, 6, PSDFILTER_RGBA8, red.data(), 40), PSDFILTER_OK);
    int group = -1;
    ASSERT_EQ(psdfilter_writer_add_group(writer, 1, "Group", 1, "pass-through", &group), PSDFILTER_OK);
    EXPECT_EQ(group, 2);
    ASSERT_EQ(psdfilter_writer_add_layer(writer, 2, "Blue", 8, 2, 6, 6, PSDFILTER_RGBA8, blue.data(), 24),
              PSDFILTER_OK);
    ASSERT_EQ(psdfilter_writer_set_blend(writer, 2, "multiply"), PSDFILTER_OK);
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
    ASSERT_EQ(psdfilter_writer_open(file.c_str(), &writer), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_writer_set_name(writer, 0, "Two"), PSDFILTER_OK);
    std::vector<uint8_t> changed = fileBytes(file.path());
    changed.push_back(0);
    file.write(changed);
    EXPECT_EQ(psdfilter_writer_save(writer, file.c_str()), PSDFILTER_ERR_CHANGED);
    EXPECT_EQ(fileBytes(file.path()), changed);
    psdfilter_writer_close(writer);
}

}  // namespace
