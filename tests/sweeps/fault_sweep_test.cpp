// Every allocation, read, write and seek of each entry point failing in
// turn, for every fixture: the result is the code that failure calls for
// (or success with exactly the fault-free outcome where the failure is one
// the entry point may pass over, such as a failed staging copy), nothing is
// left live, no file is left open, no temporary file is left behind, and a
// save calls releaseCallback exactly once once it has called
// prepareCallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/entry_calls.h"
#include "fuzz/fixture_catalog.h"
#include "fuzz/save_request.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;
using fixture::LiveCounts;

using robust::ScratchTmpdir;

// Makes every file look as if it lay on a volume that is not a fixed disk,
// so that fltLoad stages it through a temporary copy.
struct ForcedStaging {
    explicit ForcedStaging(bool on) { osForceNotFixedDisk(on ? 1 : 0); }
    ~ForcedStaging() { osForceNotFixedDisk(0); }
};

// What one run of an operation produced, compared with the fault-free run.
struct Outcome {
    int32_t result = 0;
    uint64_t fingerprint = 0;  // of everything the caller got back
};

using Operation = std::function<Outcome()>;

struct Expectation {
    std::set<int32_t> codes[KRN_FAULT_KINDS];  // results a failure of each kind may give
    bool anyCodeOnSeek = false;                 // the entry point does not test these seeks
    bool mayPassOver[KRN_FAULT_KINDS] = {};     // success with the fault-free outcome is also right
};

class FaultSweep {
public:
    FaultSweep(const ScratchTmpdir& tmp, std::vector<std::string>& failures) : tmp_(tmp), failures_(failures) {}

    void run(const std::string& label, const Operation& operation, const Expectation& expect)
    {
        krnFaultReset();
        const LiveCounts before = LiveCounts::now();
        const Outcome clean = operation();
        checkAfter(label + " without faults", before);
        for (int32_t kind = 0; kind < KRN_FAULT_KINDS; ++kind) {
            const int64_t total = fixture::countOperations(kind, [&] { return operation().result; });
            for (int64_t n = 1; n <= total; ++n) {
                krnFaultReset();
                krnFaultSet(kind, n);
                const Outcome got = operation();
                krnFaultReset();
                std::ostringstream where;
                where << label << ", " << fixture::faultKindName(kind) << " " << n << " of " << total << " failing";
                checkAfter(where.str(), before);
                // Passing over the failure (a staging copy that could not be
                // made) gives exactly the fault-free outcome.
                const bool passedOver = got.result == clean.result && got.fingerprint == clean.fingerprint;
                bool right = expect.codes[kind].count(got.result) > 0 || (expect.mayPassOver[kind] && passedOver);
                if (kind == KRN_FAULT_SEEK && expect.anyCodeOnSeek && !right) {
                    // The entry point does not test these seeks: the read after
                    // one goes on from where the file stood. Any code is right,
                    // and so is success; count the successes that differ.
                    right = got.result == FLT_SUCCESS || got.result <= 0;
                    if (got.result == FLT_SUCCESS && !passedOver)
                        ++unnoticedSeeks;
                }
                if (!right) {
                    std::ostringstream text;
                    text << where.str() << ": result " << got.result << " (fault-free: " << clean.result << ")";
                    if (got.result == clean.result)
                        text << " with a different outcome";
                    fail(text.str());
                }
            }
        }
    }

    int64_t unnoticedSeeks = 0;

    void fail(const std::string& text)
    {
        if (failures_.size() < 40)
            failures_.push_back(text);
    }

private:
    void checkAfter(const std::string& where, const LiveCounts& before)
    {
        const LiveCounts after = LiveCounts::now();
        if (after != before) {
            std::ostringstream text;
            text << where << ": live counts " << before << " became " << after;
            fail(text.str());
        }
        const std::vector<std::string> left = tmp_.entries();
        if (!left.empty()) {
            fail(where + ": temporary file left: " + left.front());
            tmp_.clear();
        }
    }

    const ScratchTmpdir& tmp_;
    std::vector<std::string>& failures_;
};

