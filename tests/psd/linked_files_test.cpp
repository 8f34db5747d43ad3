// The document's linked files: embedded, external and alias entries of every
// version, file types by signature, and entries whose lengths the block
// cannot back, cut blocks and failing allocations.
#include <gtest/gtest.h>

#include <string>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/linked_files.h"
#include "testing/psd_builder.h"
#include "testing/smart_object_builder.h"
#include "tests/support/result_print.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::Bytes;
using fixture::LinkedFileSpec;

// Builds a small document around hand-made link blocks, parses it, reads its linked files and
// compares the entries or the result code. Read runs both steps in its constructor, the parse
// first because readLinkedFiles works from the parsed document. When an entry is refused, the
// tests also expect the list to be empty, including entries that had already been read. The fault
// test parses once and repeats just the second step.
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2, 3};

// The blocks go in exactly as given, so a test can hand over one that was cut short or carries a
// false length.
Bytes documentWith(const Bytes& blocks)
{
    fixture::Psd psd = fixture::Psd::rgb(4, 4).flatPlanes(9);
    psd.layers.push_back(fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    psd.documentBlocks = blocks;
    return psd.build();
}

// `bytes` has to stay declared before `source`: members are initialised in declaration order, and
// the source takes its pointer and size from the buffer already moved into `bytes`.
struct Read {
    Bytes bytes;
    psd::MemorySource source;
    psd::Document document;
    psd::LinkedFiles files;
    psd::Result result = psd::Result::Ok;
    explicit Read(Bytes b) : bytes(std::move(b)), source(bytes.data(), bytes.size())
    {
        result = psd::parseDocument(source, psd::ParseOptions{}, &document);
        // The second step is skipped after a failed parse, so `result` holds the code of the first
        // step that failed and `files` stays empty.
        if (result == psd::Result::Ok)
            result = psd::readLinkedFiles(source, document, &files);
    }
};

TEST(LinkedFiles, EmbeddedExternalAndAliasEntriesOfEveryVersion)
{
    std::vector<LinkedFileSpec> specs;
    for (uint32_t version = 1; version <= 7; ++version) {
        LinkedFileSpec f;
        f.version = version;
        f.uniqueId = "id-" + std::to_string(version);
        f.data = kPng;
        f.openDescriptor = version % 2 == 0;
        // Set for all seven versions on purpose: the check further down expects the flag back from
        // version 7 and false from versions 1 to 6.
        f.locked = true;
        specs.push_back(f);
    }
    LinkedFileSpec external;
    external.kind = "liFE";
    external.uniqueId = "outside";
    external.fileName = u"photo.jpg";
    external.fileType = "JPEG";
    external.fullPath = u"/Users/someone/photo.jpg";
    external.fileSize = 123456;
    LinkedFileSpec alias;
    alias.kind = "liFA";
    alias.uniqueId = "alias";
    alias.version = 2;
    specs.push_back(external);
    specs.push_back(alias);
    Read r(documentWith(fixture::linkedFilesBlock(specs)));
    ASSERT_EQ(r.result, psd::Result::Ok);
    ASSERT_EQ(r.files.files.size(), 9u);
    for (uint32_t version = 1; version <= 7; ++version) {
        SCOPED_TRACE(version);
        const psd::LinkedFile* f = r.files.find("id-" + std::to_string(version));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->kind, psd::LinkKind::Embedded);
        EXPECT_EQ(f->version, version);
        EXPECT_EQ(r.files.fileName(*f), "picture.png");
        EXPECT_EQ(std::string(f->fileType, 4), "png ");
        EXPECT_EQ(f->type, psd::PlacedFileType::Png);
        ASSERT_EQ(f->data.length, kPng.size());
        // An embedded entry gives its data as a range counted from the start of the whole source,
        // so the expected bytes are cut out of the complete document and not out of the block.
        EXPECT_EQ(Bytes(r.bytes.begin() + static_cast<std::ptrdiff_t>(f->data.offset),
                        r.bytes.begin() + static_cast<std::ptrdiff_t>(f->data.end())),
                  kPng);
        EXPECT_EQ(f->locked, version >= 7);
    }
    const psd::LinkedFile* e = r.files.find("outside");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, psd::LinkKind::External);
    EXPECT_EQ(r.files.path(*e), "/Users/someone/photo.jpg");
    EXPECT_EQ(e->fileSize, 123456u);
    // The external entry has no bytes in the document. Its 123456 is the size recorded for the
    // outside file and must not turn up as a data length.
    EXPECT_EQ(e->data.length, 0u);
    EXPECT_EQ(r.files.find("alias")->kind, psd::LinkKind::Alias);
    EXPECT_EQ(r.files.find("nothing"), nullptr);
}

