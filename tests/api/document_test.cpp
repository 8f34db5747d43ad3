// Documents of the public library: opening from a path and from memory,
// what get_info reports from the header and the resources, the palette, and
// every field of get_layer, read from the structure without decoding pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"
#include "tests/api/api_document.h"
#include "tests/support/jpeg_bytes.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::ApiDocument;
using fixture::Bytes;
using fixture::ByteWriter;

// Each refusal is checked for two things: its code and a null document handed back. The live
// counts taken at the start are compared at the end, after the good open and the refused ones, so
// a refusal that left memory or a handle behind would show there.
TEST(ApiDocument, OpensFromPathAndMemoryAndRefusesWhatIsNoDocument)
{
    const Bytes good = fixture::Psd::rgb(3, 2).flatPlanes(9).build();
    fixture::TempFile file(good);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        psdfilter_document* doc = nullptr;
        ASSERT_EQ(psdfilter_open(file.c_str(), &doc), PSDFILTER_OK);
        ASSERT_NE(doc, nullptr);
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        EXPECT_EQ(info.width, 3u);
        EXPECT_EQ(info.height, 2u);
        psdfilter_close(doc);
    }
    // The code depends on how far reading gets. The GIF bytes are long enough for the whole
    // 30-byte header read, so the signature is judged and gives FORMAT. The empty input and the 20
    // bytes run out first and give READ.
    const struct {
        const char* what;
        Bytes bytes;
        int expected;
    } refused[] = {
        {"not a Photoshop file", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0},
         PSDFILTER_ERR_FORMAT},
        {"empty", Bytes{}, PSDFILTER_ERR_READ},
        {"a header cut short", Bytes(good.begin(), good.begin() + 20), PSDFILTER_ERR_READ},
        {"resources running past the end", [] {
             fixture::Psd psd = fixture::Psd::rgb(3, 2).flatPlanes(9);
             // Only the length field is changed: it announces 1000 bytes of resources where the
             // file holds far fewer, so the section's end lies past the end of the file.
             psd.resourcesLengthOverride = 1000;
             return psd.build();
         }(), PSDFILTER_ERR_READ},
    };
    for (const auto& r : refused) {
        // The pointer starts as a non-null address that is no document, so the null check below
        // proves that a refused open writes the output itself. It is never dereferenced.
        psdfilter_document* doc = reinterpret_cast<psdfilter_document*>(&file);
        const int result = psdfilter_open_memory(r.bytes.data(), r.bytes.size(), &doc);
        EXPECT_EQ(result, r.expected) << r.what;
        EXPECT_EQ(doc, nullptr) << r.what;
    }
    psdfilter_document* doc = nullptr;
    EXPECT_EQ(psdfilter_open("/nonexistent/x.psd", &doc), PSDFILTER_ERR_OPEN);
    // A directory exists and can be opened on some systems, yet it must be refused as ERR_OPEN,
    // just as a missing path is.
    EXPECT_EQ(psdfilter_open("/tmp", &doc), PSDFILTER_ERR_OPEN);
    EXPECT_EQ(psdfilter_open(nullptr, &doc), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_open(file.c_str(), nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_open_memory(nullptr, 10, &doc), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(doc, nullptr);
    // Closing null must be harmless, which lets callers close on every path without asking whether
    // the open succeeded. Other tests here rely on it after failed opens.
    psdfilter_close(nullptr);
    EXPECT_EQ(psdfilter_set_max_pixels(nullptr, 5), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_set_threads(nullptr, 1), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_get_info(nullptr, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// A failed open says what was wrong and where (psdfilter_last_error with no
// document); a failed read says it for its document.
TEST(ApiDocument, AFailureSaysWhatWasWrongAndWhere)
{
    const Bytes good = fixture::Psd::rgb(3, 2).flatPlanes(9).build();
    // Applies one edit to a fresh copy of the same 3 x 2 image, so that a case differs from a good
    // file in that edit alone and edits do not add up.
    auto edited = [](auto edit) {
        fixture::Psd psd = fixture::Psd::rgb(3, 2).flatPlanes(9);
        edit(psd);
        return psd.build();
    };
    // Code and wording are checked together. Two rows show that they are separate: the 8-byte PNG
    // signature is READ because the header is incomplete, yet the detail still names the
    // signature. Offsets that depend on the builder's layout are left out, which is why a detail
    // is matched by its start and its end.
    const struct {
        const char* what;
        Bytes bytes;
        int code;
        std::string starts, ends;  // the detail's first and last words
    } refused[] = {
        {"a GIF", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         PSDFILTER_ERR_FORMAT, "not a Photoshop file: signature 'GIF8'", ""},
        {"a PNG's signature", Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, PSDFILTER_ERR_READ,
         "not a Photoshop file: signature '\\x89PNG'", ""},
        {"no bytes", Bytes{}, PSDFILTER_ERR_READ, "empty file, not a Photoshop file", ""},
        {"a header cut short", Bytes(good.begin(), good.begin() + 20), PSDFILTER_ERR_READ,
         "truncated file: the header is incomplete (20 of 30 bytes)", ""},
        {"version 3", edited([](fixture::Psd& p) { p.version = 3; }), PSDFILTER_ERR_FORMAT, "unknown version 3", ""},
        {"57 channels", edited([](fixture::Psd& p) { p.channels = 57; }), PSDFILTER_ERR_FORMAT,
         "unsupported image: 57 channels", ""},
        {"7 bits a sample", edited([](fixture::Psd& p) { p.depth = 7; }), PSDFILTER_ERR_FORMAT,
         "unsupported image: 7 bits per sample", ""},
        {"too wide", edited([](fixture::Psd& p) { p.width = 30001; }), PSDFILTER_ERR_FORMAT,
         "the header claims 30001 x 2 pixels, more than a Photoshop file can hold (30000 x 30000)", ""},
        {"resources past the end", edited([](fixture::Psd& p) { p.resourcesLengthOverride = 1000; }),
         PSDFILTER_ERR_READ, "the image resources (1,000 bytes from byte ", "end past the end of the file at byte 58"},
        {"a layer's channel longer than the layers", edited([](fixture::Psd& p) {
             p.layers.push_back(fixture::Layer::at(0, 0, 2, 3).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
             // The second channel claims 96,000 bytes while its real data is a few samples, so its
             // end falls beyond the layer data. The detail must name channel 1, the index in the
             // layer's list, and give the size with a thousands separator.
             p.layers[0].channels[1].lengthOverride = 96000;
         }),
         PSDFILTER_ERR_READ, "layer 0, channel 1: data ends at byte ", " of 96,000"},
    };
    for (const auto& r : refused) {
        psdfilter_document* doc = nullptr;
        EXPECT_EQ(psdfilter_open_memory(r.bytes.data(), r.bytes.size(), &doc), r.code) << r.what;
        const std::string detail = psdfilter_last_error(nullptr);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; a miss gives npos, not 0.
        EXPECT_EQ(detail.rfind(r.starts, 0), 0u) << r.what << ": " << detail;
        // The length is compared first because the subtraction would wrap around for a detail
        // shorter than the expected ending. An empty ending matches whatever the detail is.
        EXPECT_TRUE(detail.size() >= r.ends.size() && detail.compare(detail.size() - r.ends.size(), r.ends.size(), r.ends) == 0)
            << r.what << ": " << detail;
    }

    // Reads: the document keeps the detail of its last failed call.
    const Bytes damaged = edited([](fixture::Psd& p) {
        // Two different unknown methods, 9 for the merged image and 7 for one layer channel, let
        // the test tell which read produced a detail. The open still succeeds, since the methods
        // matter only once pixels are read.
        p.compression = 9;
        p.layers.push_back(fixture::Layer::at(0, 0, 2, 3).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
        p.layers[0].channels[2].compression = 7;
    });
    ApiDocument doc(damaged);
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    EXPECT_STREQ(psdfilter_last_error(doc.get()), "");
    std::vector<uint8_t> pixels(3 * 2 * 4);
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 0, PSDFILTER_RGBA8, pixels.data(), 12), PSDFILTER_ERR_COMPRESSION);
    EXPECT_STREQ(psdfilter_last_error(doc.get()), "layer 0, channel 2: unknown compression 7");
    EXPECT_EQ(psdfilter_read_merged(doc.get(), PSDFILTER_RGBA8, pixels.data(), 12), PSDFILTER_ERR_COMPRESSION);
    EXPECT_STREQ(psdfilter_last_error(doc.get()), "unknown compression 9 of the merged image");
    // The file has one layer, so index 5 is out of range. The failure must also clear the detail
    // of the read before it; otherwise the caller would see the message about compression 9 beside
    // an index error.
    EXPECT_EQ(psdfilter_read_layer(doc.get(), 5, PSDFILTER_RGBA8, pixels.data(), 12), PSDFILTER_ERR_INDEX);
    EXPECT_STREQ(psdfilter_last_error(doc.get()), "") << "the code says all there is";
}

// A counting allocator of the caller's: every block of a document comes
// from it and goes back to it; a budget holds each call; a failed block is
// a failed call that leaves nothing behind.
struct CountingAllocator {
    // Guards the count and the set, since the documents under test are also read with four threads
    // and both callbacks may then run at once.
    std::mutex mutex;
    // Blocks handed out and not yet given back. It must be empty once a document is closed, after
    // a failed run too.
    std::set<void*> live;
    // Counts requests, refused ones included, so that a number from a complete run can serve as
    // the range of failAt.
    size_t made = 0;
    size_t failAt = 0;  // the nth block refused (1-based); 0 none

    // The library calls plain function pointers, so the functions are static and find their object
    // through the user pointer.
    static void* allocate(void* user, size_t bytes)
    {
        auto* self = static_cast<CountingAllocator*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The count rises before the comparison, so the first request is number 1 and a failAt of
        // 0 never matches.
        if (++self->made == self->failAt)
            return nullptr;
        void* block = std::calloc(bytes, 1);
        if (block)
            self->live.insert(block);
        return block;
    }
    static void release(void* user, void* block)
    {
        auto* self = static_cast<CountingAllocator*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // erase gives 1 only for a block that is live now. A block released twice, or one that
        // came from elsewhere, gives 0 and fails the test.
        EXPECT_EQ(self->live.erase(block), 1u) << "a block the allocator did not give";
        std::free(block);
    }
};

// A clean run counts the requests, then the same run is repeated once for each of them with that
// request refused. The second half measures the peak of one call and sets the budget just below
// and exactly at it. The last part passes malformed options.
TEST(ApiDocument, EveryBlockComesFromTheCallersAllocatorWithinTheBudget)
{
    fixture::Psd psd = fixture::Psd::rgb(64, 48).flatPlanes(5);
    psd.compression = 2;
    psd.layers.push_back(fixture::Layer::at(0, 0, 48, 64).flatChannel(0, 1, 1).flatChannel(1, 2).flatChannel(2, 3, 2));
    const Bytes bytes = psd.build();
    CountingAllocator counting;
    // The user pointer goes to both callbacks, so counting has to outlive the documents opened
    // with these options.
    const psdfilter_allocator allocator{sizeof(psdfilter_allocator), CountingAllocator::allocate,
                                        CountingAllocator::release, &counting};
    psdfilter_open_options options{};
    options.size = sizeof options;
    options.allocator = &allocator;
    // The whole life of a document: open, then the merged image, the layer and the rendering,
    // first with one thread and then with four. The first failure skips the remaining calls and is
    // the result, while the close is reached on every path, with null after a failed open.
    auto run = [&]() {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open_memory_with(bytes.data(), bytes.size(), &options, &doc);
        std::vector<uint8_t> pixels(64 * 48 * 4);
        for (int threads : {1, 4}) {
            if (rc == PSDFILTER_OK)
                rc = psdfilter_set_threads(doc, threads);
            if (rc == PSDFILTER_OK)
                rc = psdfilter_read_merged(doc, PSDFILTER_RGBA8, pixels.data(), 64 * 4);
            if (rc == PSDFILTER_OK)
                rc = psdfilter_read_layer(doc, 0, PSDFILTER_RGBA8, pixels.data(), 64 * 4);
            if (rc == PSDFILTER_OK)
                rc = psdfilter_render(doc, PSDFILTER_RGBA8, pixels.data(), 64 * 4);
        }
        psdfilter_close(doc);
        return rc;
    };
    ASSERT_EQ(run(), PSDFILTER_OK);
    const size_t blocks = counting.made;
    // A floor that keeps the sweep from passing emptily: if the library took its memory elsewhere,
    // the count would be near zero and the loop below would test almost nothing.
    EXPECT_GT(blocks, 10u);
    EXPECT_TRUE(counting.live.empty()) << counting.live.size() << " blocks left";
    for (size_t n = 1; n <= blocks; ++n) {
        // The count restarts for each run, so failAt means the nth request of that run and not of
        // the whole test.
        counting.made = 0;
        counting.failAt = n;
        const int rc = run();
        // Success is accepted beside NO_MEMORY, for a run that can do without the refused block.
        // Another code would mean that the lack of memory was reported as something else.
        EXPECT_TRUE(rc == PSDFILTER_OK || rc == PSDFILTER_ERR_NO_MEMORY) << "block " << n << ": " << rc;
        EXPECT_TRUE(counting.live.empty()) << "block " << n << ": " << counting.live.size() << " left";
    }
    // Turns refusal off again; otherwise the last n would still be armed for the documents opened
    // below.
    counting.failAt = 0;

    // The budget of each call, and its measure (a PackBits image, whose read
    // takes the same memory whatever the budget).
    const Bytes packed = [] {
        fixture::Psd p = fixture::Psd::rgb(64, 48).flatPlanes(5);
        p.compression = 1;
        return p.build();
    }();
    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open_memory_with(packed.data(), packed.size(), &options, &doc), PSDFILTER_OK);
    std::vector<uint8_t> pixels(64 * 48 * 4);
    ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGBA8, pixels.data(), 64 * 4), PSDFILTER_OK);
    // Taken straight after the merged read, so it measures what that call needed. The budget is
    // then tried at both sides of the limit: peak - 1 must refuse the same read and peak itself
    // must let it pass, which shows that the limit is inclusive.
    const uint64_t peak = psdfilter_memory_peak(doc);
    EXPECT_GT(peak, 0u);
    ASSERT_EQ(psdfilter_set_call_budget(doc, peak - 1), PSDFILTER_OK);
    EXPECT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGBA8, pixels.data(), 64 * 4), PSDFILTER_ERR_TOO_LARGE);
    // Only the words before the number are compared, as the budget itself depends on the measured
    // peak.
    EXPECT_EQ(std::string(psdfilter_last_error(doc)).rfind("the call needs more memory than its budget of ", 0), 0u)
        << psdfilter_last_error(doc);
    ASSERT_EQ(psdfilter_set_call_budget(doc, peak), PSDFILTER_OK);
    EXPECT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGBA8, pixels.data(), 64 * 4), PSDFILTER_OK);
    psdfilter_close(doc);
    EXPECT_TRUE(counting.live.empty());

    // Options that do not describe themselves are refused.
    psdfilter_open_options small = options;
    // One byte less than the structure: the size field tells the library which fields it may read,
    // so a size that does not cover them is refused.
    small.size = sizeof small - 1;
    EXPECT_EQ(psdfilter_open_memory_with(bytes.data(), bytes.size(), &small, &doc), PSDFILTER_ERR_ARGUMENT);
    psdfilter_allocator incomplete = allocator;
    incomplete.release = nullptr;
    // Starts again from the good options, so that the missing release function is the only thing
    // wrong. An allocator without it could hand out blocks but never take them back.
    small = options;
    small.allocator = &incomplete;
    EXPECT_EQ(psdfilter_open_memory_with(bytes.data(), bytes.size(), &small, &doc), PSDFILTER_ERR_ARGUMENT);
    // After the close above, doc still held the old address, so null here shows that the refused
    // opens wrote it.
    EXPECT_EQ(doc, nullptr);
}

