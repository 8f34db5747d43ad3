// Small files of every structure parseDocument reads, for the fuzz seeds:
// version 2, layers in Lr16 / Lr32, both mask rectangles and parameters,
// blending ranges, tagged-block fields, groups, unknown channels, resources,
// fill layers drawn from their settings, adjustment layers of every kind,
// text layers and placed layers with the files they show.
#pragma once

#include <string>
#include <vector>

#include "fuzz/fixture_catalog.h"
#include "testing/adjustment_blocks.h"
#include "testing/smart_object_builder.h"
#include "testing/text_builder.h"
#include "testing/comp_blocks.h"

namespace robust {

// Builds in-memory PSD descriptions and returns them as name and Psd pairs; make_seeds then calls
// build() on each and writes it to psd/<name>.psd, so a repeated name would overwrite an earlier
// seed. Each section fills one Psd, sets its layer list bottom to top and pushes a copy into the
// result, which lets the fills section go on changing the same Psd for its gradient file. Sixteen
// files come out: six structure variants, two fill and two gradient files, three adjustment files,
// then text, layer comps and knockout. The contents are fixed, with no input from outside.
inline std::vector<NamedFixture> structureFixtures()
{
    using fixture::Bytes;
    using fixture::Layer;
    using fixture::Psd;
    std::vector<NamedFixture> out;
    for (uint16_t version : {1, 2}) {
        // The empty string stands for layers in their ordinary place, so *block tests for a named
        // block. Two versions times three values give six files, from structure-v1 to
        // structure-v2-Lr32.
        for (const char* block : {"", "Lr16", "Lr32"}) {
            Psd psd = Psd::rgb(6, 4, *block ? 16 : 8);
            psd.version = version;
            psd.compression = 1;
            patternPlanes(psd);
            psd.resources = {fixture::resolutionResource(72, 72), fixture::iccProfileResource(Bytes(12, 3)),
                             fixture::thumbnailResource(2, 2, Bytes(6, 0xFF)), fixture::versionInfoResource(true)};
            // Layer records run bottom to top, so a group's end marker (divider type 3) comes
            // first in the list and the record that names the group (type 1) comes last. Swapping
            // the two would leave the group unbalanced.
            Layer divider = Layer::at(0, 0, 0, 0).named("</Layer group>");
            divider.additional = fixture::sectionDividerBlock(3);
            Layer pixels = Layer::at(0, 0, 4, 6).named("Pixels");
            pixels.flatChannel(-1, 255, 1).flatChannel(0, 1, 1).flatChannel(1, 2).flatChannel(2, 3, 1);
            // The mask channel (id -2) is present but has no samples, and the mask spec below
            // leaves its main rectangle at the default.
            pixels.channel(-2, {});
            // An RGB layer has colour ids 0 to 2, so id 5 is a channel that no colour or mask
            // claims.
            pixels.flatChannel(5, 9);
            fixture::MaskSpec spec;
            spec.realRect = std::vector<int32_t>{0, 0, 2, 2};
            spec.userDensity = 100;
            spec.vectorFeather = 1.5;
            pixels.maskData = fixture::maskData(spec);
            pixels.blendingRanges = fixture::blendingRanges({{0, 0, 255, 255, 0, 0, 255, 255}});
            // Each block is appended whole, one after another, to the layer's additional data. The
            // Unicode name has five characters but six UTF-16 units, as the last needs a surrogate
            // pair. FMsk is given the version because its length field is 8 bytes wide in version
            // 2, while vmsk keeps 4 bytes.
            for (const Bytes& b : {fixture::unicodeNameBlock(u"P\u00EFx \U0001F600"), fixture::fillOpacityBlock(9),
                                   fixture::layerIdBlock(5), fixture::blendClippedBlock(1),
                                   fixture::nameSourceBlock("cust"), fixture::taggedBlock("vmsk", Bytes(8, 0)),
                                   fixture::taggedBlock("FMsk", Bytes(12, 0), version)})
                pixels.additional.insert(pixels.additional.end(), b.begin(), b.end());
            Layer fill = Layer::at(0, 0, 0, 0).named("Fill");
            // Eight zero bytes take the place of a colour descriptor here; the fills further down
            // carry real settings.
            fill.additional = fixture::taggedBlock("SoCo", Bytes(8, 0));
            Layer group = Layer::at(0, 0, 0, 0).named("Group");
            group.additional = fixture::sectionDividerBlock(1, "pass");
            psd.layers = {divider, pixels, fill, group};
            // The size matches the four layers listed above and has to follow that list. The minus
            // sign is the format's way of saying that the first alpha channel holds the
            // transparency of the merged image.
            psd.layerCountOverride = -4;
            psd.globalMask = Bytes(16, 0);
            psd.documentBlocks = fixture::taggedBlock("Patt", Bytes(6, 1), version, 4);
            if (*block)
                psd.layersInBlock = block;
            out.push_back({"structure-v" + std::to_string(version) + (*block ? std::string("-") + block : ""), psd});
        }
    }
    // Fill and shape layers drawn from their settings: a solid colour held
    // to a vector mask of curves and a subtracted hole, a gray fill without one.
    for (uint16_t mode : {3, 1}) {
        Psd psd = mode == 3 ? Psd::rgb(12, 9) : Psd::gray(12, 9);
        psd.compression = 1;
        patternPlanes(psd);
        fixture::VectorSubpath outer, hole;
        // Three knots on a 12 by 9 canvas, each of three differing points, so the segments bend.
        // The hole is a triangle of corner knots that lies inside the canvas.
        outer.knots = {{10, 1, 11, 4, 10, 7}, {4, 8, 1, 8, 0, 4}, {1, 0, 4, 1, 8, 0}};
        hole.knots = {fixture::PathKnot::corner(3, 3), fixture::PathKnot::corner(6, 3),
                      fixture::PathKnot::corner(6, 6)};
        hole.operation = 2;
        Layer shape = Layer::at(0, 0, 0, 0).named("Shape");
        // The fill colour is given in the document's own colour space, whereas the layer named
        // Fill below uses HSBC in both files and so needs converting in each.
        shape.additional = mode == 3 ? fixture::solidColourBlock("RGBC", {{"Rd  ", 200}, {"Grn ", 20}, {"Bl  ", 90}})
                                     : fixture::solidColourBlock("Grsc", {{"Gry ", 30}});
        // Path points are stored as fractions of the canvas, so the 12 and 9 passed here must
        // equal the size the Psd was made with.
        for (const Bytes& b : {fixture::vectorMaskBlock({outer, hole}, 12, 9), fixture::taggedBlock("vogk", Bytes(8, 0))})
            shape.additional.insert(shape.additional.end(), b.begin(), b.end());
        Layer fill = Layer::at(0, 0, 0, 0).named("Fill");
        fill.additional = fixture::solidColourBlock("HSBC", {{"H   ", 200}, {"Strt", 50}, {"Brgh", 80}});
        fill.opacity = 128;
        // The bottom layer covers the whole canvas (bottom 9, right 12) and needs the colour
        // channels of the mode: 0 to 2 for RGB, only 0 for gray, each with transparency as -1.
        psd.layers = {patternLayer(0, 0, 9, 12, mode == 3 ? std::vector<int16_t>{-1, 0, 1, 2} : std::vector<int16_t>{-1, 0},
                                   1, 11),
                      shape, fill};
        out.push_back({mode == 3 ? "fills-rgb" : "fills-gray", psd});

        // Gradient fills: a radial one with three stops and a transparency
        // ramp held to the vector mask, a reflected one over the canvas.
        fixture::GradientSpec radial;
        radial.shape = "Rdl ";
        radial.angle = 30;
        radial.smoothness = 4096;
        radial.offsetX = 10;
        // The colour class must agree with the component keys colourOf produces for the same mode.
        radial.space = mode == 3 ? "RGBC" : "Grsc";
        // Turns one level from 0 to 255 into a colour of the document's mode. For 200 that is red
        // 200, green 55, blue 40 in RGB, and 200 / 2.55, about 78.4 percent, in gray.
        const auto colourOf = [&](double v) {
            return mode == 3 ? std::vector<std::pair<std::string, double>>{{"Rd  ", v}, {"Grn ", 255 - v}, {"Bl  ", 40}}
                             : std::vector<std::pair<std::string, double>>{{"Gry ", v / 2.55}};
        };
        // Stops are a colour, a location on a scale of 0 to 4096 and a midpoint in percent. The
        // middle one at 1500 sits about 37 percent along, so the two spans differ in length.
        radial.colours = {{colourOf(10), 0, 50}, {colourOf(200), 1500, 30}, {colourOf(90), 4096, 70}};
        radial.opacities = {{100, 0, 50}, {20, 4096, 60}};
        // Copied only now, after the colour stops are set, so the reflected gradient shares them;
        // its transparency stops are then emptied.
        fixture::GradientSpec reflected = radial;
        reflected.shape = "Rflc";
        reflected.align = false;
        reflected.reverse = true;
        reflected.opacities = {};
        Layer held = Layer::at(0, 0, 0, 0).named("Radial");
        held.additional = fixture::gradientFillBlock(radial);
        for (const Bytes& b : {fixture::vectorMaskBlock({outer, hole}, 12, 9), fixture::taggedBlock("vogk", Bytes(8, 0))})
            held.additional.insert(held.additional.end(), b.begin(), b.end());
        Layer over = Layer::at(0, 0, 0, 0).named("Reflected");
        over.additional = fixture::gradientFillBlock(reflected);
        over.blendKey = "mul ";
        // The pattern layer is copied into the new list before the assignment replaces the old
        // one, so it stays at the bottom while the shape and fill layers go.
        psd.layers = {psd.layers[0], held, over};
        out.push_back({mode == 3 ? "gradients-rgb" : "gradients-gray", psd});
    }
    // Adjustment layers of every kind over a pattern, some masked, clipped,
    // faded or blended, with settings out of the ordinary among them: a
    // curve of one point, a gradient map of one stop, a lookup table too
    // short for its size, an adjustment clipped to another.
    for (uint16_t mode : {3, 1, 4}) {
        // The second argument is the channel count and must fit the mode: 1 for gray, 4 for CMYK,
        // 3 for RGB. The ids gathered below give the pattern layer the same colour channels plus
        // transparency.
        Psd psd = Psd::withMode(mode, mode == 1 ? 1 : mode == 4 ? 4 : 3, 8, 6);
        psd.compression = 1;
        patternPlanes(psd);
        std::vector<int16_t> ids = {-1, 0};
        if (mode != 1)
            ids.insert(ids.end(), {1, 2});
        if (mode == 4)
            ids.push_back(3);
        psd.layers = {patternLayer(0, 0, 6, 8, ids, 1, 5)};
        fixture::HueSaturationSpec hue;
        hue.master = {40, 30, -20};
        hue.rangeSettings[0] = {10, -50, 20};
        fixture::HueSaturationSpec colourize;
        colourize.colourize = true;
        // The empty braces zero all nine rows, so the seven rows not set below ask for no
        // correction.
        std::array<std::array<int16_t, 4>, 9> selective{};
        selective[0] = {20, -10, 5, 3};
        selective[7] = {-5, 5, 0, 10};
        // A table of size 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest. Each row equals
        // its own grid position, so this table leaves colours as they are.
        const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
        // Position in this array matters: the loop below derives mask, opacity, blend mode and
        // clipping from the index, so inserting an entry changes those of every entry after it.
        const Bytes blocks[] = {
            fixture::levelsBlock({{10, 240, 5, 250, 130}, {0, 200, 0, 255, 80}}),
            fixture::curvesBlock({{0, {{0, 10}, {120, 150}, {255, 240}}}, {1, {{60, 30}}}}),
            fixture::exposureBlock(0.7f, 0.02f, 1.2f),
            fixture::posterizeBlock(5),
            fixture::thresholdBlock(120),
            fixture::invertBlock(),
            fixture::brightnessContrastBlocks(30, -20, false),
            fixture::brightnessContrastBlocks(-40, 50, true),
            fixture::hueSaturationBlock(hue),
            fixture::hueSaturationBlock(colourize),
            fixture::colourBalanceBlock({{{10, 0, -10}, {0, 20, 0}, {-5, 0, 30}}}, true),
            fixture::selectiveColourBlock(false, selective),
            fixture::channelMixerBlock(false, {{50, 50, 0, 0, 0}, {0, 100, 0, 0, 5}, {0, 0, 120, 0, -5}, {40, 40, 20, 0, 0}}),
            fixture::photoFilterBlock({60000, 30000, 0}, 40, true),
            fixture::gradientMapBlock({{0, {0, 0, 10000}}, {2000, {50000, 0, 0}}, {4096, {65535, 65535, 0}}}, true, 4096),
            fixture::gradientMapBlock({{100, {3, 4, 5}}}),
            fixture::blackAndWhiteBlock({40, 60, 40, 60, 20, 80}, true, {225, 211, 179}),
            fixture::vibranceBlock(50, -10),
            fixture::colourLookupBlock(cube),
            fixture::colourLookupBlock("LUT_3D_SIZE 3\n0 0 0\n"),
        };
        int k = 0;
        for (const Bytes& b : blocks) {
            Layer adjustment = Layer::at(0, 0, 0, 0).named("Adjustment");
            adjustment.additional = b;
            // The rectangle is top 1, left 2, bottom 5, right 7, hence 5 wide and 4 high, and the
            // channel must hold just that many samples. Its size is set on the channel because the
            // layer's own rectangle is empty. The index varies the pattern from mask to mask.
            if (k % 3 == 1) {
                fixture::MaskSpec spec;
                spec.rect = {1, 2, 5, 7};
                adjustment.maskData = fixture::maskData(spec);
                fixture::Channel mask;
                mask.id = -2;
                mask.samples = patternSamples(5, 4, static_cast<uint32_t>(k));
                mask.width = 5;
                mask.height = 4;
                adjustment.channels.push_back(mask);
            }
            adjustment.opacity = k % 4 == 2 ? 128 : 255;
            // The first match wins: index 18 satisfies both tests (18 % 5 is 3, 18 % 7 is 4) and
            // gets "mul ", so "lum " falls to 4 and 11 only.
            adjustment.blendKey = k % 5 == 3 ? "mul " : k % 7 == 4 ? "lum " : "norm";
            // Indices 5, 11 and 17 are clipped, each directly above another adjustment; invert,
            // for one, is clipped to threshold.
            adjustment.clipping = k % 6 == 5 ? 1 : 0;
            psd.layers.push_back(adjustment);
            ++k;
        }
        out.push_back({std::string("adjustments-") + (mode == 3 ? "rgb" : mode == 1 ? "gray" : "cmyk"), psd});
    }
    // A text layer of two runs and paragraphs, and placed layers (smart-object
    // data with a mesh, the older block) showing an embedded PNG and an
    // external file.
    {
        Psd psd = Psd::rgb(8, 8);
        patternPlanes(psd);
        fixture::TextSpec text;
        text.text = u"One\rtwo";
        text.fonts = {u"ArialMT", u"Georgia"};
        // The first run and the first paragraph both have length 4, which is "One" with its
        // carriage return, so style and paragraph change at the same place.
        text.runs = {{4, 0, 12, {1, 1, 0, 0}, 0, true, false, false}, {4, 1, 9, {1, 0, 0, 1}, 25, false, true, true}};
        text.paragraphs = {{4, 2}, {4, 1}};
        Layer textLayer = Layer::at(1, 1, 5, 7).flatChannel(-1, 255).flatChannel(0, 10).flatChannel(1, 20).flatChannel(2, 30);
        textLayer.additional = fixture::typeToolBlock(text);
        fixture::LinkedFileSpec png;
        png.uniqueId = "png";
        // The PNG signature followed by four zero bytes: enough to be recognised as a PNG, but
        // with no image in it.
        png.data = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
        fixture::LinkedFileSpec external;
        external.kind = "liFE";
        external.uniqueId = "outside";
        external.fullPath = u"/a/b.png";
        // The files live in the document's blocks and the placed layers find them by uniqueId, so
        // "png" and "outside" must be spelled the same in both places.
        psd.documentBlocks = fixture::linkedFilesBlock({png, external});
        fixture::PlacedSpec placed;
        placed.uniqueId = "png";
        placed.warpStyle = "warpCustom";
        // Sixteen mesh points, row by row, x before y, at 0, 4/3, 8/3 and 4. The even grid spans
        // the 4 by 4 layer, so the custom warp bends nothing.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                placed.mesh.insert(placed.mesh.end(), {column * 4.0 / 3, row * 4.0 / 3});
        Layer smart = Layer::at(0, 0, 4, 4).flatChannel(-1, 200).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
        smart.additional = fixture::smartObjectDataBlock(placed);
        fixture::PlacedSpec older;
        older.uniqueId = "outside";
        Layer old = Layer::at(2, 2, 6, 6).flatChannel(0, 4).flatChannel(1, 5).flatChannel(2, 6);
        old.additional = fixture::placedLayerBlock(older);
        psd.layers = {textLayer, smart, old};
        out.push_back({"text-and-placed", psd});
    }
    // Layer comps: hiding, moving and blending a layer.
    out.push_back({"layer-comps", fixture::layerCompsDocument()});

    // Knockout (shallow and deep), feathered masks (user and vector, with
    // densities), a vector mask drawn from its paths, a stroked shape.
    {
        Psd psd = Psd::rgb(12, 9);
        psd.compression = 1;
        patternPlanes(psd);
        // No -1 among the ids, so this bottom layer has no transparency channel, unlike the
        // pattern layers above it.
        Layer background = patternLayer(0, 0, 9, 12, {0, 1, 2}, 1, 3);
        Layer divider = Layer::at(0, 0, 0, 0).named("</Layer group>");
        divider.additional = fixture::sectionDividerBlock(3);
        Layer inside = patternLayer(1, 1, 8, 11, {-1, 0, 1, 2}, 1, 7);
        Layer shallow = patternLayer(2, 2, 7, 10, {-1, 0, 1, 2}, 1, 9);
        shallow.additional = fixture::taggedBlock("knko", Bytes{1, 0, 0, 0});
        // One zero byte after the finished block, too short to begin another block header, so the
        // additional data ends in a remainder.
        shallow.additional.push_back(0);
        Layer deep = patternLayer(3, 0, 6, 12, {-1, 0, 1, 2}, 1, 13);
        // First byte 2 asks for a deep knockout, 1 above for a shallow one. Both layers sit inside
        // the group, where the two differ: shallow reaches to the bottom of the group, deep to the
        // background below it.
        deep.additional = fixture::taggedBlock("knko", Bytes{2, 0, 0, 0});
        deep.opacity = 128;
        Layer group = Layer::at(0, 0, 0, 0).named("Group");
        group.additional = fixture::sectionDividerBlock(1, "norm");
        Layer feathered = patternLayer(0, 0, 9, 12, {-1, 0, 1, 2}, 1, 17);
        fixture::MaskSpec spec;
        // The mask reaches past the 9 high, 12 wide canvas on all sides. Its height is 11 + 2 = 13
        // and its width 14 + 3 = 17, the numbers the samples and channel size below must repeat.
        spec.rect = {-2, -3, 11, 14};
        spec.flags = 0x08;
        spec.userFeather = 2.5;
        spec.vectorFeather = 30;
        spec.vectorDensity = 140;
        feathered.maskData = fixture::maskData(spec);
        feathered.channel(-2, patternSamples(17, 13, 5));
        // back() is the mask channel only because channel() has just appended it; adding another
        // channel in between would resize the wrong one.
        feathered.channels.back().width = 17;
        feathered.channels.back().height = 13;
        fixture::VectorSubpath box;
        box.knots = {fixture::PathKnot::corner(2, 1), fixture::PathKnot::corner(10, 1),
                     fixture::PathKnot::corner(10, 8), fixture::PathKnot::corner(2, 8)};
        feathered.additional = fixture::vectorMaskBlock({box}, 12, 9);
        // This layer has no -2 channel and no mask data, so its mask can come only from the paths
        // in the block.
        Layer drawn = patternLayer(1, 1, 8, 11, {-1, 0, 1, 2}, 1, 19);
        drawn.additional = fixture::vectorMaskBlock({box}, 12, 9, 0x01);
        Layer shape = Layer::at(0, 0, 0, 0).named("Shape");
        shape.additional = fixture::solidColourBlock("RGBC", {{"Rd  ", 20}, {"Grn ", 200}, {"Bl  ", 90}});
        for (const Bytes& b : {fixture::vectorMaskBlock({box}, 12, 9), fixture::taggedBlock("vogk", Bytes(8, 0)),
                               fixture::vectorStrokeBlock(true, 3, "strokeStyleAlignOutside", {250, 10, 10}, 70)})
            shape.additional.insert(shape.additional.end(), b.begin(), b.end());
        // Bottom to top again: the divider and the group record must enclose inside, shallow and
        // deep, while the last three layers stay outside the group.
        psd.layers = {background, divider, inside, shallow, deep, group, feathered, drawn, shape};
        out.push_back({"knockout-feather-stroke", psd});
    }
    return out;
}

}  // namespace robust