TEST(LinkedFiles, FileTypesByTheirSignature)
{
    // Heads with a zero byte inside are given an explicit length, because a std::string made from
    // a plain literal ends at the first zero. The HEIF literal is split after \x18 so that the f
    // of ftyp is not read as another hex digit.
    const struct {
        std::string head;
        psd::PlacedFileType type;
    } cases[] = {
        {std::string("8BPS\0\1", 6), psd::PlacedFileType::Psd},
        {std::string("8BPS\0\2", 6), psd::PlacedFileType::Psb},
        {"\x89PNG\r\n\x1a\n", psd::PlacedFileType::Png},
        {"\xFF\xD8\xFF\xE0", psd::PlacedFileType::Jpeg},
        {std::string("II*\0", 4), psd::PlacedFileType::Tiff},
        {std::string("MM\0*", 4), psd::PlacedFileType::Tiff},
        {"GIF89a", psd::PlacedFileType::Gif},
        {"BM" + std::string(12, '\0'), psd::PlacedFileType::Bmp},
        {"%PDF-1.7", psd::PlacedFileType::Pdf},
        {std::string("RIFF\1\0\0\0WEBPVP8 ", 16), psd::PlacedFileType::WebP},
        {std::string("\0\0\0\x18" "ftypheic", 12), psd::PlacedFileType::Heif},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", psd::PlacedFileType::Svg},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg/>", psd::PlacedFileType::Svg},
        {"<?xml version=\"1.0\"?><html/>", psd::PlacedFileType::Unknown},
        {"8BPS\0\3", psd::PlacedFileType::Unknown},
        {"", psd::PlacedFileType::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(psd::placedFileTypeOf(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()), c.type);
    }
    EXPECT_STREQ(psd::placedFileTypeName(psd::PlacedFileType::Jpeg), "jpeg");
    EXPECT_STREQ(psd::placedFileTypeName(psd::PlacedFileType::Psb), "psb");
}

TEST(LinkedFiles, LengthsTheBlockCannotBackAndCutBlocksAreRefused)
{
    LinkedFileSpec good;
    good.data = kPng;
    LinkedFileSpec longEntry = good;
    // Claims 1073741824 bytes in a block that holds a tiny fraction of that. A length running past
    // its container is expected as Read, while an unknown kind or version is Format.
    longEntry.lengthOverride = 1u << 30;
    LinkedFileSpec longData = good;
    longData.dataLengthOverride = 1u << 30;
    LinkedFileSpec unknownKind = good;
    unknownKind.kind = "liFX";
    LinkedFileSpec unknownVersion = good;
    unknownVersion.version = 9;
    const struct {
        const char* what;
        LinkedFileSpec spec;
        psd::Result expected;
    } cases[] = {
        {"an entry longer than its block", longEntry, psd::Result::Read},
        {"data longer than its entry", longData, psd::Result::Read},
        {"an unknown kind", unknownKind, psd::Result::Format},
        {"an unknown version", unknownVersion, psd::Result::Format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The good entry comes first, so the empty list checked below shows that a later bad entry
        // also discards the one before it.
        Read r(documentWith(fixture::linkedFilesBlock({good, c.spec})));
        EXPECT_EQ(r.result, c.expected);
        EXPECT_EQ(r.files.files.size(), 0u);
    }
    // Every cut of an entry inside its block.
    const Bytes block = fixture::linkedFilesBlock({good});
    // The block header takes 12 bytes, so the first cut, at 20, leaves 8 bytes of entry data.
    for (size_t cut = 20; cut < block.size(); cut += 3) {
        SCOPED_TRACE(cut);
        Bytes shorter(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
        const uint32_t length = static_cast<uint32_t>(cut - 12);
        // Rewrites the block's own length, big-endian at offset 8, to match the cut: for 20 bytes
        // it becomes 0, 0, 0, 8. The block is then consistent in itself, and what runs out is the
        // entry inside it.
        for (int i = 0; i < 4; ++i)
            shorter[8 + size_t(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
        Read r(documentWith(shorter));
        EXPECT_NE(r.result, psd::Result::Ok);
        EXPECT_EQ(r.files.files.size(), 0u);
    }
}

TEST(LinkedFiles, EveryFailingAllocationEndsTheReadCleanly)
{
    LinkedFileSpec a, b;
    a.data = kPng;
    b.uniqueId = "second";
    b.data = kPng;
    const Bytes bytes = documentWith(fixture::linkedFilesBlock({a, b}));
    psd::MemorySource source(bytes.data(), bytes.size());
    psd::Document document;
    // Parsed before the sweep so that the faults hit readLinkedFiles alone. The live counts are
    // taken after this, which makes what the document holds part of the baseline.
    ASSERT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), psd::Result::Ok);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    bool wrongCount = false;  // a read that succeeded without both files
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        fixture::sweepFaults(
            kind,
            [&] {
                // Local to the run, so the list is destroyed before the live counts are compared.
                psd::LinkedFiles files;
                const psd::Result result = psd::readLinkedFiles(source, document, &files);
                wrongCount = wrongCount || (result == psd::Result::Ok && files.files.size() != 2);
                return result;
            },
            [&](psd::Result result, int64_t n) {
                EXPECT_NE(result, psd::Result::Ok) << fixture::faultKindName(kind) << " " << n;
                EXPECT_FALSE(wrongCount);
                EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
            });
    }
}

}  // namespace