// A document read through the caller's function: every read is the
// caller's, a failed one is a failed call, and the source is closed once
// on every path.
TEST(ApiDocument, OpensOverTheCallersSource)
{
    const Bytes bytes = fixture::Psd::rgb(5, 3).flatPlanes(77).build();
    // The state behind the callbacks. The order of the fields matters, because the sweep below
    // fills them by position: bytes, reads, failAt, closed.
    struct Reads {
        const Bytes* bytes;
        int reads = 0;
        int failAt = 0;
        int closed = 0;
    } reads{&bytes};
    psdfilter_source source{};
    source.size = sizeof source;
    source.length = bytes.size();
    // The contract of the callback is all or nothing: 0 means that count bytes were copied,
    // anything else that the read failed. The lambda captures nothing, so it converts to a
    // function pointer and gets its state through user.
    source.read = [](void* user, uint64_t offset, void* buffer, size_t count) {
        auto* r = static_cast<Reads*>(user);
        // The increment is the left operand, so a refused or out-of-range read is counted too, and
        // the numbers of the sweep match those of the clean run.
        if (++r->reads == r->failAt || offset + count > r->bytes->size())
            return -1;
        std::memcpy(buffer, r->bytes->data() + offset, count);
        return 0;
    };
    source.close = [](void* user) { ++static_cast<Reads*>(user)->closed; };
    source.user = &reads;
    psdfilter_document* doc = nullptr;
    ASSERT_EQ(psdfilter_open_source(&source, nullptr, &doc), PSDFILTER_OK);
    // 5 x 3 pixels of three bytes make 45 bytes in rows of 15, each sample the flat value 77.
    std::vector<uint8_t> pixels(5 * 3 * 3);
    ASSERT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, pixels.data(), 15), PSDFILTER_OK);
    EXPECT_EQ(pixels, std::vector<uint8_t>(45, 77));
    // The source must stay open as long as the document, because pixels are fetched from it after
    // the open; closing the document is what closes it.
    EXPECT_EQ(reads.closed, 0);
    psdfilter_close(doc);
    EXPECT_EQ(reads.closed, 1);
    const int total = reads.reads;
    // Fails each read of the clean run in turn, those of the open and those of the merged image.
    // Unlike a refused block, a failed read cannot be made up for, so ERR_READ is the only
    // accepted result.
    for (int n = 1; n <= total; ++n) {
        // Assigned in place, so source.user still points at the same object; the counts go back to
        // zero and read n is the one to fail.
        reads = Reads{&bytes, 0, n, 0};
        int rc = psdfilter_open_source(&source, nullptr, &doc);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_merged(doc, PSDFILTER_RGB8, pixels.data(), 15);
        psdfilter_close(doc);
        doc = nullptr;
        EXPECT_EQ(rc, PSDFILTER_ERR_READ) << "read " << n;
        // One close is expected wherever the failure falls: a failed open closes the source
        // itself, and after a good open psdfilter_close does it. Zero would be a leak, two a
        // double close.
        EXPECT_EQ(reads.closed, 1) << "read " << n;
    }
    reads = Reads{&bytes};
    // The source belongs to the library from the moment of the call, even when the arguments are
    // refused, so a caller must not close it again.
    EXPECT_EQ(psdfilter_open_source(&source, nullptr, nullptr), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(reads.closed, 1) << "closed when the open is refused";
}

