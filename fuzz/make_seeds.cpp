// Writes the seed corpora of the fuzz harnesses:
//   <out>/psd/   every file of the fixture catalogue, and a few variants
//                with another last byte (the harnesses take their choices
//                from the last bytes);
//   <out>/save/  inputs of the save harness: every save depth, source depth,
//                orientation, palette kind and layer count;
//   <out>/descriptor/  descriptors after their version word: every value
//                type, the fill settings, deep nesting;
//   <out>/engine-data/  text engine data: runs, fonts, every kind of value.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/codec_fixtures.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/structure_fixtures.h"
#include "testing/descriptor_builder.h"
#include "testing/text_builder.h"

namespace {

bool writeSeed(const std::string& path, const fixture::Bytes& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
}

// Descriptors of every value type, as the descriptor harness reads them.
std::vector<std::pair<std::string, fixture::Bytes>> descriptorSeeds()
{
    using namespace fixture::desc;
    ReferenceForm prop{"prop", u"", "Lyr ", "Nm  ", "", u"", 0};
    ReferenceForm enmr{"Enmr", u"l", "Lyr ", "Ordn", "Trgt", u"", 0};
    ReferenceForm rele{"rele", u"", "Lyr ", "", "", u"", -1};
    ReferenceForm ident{"Idnt", u"", "", "", "", u"", 7};
    ReferenceForm name{"name", u"", "Chnl", "", "", u"Alpha", 0};
    const Value every = object(
        "null", {{"doub", number(0.5)},
                 {"Angl", unitNumber("#Ang", 30)},
                 {"meshPoints", unitNumbers("#Pxl", {1, 2, 3, 4})},
                 {"long", integer(-1)},
                 {"comp", largeInteger(1 << 20)},
                 {"bool", boolean(true)},
                 {"Txt ", text(u"text")},
                 {"warpStyle", enumerated("warpStyle", "warpNone")},
                 {"type", classValue("Clr ")},
                 {"tdta", rawValue("tdta", {1, 2, 3})},
                 {"alis", rawValue("alis", {4})},
                 {"Pth ", rawValue("Pth ", {5, 6})},
                 {"Clr ", object("RGBC", {{"Rd  ", number(255)}, {"Grn ", number(0)}, {"Bl  ", number(0)}})},
                 {"glob", globalObject("Glbl", {{"x", integer(1)}})},
                 {"Clrs", list({object("Clrt", {{"Lctn", integer(0)}}), integer(2), list({boolean(false)})})},
                 {"ref", reference({prop, enmr, rele, ident, name})},
                 {"points", objectArray(2, "rationalPoint", {{"Hrzn", unitNumbers("#Pxl", {1, 2})}})}});
    Value deep = integer(1);
    for (int i = 0; i < 40; ++i)
        deep = i % 2 ? list({deep}) : object("o", {{"k", deep}});
    std::vector<std::pair<std::string, fixture::Bytes>> seeds = {{"every-type", versioned(every)},
                                                                 {"deep", versioned(object("null", {{"k", deep}}))}};
    // The fill settings the builder writes, without their block header.
    const fixture::Bytes solid = fixture::solidColourBlock("RGBC", {{"Rd  ", 10}, {"Grn ", 20}, {"Bl  ", 30}});
    fixture::GradientSpec gradient;
    gradient.colours = {{{{"Rd  ", 0}, {"Grn ", 0}, {"Bl  ", 0}}, 0, 50}, {{{"Rd  ", 255}, {"Grn ", 0}, {"Bl  ", 0}}, 4096, 50}};
    const fixture::Bytes gradientBlock = fixture::gradientFillBlock(gradient);
    seeds.push_back({"solid-colour", fixture::Bytes(solid.begin() + 12, solid.end())});
    seeds.push_back({"gradient", fixture::Bytes(gradientBlock.begin() + 12, gradientBlock.end())});
    return seeds;
}

// Text engine data as a text layer stores it, and each kind of value.
std::vector<std::pair<std::string, std::string>> engineDataSeeds()
{
    const std::string styled =
        "\n\n<<\n\t/EngineDict\n\t<<\n\t\t/Editor << /Text " + fixture::engineString(u"Hello (world)\r") +
        " >>\n\t\t/StyleRun << /RunArray [ << /StyleSheet << /StyleSheetData << /Font 0 /FontSize 12.0 "
        "/FauxBold true /FillColor << /Type 1 /Values [ 1.0 0.0 .5 1.0 ] >> >> >> >> ] /RunLengthArray [ 14 ] >>\n"
        "\t\t/ParagraphRun << /RunArray [ << /ParagraphSheet << /Properties << /Justification 2 >> >> >> ] "
        "/RunLengthArray [ 14 ] >>\n\t>>\n\t/ResourceDict << /FontSet [ << /Name " +
        fixture::engineString(u"ArialMT") + " /Script 0 >> ] >>\n>>";
    return {{"styled", styled}, {"values", "<< /A [ 1 -2 .5 1e3 true false /Name (latin) <4869> ] /B << >> >>"}};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/psd").c_str(), 0755);
    ::mkdir((root + "/save").c_str(), 0755);
    ::mkdir((root + "/descriptor").c_str(), 0755);
    ::mkdir((root + "/engine-data").c_str(), 0755);

    int written = 0;
    bool ok = true;
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        fixture::Bytes bytes = f.psd.build();
        ok &= writeSeed(root + "/psd/" + f.name + ".psd", bytes);
        ++written;
        if (!f.psd.layers.empty()) {
            // Last bytes that pick each layer, another depth and an alpha bitmap.
            for (uint8_t choice : {0x01, 0x02, 0x03, 0xC2}) {
                fixture::Bytes variant = bytes;
                variant.push_back(choice);
                variant.push_back(static_cast<uint8_t>(choice + 1));
                ok &= writeSeed(root + "/psd/" + f.name + "-choice" + std::to_string(choice) + ".psd", variant);
                ++written;
            }
        }
    }