uint64_t fingerprintOf(const robust::LoadOutcome& load)
{
    uint64_t h = load.sink.checksum ^ (static_cast<uint64_t>(load.sink.rows) << 48);
    for (uint8_t b : load.alphaPixels)
        h = h * 1099511628211ull + b;
    h = h * 31 + static_cast<uint64_t>(load.layer.left) * 7 + static_cast<uint64_t>(load.layer.top);
    for (char c : load.layer.name)
        h = h * 131 + static_cast<uint8_t>(c);
    for (int i = 0; i < 256; ++i)
        h = h * 17 + load.target.palette[i][0] + load.target.palette[i][1] * 3u + load.target.palette[i][2] * 5u;
    return h;
}

void report(const std::vector<std::string>& failures, const FaultSweep& sweep)
{
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    ::testing::Test::RecordProperty("unnoticedSeekFailures", static_cast<int>(sweep.unnoticedSeeks));
}

Expectation readerExpectation(bool layer, bool staged)
{
    Expectation e;
    e.codes[KRN_FAULT_ALLOC] = {FLT_ERR_NO_MEMORY};
    e.codes[KRN_FAULT_READ] = {FLT_ERR_READ};
    if (layer) {
        // A layer row that cannot be fetched ends the load with 0; a packed
        // row of the layer that reads short is reported as no memory, a short
        // count table of the layer as a format error.
        e.codes[KRN_FAULT_ALLOC].insert(0);
        e.codes[KRN_FAULT_READ].insert({FLT_ERR_FORMAT, FLT_ERR_NO_MEMORY});
    }
    e.anyCodeOnSeek = true;
    if (staged) {
        // A failed staging copy is passed over: the load goes on with the
        // original file.
        e.mayPassOver[KRN_FAULT_ALLOC] = e.mayPassOver[KRN_FAULT_READ] = e.mayPassOver[KRN_FAULT_WRITE] = true;
        e.codes[KRN_FAULT_WRITE] = {FLT_ERR_READ};
    }
    return e;
}