// Info from the header, the resolution, version-info and ICC resources, the
// transparency the layer count announces.
TEST(ApiDocument, InfoFromHeaderAndResources)
{
    fixture::Psd psd = fixture::Psd::rgb(5, 4, 16);
    psd.channels = 4;
    // Four planes of 5 x 4 samples at two bytes, 40 bytes each: red, green, blue and the extra
    // channel that the negative layer count turns into transparency.
    psd.planes.assign(4, Bytes(5 * 4 * 2, 0x40));
    psd.compression = 1;
    ByteWriter resolution;
    // Values are 16.16 fixed point, so 0x8000 adds 0x8000 / 65536 = 0.5 to 300. The number after
    // each value is its unit, 1 for inches and 2 for centimetres. The library reports pixels per
    // inch, so the vertical 118 becomes 118 * 2.54 = 299.72.
    resolution.u32(300u << 16 | 0x8000).u16(1).u16(1).u32(118u << 16).u16(2).u16(2);  // 300.5 ppi, 118 ppcm
    const Bytes icc = {'f', 'a', 'k', 'e', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
    psd.resources = {{"8BIM", 1005, "", resolution.data, {}}, fixture::versionInfoResource(false),
                     fixture::iccProfileResource(icc)};
    psd.layers.push_back(fixture::Layer::at(0, 0, 1, 1).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    // The sign is a flag and the magnitude is the count: -1 means one layer, with the first extra
    // channel holding the merged image's transparency. That is why layer_count is 1 below and not
    // -1.
    psd.layerCountOverride = -1;
    ApiDocument doc(psd.build());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    const psdfilter_info info = doc.info();
    EXPECT_EQ(info.width, 5u);
    EXPECT_EQ(info.height, 4u);
    EXPECT_EQ(info.depth, 16);
    EXPECT_EQ(info.mode, PSDFILTER_MODE_RGB);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.layer_count, 1);
    EXPECT_EQ(info.compression, PSDFILTER_COMPRESSION_RLE);
    EXPECT_EQ(info.has_merged_data, 0) << "the version-info resource says the merged image is a placeholder";
    EXPECT_EQ(info.merged_has_transparency, 1) << "a negative layer count";
    EXPECT_EQ(info.has_resolution, 1);
    EXPECT_DOUBLE_EQ(info.x_resolution, 300.5);
    EXPECT_DOUBLE_EQ(info.y_resolution, 118 * 2.54);
    ASSERT_EQ(info.icc_profile_length, icc.size());
    EXPECT_EQ(Bytes(info.icc_profile, info.icc_profile + info.icc_profile_length), icc);
    EXPECT_EQ(info.has_thumbnail, 0);

    // A plain file: no resources, a real merged image, no transparency.
    ApiDocument plain(fixture::Psd::gray(2, 2).flatPlanes(1).build());
    const psdfilter_info p = plain.info();
    EXPECT_EQ(p.has_merged_data, 1);
    EXPECT_EQ(p.merged_has_transparency, 0);
    EXPECT_EQ(p.has_resolution, 0);
    EXPECT_EQ(p.icc_profile, nullptr);
    EXPECT_EQ(p.compression, PSDFILTER_COMPRESSION_RAW);
    // A file that ends before its image data holds no merged image.
    fixture::Psd cut = fixture::Psd::gray(2, 2);
    // The open must still succeed here, as header and layers can be used without a merged image;
    // -1 stands for no compression method at all and has_merged_data goes to 0.
    cut.omitImageData = true;
    ApiDocument none(cut.build());
    ASSERT_EQ(none.openResult(), PSDFILTER_OK);
    EXPECT_EQ(none.info().compression, -1);
    EXPECT_EQ(none.info().has_merged_data, 0);
}

// The file stores an indexed palette as three runs of 256 (reds, greens, blues), while the library
// returns red, green and blue side by side. The three runs differ, so a mix-up of planes or of
// order changes the checked entry.
TEST(ApiDocument, PaletteOfIndexedAndBitmapFiles)
{
    fixture::Psd indexed = fixture::Psd::withMode(2, 1, 2, 1);
    indexed.colourModeData.assign(768, 0);
    for (int i = 0; i < 256; ++i) {
        indexed.colourModeData[i] = static_cast<uint8_t>(i);
        indexed.colourModeData[256 + i] = static_cast<uint8_t>(255 - i);
        indexed.colourModeData[512 + i] = static_cast<uint8_t>(i / 2);
    }
    indexed.planes = {Bytes{0, 200}};
    ApiDocument doc(indexed.build());
    uint8_t rgb[768];
    int count = 0;
    ASSERT_EQ(psdfilter_get_palette(doc.get(), rgb, &count), PSDFILTER_OK);
    EXPECT_EQ(count, 256);
    // Entry 200 starts at byte 600 of the result. Its parts come from the loop above: red 200,
    // green 255 - 200 = 55, blue 200 / 2 = 100.
    EXPECT_EQ(rgb[3 * 200], 200);
    EXPECT_EQ(rgb[3 * 200 + 1], 55);
    EXPECT_EQ(rgb[3 * 200 + 2], 100);

    ApiDocument bitmap(fixture::Psd::bitmap(8, 1).flatPlanes(0).build());
    ASSERT_EQ(psdfilter_get_palette(bitmap.get(), rgb, &count), PSDFILTER_OK);
    EXPECT_EQ(count, 2);
    // A bitmap file carries no palette, so the two entries are made up: a 0 bit is white and a 1
    // bit is black, hence white first.
    EXPECT_EQ(Bytes(rgb, rgb + 6), (Bytes{255, 255, 255, 0, 0, 0}));

    ApiDocument rgbDoc(fixture::Psd::rgb(1, 1).flatPlanes(0).build());
    EXPECT_EQ(psdfilter_get_palette(rgbDoc.get(), rgb, &count), PSDFILTER_ERR_UNSUPPORTED);
    // count still held 2 from the bitmap, so 0 shows that the failing call resets it.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(psdfilter_get_palette(rgbDoc.get(), nullptr, &count), PSDFILTER_ERR_ARGUMENT);
}

// A layered file with every field set: names (Mac Roman and Unicode, beyond
// the BMP too), kinds, the group tree, visibility, opacities, blend keys,
// clipping, masks and ids.
TEST(ApiDocument, LayerFieldsFromTheStructure)
{
    fixture::Psd psd = fixture::Psd::rgb(20, 20).flatPlanes(0);
    // 0: pixel layer with a Mac Roman name, hidden, clipped, a mask.
    fixture::Layer pixel = fixture::Layer::at(2, 3, 12, 13).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2)
                               .flatChannel(2, 3).named("Caf\x8E \xA5");
    // Bit 0x02 set means hidden, so visible is expected to be 0.
    pixel.flags = 0x02;
    pixel.clipping = 1;
    pixel.opacity = 128;
    pixel.blendKey = "mul ";
    fixture::MaskSpec mask;
    // The order is top, left, bottom, right. The sides are 8 - 4 and 9 - 5, so the mask channel
    // below needs 4 x 4 = 16 samples.
    mask.rect = {4, 5, 8, 9};
    mask.defaultColour = 255;
    mask.flags = 0x02;  // disabled
    pixel.maskData = fixture::maskData(mask);
    fixture::Channel userMask;
    // Channel id -2 is the layer mask, as -1 is the transparency and 0 upwards are the colours.
    userMask.id = -2;
    userMask.samples = Bytes(16, 128);
    userMask.width = userMask.height = 4;
    pixel.channels.push_back(userMask);
    pixel.additional = fixture::layerIdBlock(77);
    // 1: group end divider, 2: a text layer inside, 3: the group record.
    fixture::Layer end = fixture::Layer::at(0, 0, 0, 0).named("</Layer group>");
    end.additional = fixture::sectionDividerBlock(3);
    fixture::Layer text = fixture::Layer::at(0, 0, 1, 1).flatChannel(0, 9).flatChannel(1, 9).flatChannel(2, 9)
                              .named("ascii");
    text.additional = fixture::unicodeNameBlock(u"\u00C9t\U0001F600");  // "Ét😀", beyond the BMP too
    // Eight zero bytes are no usable text data; the presence of the block's key is what makes the
    // layer a text layer.
    Bytes tySh = fixture::taggedBlock("TySh", Bytes(8, 0));
    text.additional.insert(text.additional.end(), tySh.begin(), tySh.end());
    Bytes fill = fixture::fillOpacityBlock(51);
    text.additional.insert(text.additional.end(), fill.begin(), fill.end());
    fixture::Layer group = fixture::Layer::at(0, 0, 0, 0).named("Group");
    group.additional = fixture::sectionDividerBlock(1, "pass");
    // The file lists layers from the bottom up, so a group's end divider comes before its contents
    // and the record with its name comes last. The parent of layers 1 and 2 is therefore the later
    // index 3.
    psd.layers = {pixel, end, text, group};
    const Bytes bytes = psd.build();

    ApiDocument doc(bytes);
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    ASSERT_EQ(doc.info().layer_count, 4);

    // Cleared after the open, so the counters cover just the four get_layer calls; zero for both
    // then shows that fields are handed out without reading the file or allocating.
    krnFaultReset();
    psdfilter_layer l0{}, l1{}, l2{}, l3{};
    ASSERT_EQ(psdfilter_get_layer(doc.get(), 0, &l0), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_get_layer(doc.get(), 1, &l1), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_get_layer(doc.get(), 2, &l2), PSDFILTER_OK);
    ASSERT_EQ(psdfilter_get_layer(doc.get(), 3, &l3), PSDFILTER_OK);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_READ), 0) << "properties come from the parsed structure";
    EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 0);
    krnFaultReset();

    // Mac Roman 0x8E is e acute and 0xA5 is a bullet. In UTF-8 they take two and three bytes, so a
    // name can grow when converted.
    EXPECT_STREQ(l0.name, "Caf\xC3\xA9 \xE2\x80\xA2");
    EXPECT_EQ(l0.kind, PSDFILTER_LAYER_PIXEL);
    EXPECT_EQ(l0.visible, 0);
    EXPECT_EQ(l0.opacity, 128);
    EXPECT_EQ(l0.fill_opacity, 255);
    EXPECT_STREQ(l0.blend, "mul ");
    EXPECT_EQ(l0.clipping, 1);
    EXPECT_EQ(l0.top, 2);
    EXPECT_EQ(l0.left, 3);
    EXPECT_EQ(l0.bottom, 12);
    EXPECT_EQ(l0.right, 13);
    EXPECT_EQ(l0.parent, -1);
    EXPECT_EQ(l0.has_pixels, 1);
    EXPECT_EQ(l0.has_mask, 1);
    EXPECT_EQ(l0.mask_top, 4);
    EXPECT_EQ(l0.mask_left, 5);
    EXPECT_EQ(l0.mask_bottom, 8);
    EXPECT_EQ(l0.mask_right, 9);
    EXPECT_EQ(l0.mask_default_colour, 255);
    EXPECT_EQ(l0.mask_flags, PSDFILTER_MASK_DISABLED);
    EXPECT_EQ(l0.layer_id, 77u);

    EXPECT_EQ(l1.kind, PSDFILTER_LAYER_GROUP_END);
    EXPECT_EQ(l1.has_pixels, 0);
    EXPECT_EQ(l1.parent, 3);
    // The Unicode block wins over the Pascal name "ascii". Its last character is stored as two
    // UTF-16 units, which must join into one four-byte UTF-8 sequence; converting the units singly
    // would give two invalid ones.
    EXPECT_STREQ(l2.name, "\xC3\x89t\xF0\x9F\x98\x80");
    EXPECT_EQ(l2.kind, PSDFILTER_LAYER_TEXT);
    EXPECT_EQ(l2.fill_opacity, 51);
    EXPECT_EQ(l2.parent, 3);
    EXPECT_EQ(l2.has_mask, 0);
    EXPECT_EQ(l3.kind, PSDFILTER_LAYER_GROUP_START);
    EXPECT_STREQ(l3.name, "Group");
    EXPECT_STREQ(l3.blend, "pass") << "a group's blend key from its divider";
    EXPECT_EQ(l3.parent, -1);
    EXPECT_EQ(l3.has_pixels, 0);

    psdfilter_layer out{};
    EXPECT_EQ(psdfilter_get_layer(doc.get(), 4, &out), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_layer(doc.get(), -1, &out), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_layer(doc.get(), 0, nullptr), PSDFILTER_ERR_ARGUMENT);
}