    // The structures of the document parser: version 2, Lr16 / Lr32, masks,
    // tagged blocks, groups.
    for (const robust::NamedFixture& f : robust::structureFixtures()) {
        ok &= writeSeed(root + "/psd/" + f.name + ".psd", f.psd.build());
        ++written;
    }

    // The channel codecs: ZIP and ZIP with prediction, 4-byte byte counts.
    for (const robust::NamedFixture& f : robust::codecFixtures()) {
        ok &= writeSeed(root + "/psd/" + f.name + ".psd", f.psd.build());
        ++written;
    }

    for (int depth = 0; depth < 32; ++depth) {
        for (int flags : {0x00, 0x01, 0x02, 0x04, 0x13, 0x20, 0x31, 0x62}) {
            fixture::Bytes seed = {static_cast<uint8_t>(depth), static_cast<uint8_t>(3 + depth % 9),
                                   static_cast<uint8_t>(2 + depth % 5), static_cast<uint8_t>(flags)};
            for (int i = 0; i < 600; ++i)
                seed.push_back(static_cast<uint8_t>(i % 11 < 4 ? 0x55 : i * 31 + depth));
            ok &= writeSeed(root + "/save/d" + std::to_string(depth) + "-f" + std::to_string(flags), seed);
            ++written;
        }
    }
    for (const auto& [name, bytes] : descriptorSeeds()) {
        ok &= writeSeed(root + "/descriptor/" + name, bytes);
        ++written;
    }
    for (const auto& [name, text] : engineDataSeeds()) {
        ok &= writeSeed(root + "/engine-data/" + name, fixture::Bytes(text.begin(), text.end()));
        ++written;
    }
    std::printf("%d seeds written to %s\n", written, root.c_str());
    return ok ? 0 : 1;
}