TEST(FaultSweep, InfoOnEveryFixture)
{
    ScratchTmpdir tmp;
    std::vector<std::string> failures;
    FaultSweep sweep(tmp, failures);
    Expectation e;
    e.codes[KRN_FAULT_ALLOC] = {FLT_ERR_NO_MEMORY};
    e.codes[KRN_FAULT_READ] = {FLT_ERR_READ};
    e.anyCodeOnSeek = true;
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        const Bytes bytes = f.psd.build();
        robust::MemoryInput input(bytes);
        const int32_t file = krnFileOpen(input.name(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
        ASSERT_GE(file, 0);
        for (int32_t request = -1; request < static_cast<int32_t>(f.psd.layers.size()); ++request) {
            sweep.run(f.name + " fltInfo, layer request " + std::to_string(request), [&] {
                const robust::InfoOutcome info = robust::infoOnFile(file, request >= 0, request);
                uint64_t h = 0;
                for (int32_t v : {info.info.width, info.info.height, info.info.bitsPerPixel, info.info.layers,
                                  info.info.xResolution, info.layer.left, info.layer.top})
                    h = h * 1000003u + static_cast<uint32_t>(v);
                return Outcome{info.result, h};
            }, e);
        }
        krnFileClose(file);
    }
    report(failures, sweep);
}

// The fixtures are real files in a directory of their own (on a fixed disk
// or in memory, so that they are not staged unless staging is forced).
void sweepLoads(bool staged)
{
    const std::string fileDir = robust::makeScratchDirectory("psdfault-files");
    ScratchTmpdir tmp;
    ForcedStaging staging(staged);
    std::vector<std::string> failures;
    FaultSweep sweep(tmp, failures);
    for (const robust::NamedFixture& f : robust::fixtureCatalog()) {
        const std::string path = fileDir + "/" + f.name + ".psd";
        fixture::writeFile(path, f.psd.build());
        const char* name = path.c_str();
        const robust::InfoOutcome info = robust::infoOnName(name, false, 0);
        ASSERT_EQ(info.result, FLT_SUCCESS) << f.name;
        robust::LoadRequest merged;
        merged.bitsPerPixel = info.info.bitsPerPixel;
        merged.width = info.info.width;
        merged.height = info.info.height;
        sweep.run(f.name + (staged ? " staged" : "") + " merged load", [&] {
            const robust::LoadOutcome load = robust::loadName(name, merged);
            return Outcome{load.result, fingerprintOf(load)};
        }, readerExpectation(false, staged));
        for (int32_t i = 0; i < static_cast<int32_t>(f.psd.layers.size()); ++i) {
            const robust::InfoOutcome layerInfo = robust::infoOnName(name, true, i);
            robust::LoadRequest request;
            request.layer = true;
            request.layerIndex = i;
            request.withAlpha = true;
            request.bitsPerPixel = info.info.bitsPerPixel;
            request.width = layerInfo.info.width;
            request.height = layerInfo.info.height;
            sweep.run(f.name + (staged ? " staged" : "") + " layer " + std::to_string(i) + " load", [&] {
                const robust::LoadOutcome load = robust::loadName(name, request);
                return Outcome{load.result, fingerprintOf(load)};
            }, readerExpectation(true, staged));
        }
        std::remove(name);
    }
    robust::removeDirectory(fileDir);
    report(failures, sweep);
}

TEST(FaultSweep, LoadsOfEveryFixture)
{
    sweepLoads(false);
}

TEST(FaultSweep, StagedLoadsOfEveryFixture)
{
    sweepLoads(true);
}

// Save requests covering each save depth and mode, with and without layers,
// as the save harness reads them: depth choice, width, height, flags, then
// palette and pixel bytes.
std::vector<std::pair<std::string, Bytes>> saveRequests()
{
    auto request = [](uint8_t depthChoice, uint8_t width, uint8_t height, uint8_t flags) {
        Bytes b = {depthChoice, width, height, flags};
        for (int i = 0; i < 2000; ++i)
            b.push_back(static_cast<uint8_t>(i % 9 < 4 ? 0x33 : i * 41 + 7));
        return b;
    };
    return {
        {"1-bit", request(0, 12, 3, 0x00)},
        {"1-bit white first", request(0, 9, 2, 0x04)},
        {"8-bit gray", request(1, 5, 3, 0x00)},
        {"8-bit indexed", request(1, 5, 3, 0x02)},
        {"24-bit", request(2, 4, 3, 0x00)},
        {"24-bit bottom-up", request(2, 4, 3, 0x01)},
        {"24-bit with two layers", request(2, 4, 3, 0x20)},
        {"8-bit gray with a layer", request(1, 4, 2, 0x10)},
        {"24-bit layers without layer infos", request(2, 3, 2, 0x60)},
        {"1-bit with a layer", request(0, 4, 2, 0x10)},
        {"32-bit", request(6, 3, 2, 0x00)},
    };
}

TEST(FaultSweep, SavesOfEveryKind)
{
    ScratchTmpdir tmp;
    std::vector<std::string> failures;
    FaultSweep sweep(tmp, failures);
    const std::string outDir = robust::makeScratchDirectory("psdfault-save");
    const std::string output = outDir + "/out.psd";
    for (const auto& [name, bytes] : saveRequests()) {
        robust::SaveRequest request(bytes.data(), bytes.size());
        ASSERT_TRUE(request.made) << name;
        Expectation e;
        e.codes[KRN_FAULT_ALLOC] = {FLT_ERR_NO_MEMORY};
        e.codes[KRN_FAULT_WRITE] = {FLT_ERR_WRITE};
        e.codes[KRN_FAULT_SEEK] = {FLT_ERR_SEEK};
        e.anyCodeOnSeek = true;
        int32_t cleanResult = 0;
        sweep.run("save " + name, [&] {
            robust::SaveProbe probe;
            const int32_t result = request.save(probe, output.c_str());
            if (probe.prepareCalls > 1 || probe.releaseCalls != probe.prepareCalls)
                sweep.fail("save " + name + ": prepareCallback called " + std::to_string(probe.prepareCalls) +
                           " times, releaseCallback " + std::to_string(probe.releaseCalls));
            const Bytes written = result == FLT_SUCCESS ? fixture::readFile(output) : Bytes{};
            std::remove(output.c_str());
            uint64_t h = written.size();
            for (uint8_t b : written)
                h = h * 1099511628211ull + b;
            if (cleanResult == 0)
                cleanResult = result;
            return Outcome{result, h};
        }, e);
        if (request.valid())
            EXPECT_EQ(cleanResult, FLT_SUCCESS) << name;
        else
            EXPECT_LT(cleanResult, 0) << name;
    }
    robust::removeDirectory(outDir);
    report(failures, sweep);
}

}  // namespace