// JPEG bytes of a thumbnail resource.
Bytes jpegOf(uint32_t width, uint32_t height, const Bytes& rgb)
{
    return fixture::makeJpeg(width, height, rgb);
}

// A thumbnail resource of raw rows (format 0) rather than JPEG.
fixture::Resource rawThumbnailResource(uint32_t width, uint32_t height, const Bytes& rows)
{
    fixture::Resource r = fixture::thumbnailResource(width, height, rows);
    // The field is big-endian, so clearing byte 3 alone turns the builder's 1 (JPEG) into 0.
    r.data[3] = 0;  // the format field's last byte: 0 raw
    return r;
}

// A name is all its characters, NUL ones too, with its length beside the C
// string; a Unicode name of no characters (and no text behind it) is empty.
TEST(ApiDocument, NamesWithNulCharactersAndNamesOfNone)
{
    struct Case {
        const char* what;
        std::string pascal;
        // nullopt writes no Unicode block at all, while an empty string writes a block of no
        // characters; the two are different inputs.
        std::optional<std::u16string> unicode;
        std::string expected;
    };
    // Lengths are given explicitly, because a string built from a bare literal would stop at the
    // NUL. The Unicode name has 3 units but 4 bytes in UTF-8, since the accented letter takes two.
    const Case cases[] = {
        {"Pascal name with a NUL", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
        {"Unicode name with a NUL", "x", std::u16string(u"x\0\u00E9", 3), std::string("x\0\xC3\xA9", 4)},
        {"Mac Roman, the last name", "\x8E\x8E", std::nullopt, "\xC3\xA9\xC3\xA9"},
        {"Unicode name of no characters", "", std::u16string(), ""},
    };
    for (const Case& c : cases) {
        fixture::Psd psd = fixture::Psd::rgb(2, 2).flatPlanes(0);
        fixture::Layer layer = fixture::Layer::at(0, 0, 1, 1).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
        layer.name = c.pascal;
        if (c.unicode)
            layer.additional = fixture::unicodeNameBlock(*c.unicode);
        psd.layers = {layer};
        ApiDocument doc(psd.build());
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK) << c.what;
        const char* name = nullptr;
        // A value no case expects, so the empty name proves that the length is written as 0 and
        // not left alone.
        size_t length = 99;
        ASSERT_EQ(psdfilter_get_layer_name(doc.get(), 0, &name, &length), PSDFILTER_OK) << c.what;
        EXPECT_EQ(std::string(name, length), c.expected) << c.what;
        EXPECT_EQ(name[length], '\0') << c.what;
        psdfilter_layer fields{};
        ASSERT_EQ(psdfilter_get_layer(doc.get(), 0, &fields), PSDFILTER_OK);
        // Compares addresses, not text: both calls must hand out the same stored string.
        EXPECT_EQ(fields.name, name) << c.what;
        EXPECT_EQ(psdfilter_get_layer_name(doc.get(), 1, &name, &length), PSDFILTER_ERR_INDEX);
        EXPECT_EQ(psdfilter_get_layer_name(doc.get(), 0, nullptr, &length), PSDFILTER_ERR_ARGUMENT);
    }
}

// One flat colour goes through three encodings. Red and blue differ widely (250 and 10), so
// swapped channels cannot pass within the tolerance, and a flat image keeps the JPEG loss small
// enough for a tolerance of 3.
TEST(ApiDocument, ThumbnailsJpegAndRawInBothOrders)
{
    const uint32_t w = 16, h = 8;
    Bytes rgb(w * h * 3);
    for (uint32_t i = 0; i < w * h; ++i) {
        rgb[3 * i] = 250;
        rgb[3 * i + 1] = 120;
        rgb[3 * i + 2] = 10;
    }
    const Bytes jpeg = jpegOf(w, h, rgb);
    auto fileWith = [&](const fixture::Resource& resource) {
        fixture::Psd psd = fixture::Psd::rgb(4, 4).flatPlanes(0);
        psd.resources = {resource};
        return psd.build();
    };
    struct Case {
        const char* what;
        fixture::Resource resource;
        uint8_t red, blue;
    };
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x)
            raw.insert(raw.end(), {250, 120, 10});
        // Pads a row to a multiple of four bytes. At 16 pixels a row is 384 bits, (384 + 31) / 32
        // * 4 = 48 bytes, just what the pixels take, so nothing is added; at 17 pixels it would be
        // 52 - 51 = 1 byte.
        raw.resize(raw.size() + ((w * 24 + 31) / 32 * 4 - w * 3));
    }
    // Resource 1033 keeps its pixels blue first. The same JPEG is stored in both resources, so for
    // the older one the expected red and blue change places.
    const Case cases[] = {
        {"JPEG, newer resource", fixture::thumbnailResource(w, h, jpeg), 250, 10},
        {"JPEG, older resource (blue first)", fixture::thumbnailResource(w, h, jpeg, 1033), 10, 250},
        {"raw rows", rawThumbnailResource(w, h, raw), 250, 10},
    };
    for (const Case& c : cases) {
        ApiDocument doc(fileWith(c.resource));
        ASSERT_EQ(doc.openResult(), PSDFILTER_OK) << c.what;
        const psdfilter_info info = doc.info();
        ASSERT_EQ(info.has_thumbnail, 1) << c.what;
        EXPECT_EQ(info.thumbnail_width, w);
        EXPECT_EQ(info.thumbnail_height, h);
        Bytes pixels(w * h * 4, 0);
        ASSERT_EQ(psdfilter_read_thumbnail(doc.get(), PSDFILTER_RGBA8, pixels.data(), w * 4), PSDFILTER_OK) << c.what;
        for (uint32_t i = 0; i < w * h; ++i) {
            EXPECT_NEAR(pixels[4 * i], c.red, 3) << c.what << " pixel " << i;
            EXPECT_NEAR(pixels[4 * i + 1], 120, 3) << c.what;
            EXPECT_NEAR(pixels[4 * i + 2], c.blue, 3) << c.what;
            EXPECT_EQ(pixels[4 * i + 3], 255) << c.what;
        }
        // A row of 16 RGB pixels needs 48 bytes and 47 are offered. The GRAY8 call below has a
        // sufficient stride, so there the format itself is refused.
        EXPECT_EQ(psdfilter_read_thumbnail(doc.get(), PSDFILTER_RGB8, pixels.data(), w * 3 - 1), PSDFILTER_ERR_ARGUMENT);
        EXPECT_EQ(psdfilter_read_thumbnail(doc.get(), PSDFILTER_GRAY8, pixels.data(), w), PSDFILTER_ERR_ARGUMENT);
        // A stride this large cannot be multiplied by the 8 rows without overflowing size_t, so it
        // has to be refused before an address is computed from it.
        EXPECT_EQ(psdfilter_read_thumbnail(doc.get(), PSDFILTER_RGB8, pixels.data(), SIZE_MAX / 2 + 1),
                  PSDFILTER_ERR_ARGUMENT);
    }

    Bytes corrupt = jpeg;
    corrupt.resize(corrupt.size() / 3);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    {
        ApiDocument broken(fileWith(fixture::thumbnailResource(w, h, corrupt)));
        Bytes pixels(w * h * 3);
        EXPECT_EQ(psdfilter_read_thumbnail(broken.get(), PSDFILTER_RGB8, pixels.data(), w * 3), PSDFILTER_ERR_READ);
        // The resource's header says 17 pixels wide but the JPEG inside is 16. The caller sizes
        // the buffer by the header, so a disagreement is a read error.
        ApiDocument wrongSize(fileWith(fixture::thumbnailResource(w + 1, h, jpeg)));
        EXPECT_EQ(psdfilter_read_thumbnail(wrongSize.get(), PSDFILTER_RGB8, pixels.data(), (w + 1) * 3),
                  PSDFILTER_ERR_READ);
        // A file without a thumbnail is told apart from one whose thumbnail is damaged: NO_PIXELS
        // here, READ above.
        ApiDocument none(fixture::Psd::rgb(4, 4).flatPlanes(0).build());
        EXPECT_EQ(psdfilter_read_thumbnail(none.get(), PSDFILTER_RGB8, pixels.data(), w * 3), PSDFILTER_ERR_NO_PIXELS);
    }
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

// Every allocation and read of open, info, the layers' properties and the
// thumbnail can fail: each failure is a code (or is made up for, where an
// array's growth falls back to a smaller block), never a crash, and nothing
// stays live.
TEST(ApiDocument, FaultSweepOverOpenInfoAndLayers)
{
    fixture::Psd psd = fixture::Psd::rgb(6, 6).flatPlanes(3);
    Bytes thumbnailPixels(8 * 4 * 3, 90);
    psd.resources = {fixture::iccProfileResource(Bytes(40, 7)), fixture::versionInfoResource(true),
                     fixture::thumbnailResource(8, 4, jpegOf(8, 4, thumbnailPixels))};
    for (int i = 0; i < 3; ++i)
        psd.layers.push_back(fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3)
                                 .named(std::string("L").append(std::to_string(i))));
    const Bytes bytes = psd.build();
    fixture::TempFile file(bytes);
    // The sequence under test, stopping at the first failure. The layer loop depends on rc as well
    // as on the count, and the close runs whatever happened.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = fixture::openCounted(bytes.data(), bytes.size(), &doc);
        psdfilter_info info{};
        if (rc == PSDFILTER_OK)
            rc = psdfilter_get_info(doc, &info);
        for (int i = 0; rc == PSDFILTER_OK && i < info.layer_count; ++i) {
            psdfilter_layer layer;
            rc = psdfilter_get_layer(doc, i, &layer);
        }
        Bytes thumbnail(8 * 4 * 3);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_thumbnail(doc, PSDFILTER_RGB8, thumbnail.data(), 8 * 3);
        psdfilter_close(doc);
        return rc;
    };
    // A clean run comes before the baseline, so that anything a first run sets up for good is
    // already counted and not taken for a leak.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        fixture::sweepFaults(kind, run, [&](auto result, int64_t n) {
            // A failure has to be one of the library's named codes; the name PSDFILTER_UNKNOWN
            // marks a number that is none of them.
            EXPECT_TRUE(result == PSDFILTER_OK || std::strcmp(psdfilter_error_name(result), "PSDFILTER_UNKNOWN") != 0)
                << fixture::faultKindName(kind) << " " << n;
            // A failed allocation may be made up for, a failed read may not: success here would
            // mean that missing data was passed off as real.
            if (kind == KRN_FAULT_READ) {
                EXPECT_LT(result, 0) << "read " << n << " failed unnoticed";
            }
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace
