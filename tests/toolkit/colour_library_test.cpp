// The colour library: converters from CMYK ink and 8-bit Lab to RGB rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/psd_builder.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::LiveCounts;

// The parameter record and blocks as the load driver fills them.
struct Parameters {
    // Version 50 is the value the converter accepts; the refusal test below shows that 49 is
    // turned down.
    ClrGeneralBlock general{50, {}};
    ClrCmykBlock cmyk{12, 250, 1};
    ClrLabBlock lab{32, 16, 0, 100, 130, 260, 130, 260};
    ClrParameters record{};

    // The constructor stores pointers to this object's own blocks in `record`. A copy would still
    // point into the original, so pass a `Parameters` by reference and keep it alive through the
    // create call.
    explicit Parameters(int32_t sourceSpace)
    {
        // Any space other than CMYK gets the Lab kind and the Lab block, so a caller that wants an
        // RGB source has to pass one of the two real spaces here.
        const int32_t kind = sourceSpace == CLR_SPACE_CMYK ? CLR_KIND_CMYK : CLR_KIND_LAB;
        record.size = 820;
        record.sourceKind = kind;
        record.general = &general;
        // Just one of the two colour blocks is attached; the other pointer stays null from the
        // `record{}` initialiser.
        if (sourceSpace == CLR_SPACE_CMYK)
            record.cmyk = &cmyk;
        else
            record.lab = &lab;
        // The record carries its kind twice, and creation fails when the two differ, so both must
        // be set from the same value.
        record.sourceKindAgain = kind;
        record.bitsPerSample = 8;
    }
};

// A converter made as the load driver makes it; freed at the end of scope.
struct Converter {
    ClrConverter* handle = nullptr;
    // Kept so that a test can assert on it before it calls `convert`, because a constructor cannot
    // report the failure itself.
    int32_t result = 0;
    explicit Converter(int32_t sourceSpace)
    {
        // The parameters live only until this constructor returns, while the handle is used
        // afterwards. These tests therefore also depend on the converter not reading the record
        // after creation.
        Parameters parameters(sourceSpace);
        result = clrConverterCreate(&handle, sourceSpace, CLR_SPACE_RGB, &parameters.record);
    }
    // The destructor frees the handle, so a copy would free it a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // After a failed creation the handle is null, which `clrConverterFree` accepts.
    ~Converter() { clrConverterFree(handle); }

    Bytes convert(const Bytes& source, int32_t pixels) const
    {
        // Three output bytes per pixel, filled with 0xEE beforehand so that a byte the converter
        // skips is unlikely to pass for a colour.
        Bytes out(static_cast<size_t>(pixels) * 3, 0xEE);
        // This has to be EXPECT and not ASSERT: gtest's ASSERT macros return without a value,
        // which does not compile in a function that returns `Bytes`.
        EXPECT_EQ(clrConvert(handle, source.data(), out.data(), pixels, 1, 0, 0), FLT_SUCCESS);
        return out;
    }
};

// Lab (D50) to 8-bit sRGB by the textbook formulas, independent of lcms2:
// CIE Lab to XYZ, the Bradford-adapted sRGB matrix for a D50 white, the sRGB
// transfer curve. `inGamut` tells whether no channel had to be clipped.
std::array<int, 3> referenceLabToSrgb(double L, double a, double b, bool* inGamut = nullptr)
{
    // White (L 100, a 0, b 0) gives 1 for all three values; black gives 16 / 116 = 4 / 29 for all
    // three.
    const double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
    const auto finv = [](double t) {
        constexpr double delta = 6.0 / 29.0;
        // Below 6/29 the cube gives way to a straight line that reaches zero at t = 4/29. That is
        // why L 0 with neutral a and b comes out as exactly black.
        return t > delta ? t * t * t : 3.0 * delta * delta * (t - 4.0 / 29.0);
    };
    // The factors are the D50 white point, so neutral colours land on the white's own proportions
    // and the matrix below turns them into equal channels.
    const double X = 0.9642 * finv(fx), Y = 1.0 * finv(fy), Z = 0.8249 * finv(fz);
    const double linear[3] = {
        3.1338561 * X - 1.6168667 * Y - 0.4906146 * Z,
        -0.9787684 * X + 1.9161415 * Y + 0.0334540 * Z,
        0.0719453 * X - 0.2289914 * Y + 1.4052427 * Z,
    };
    std::array<int, 3> out{};
    bool inside = true;
    for (int i = 0; i < 3; ++i) {
        double v = linear[i];
        // The margin of 0.002 keeps rounding in the matrix from marking edge colours as outside.
        // White, for example, has a linear red of about 1.00009.
        if (v < -0.002 || v > 1.002)
            inside = false;
        // Clipping must come before the transfer curve, because `std::pow` of a negative base with
        // a fractional exponent is NaN.
        v = std::clamp(v, 0.0, 1.0);
        // The curve has a linear foot and a power part. A linear value of 0.2159 encodes to about
        // 0.502, which is 128 of 255.
        const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
        out[i] = static_cast<int>(std::lround(encoded * 255.0));
    }
    if (inGamut)
        *inGamut = inside;
    return out;
}

// The 8-bit PSD encoding of a Lab colour.
Bytes encodeLab(double L, double a, double b)
{
    // L is stretched from 0..100 to 0..255, while a and b are only shifted by 128. For L 53.59
    // that gives 136.65, stored as 137. Values of a or b that round outside -128..127 do not fit
    // the byte.
    return {static_cast<uint8_t>(std::lround(L * 255.0 / 100.0)), static_cast<uint8_t>(std::lround(a + 128.0)),
            static_cast<uint8_t>(std::lround(b + 128.0))};
}

// ---------------------------------------------------------------------------
// Lab
// ---------------------------------------------------------------------------

struct LabCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must be unique within the suite.
    const char* name;
    double L, a, b;
    std::array<int, 3> rgb;
    // Largest allowed difference per channel. It is zero where the 8-bit encoding is exact, as for
    // black and white, and larger where rounding L, a and b moves the colour.
    int tolerance;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const LabCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture has no state; it only binds the parameter type to the suite name.
class LabColours : public testing::TestWithParam<LabCase> {};

TEST_P(LabColours, KnownColoursComeOutAsSrgb)
{
    const LabCase& c = GetParam();
    Converter converter(CLR_SPACE_LAB);
    // ASSERT stops the test here, so that a failed creation does not go on to convert with a null
    // handle.
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    const Bytes rgb = converter.convert(encodeLab(c.L, c.a, c.b), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(rgb[i], c.rgb[i], c.tolerance) << "channel " << i;
}

// Photoshop's Lab is relative to D50, so sRGB's primaries have the D50 Lab
// values below (Bradford adaptation), not the D65 ones.
INSTANTIATE_TEST_SUITE_P(
    Colours, LabColours,
    testing::Values(LabCase{"White", 100, 0, 0, {255, 255, 255}, 0},
                    LabCase{"Black", 0, 0, 0, {0, 0, 0}, 0},
                    // sRGB 128 gray has L 53.59; its 8-bit encoding is 137 (L 53.73).
                    LabCase{"MidGray", 53.59, 0, 0, {128, 128, 128}, 1},
                    // The primaries lose a little in the 8-bit encoding (whole
                    // units of a and b); near 0 sRGB is steep, so green's red
                    // comes out near 10.
                    LabCase{"Red", 54.29, 80.81, 69.89, {255, 0, 0}, 3},
                    LabCase{"Green", 87.82, -79.29, 80.99, {0, 255, 0}, 12},
                    LabCase{"Blue", 29.57, 68.30, -112.03, {0, 0, 255}, 3}),
    [](const testing::TestParamInfo<LabCase>& info) { return std::string(info.param.name); });

// Converts the whole grid in one call and then compares it with `referenceLabToSrgb` pixel by
// pixel. `source` and `expected` are filled in step, so pixel i starts at byte 3 * i of both rows.
TEST(LabConverter, AgreesWithTheTextbookFormulasOverAGrid)
{
    Converter converter(CLR_SPACE_LAB);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    Bytes source;
    std::vector<std::array<int, 3>> expected;
    // Both steps divide 255, so the ends of each axis are included: 18 lightness values times 16
    // times 16 gives 4608 pixels.
    for (int L = 0; L <= 255; L += 15)
        for (int a = 0; a <= 255; a += 17)
            for (int b = 0; b <= 255; b += 17) {
                // Colours outside sRGB are clipped channel by channel, as
                // the reference does.
                const auto rgb = referenceLabToSrgb(L * 100.0 / 255.0, a - 128.0, b - 128.0);
                source.insert(source.end(), {uint8_t(L), uint8_t(a), uint8_t(b)});
                expected.push_back(rgb);
            }
    // Guards against a changed loop that would leave little or nothing to compare and still pass.
    ASSERT_GT(expected.size(), 1000u);
    const int32_t pixels = static_cast<int32_t>(expected.size());
    const Bytes rgb = converter.convert(source, pixels);
    int worst = 0;
    for (int32_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const int error = std::abs(int(rgb[3 * i + c]) - expected[i][c]);
            worst = std::max(worst, error);
            // Two steps of 255 are allowed for the differences in rounding and constants between
            // the two calculations.
            EXPECT_LE(error, 2) << "Lab bytes " << int(source[3 * i]) << ", " << int(source[3 * i + 1]) << ", "
                                << int(source[3 * i + 2]) << " channel " << c;
        }
    // Stores the largest error in the test report, so a drift within the tolerance can still be
    // noticed.
    RecordProperty("worstError", worst);
}

TEST(LabConverter, ConvertsWholeRowsAndStaysWithinThePixelCount)
{
    Converter converter(CLR_SPACE_LAB);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    // White, black, white: with a and b at 128 the colour is neutral and the first byte alone
    // decides the lightness.
    const Bytes source = {255, 128, 128, 0, 128, 128, 255, 128, 128};
    // There is room for four pixels but only three are converted, so the last three bytes must
    // still read 0xEE afterwards.
    Bytes out(12, 0xEE);
    ASSERT_EQ(clrConvert(converter.handle, source.data(), out.data(), 3, 1, 0, 0), FLT_SUCCESS);
    EXPECT_EQ(out, (Bytes{255, 255, 255, 0, 0, 0, 255, 255, 255, 0xEE, 0xEE, 0xEE}));
}

// ---------------------------------------------------------------------------
// CMYK
// ---------------------------------------------------------------------------

struct CmykCase {
    const char* name;
    std::array<uint8_t, 4> ink;  // cyan, magenta, yellow, black
    std::array<uint8_t, 3> rgb;
};

void PrintTo(const CmykCase& c, std::ostream* out)
{
    *out << c.name;
}

class CmykColours : public testing::TestWithParam<CmykCase> {};

// Each channel is (255 - ink) * (255 - black) / 255, rounded to nearest, with cyan acting on red,
// magenta on green and yellow on blue. Integer results leave no room for a tolerance, so the
// comparison is exact.
TEST_P(CmykColours, InkBecomesWhatItLeavesOfThePaper)
{
    const CmykCase& c = GetParam();
    Converter converter(CLR_SPACE_CMYK);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    EXPECT_EQ(converter.convert(Bytes(c.ink.begin(), c.ink.end()), 1), Bytes(c.rgb.begin(), c.rgb.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Colours, CmykColours,
    testing::Values(CmykCase{"NoInkIsWhite", {0, 0, 0, 0}, {255, 255, 255}},
                    CmykCase{"FullBlack", {0, 0, 0, 255}, {0, 0, 0}},
                    CmykCase{"Cyan", {255, 0, 0, 0}, {0, 255, 255}},
                    CmykCase{"Magenta", {0, 255, 0, 0}, {255, 0, 255}},
                    CmykCase{"Yellow", {0, 0, 255, 0}, {255, 255, 0}},
                    CmykCase{"Red", {0, 255, 255, 0}, {255, 0, 0}},
                    CmykCase{"Green", {255, 0, 255, 0}, {0, 255, 0}},
                    CmykCase{"Blue", {255, 255, 0, 0}, {0, 0, 255}},
                    // 127 * 127 / 255 = 63.25; 255 * 127 / 255 = 127
                    CmykCase{"HalfBlackOverHalfCyan", {128, 0, 0, 128}, {63, 127, 127}},
                    // 155 * 205 / 255 = 124.6
                    CmykCase{"RoundsToNearest", {100, 0, 0, 50}, {125, 205, 205}},
                    CmykCase{"MidGrayFromBlackAlone", {0, 0, 0, 127}, {128, 128, 128}}),
    [](const testing::TestParamInfo<CmykCase>& info) { return std::string(info.param.name); });

// Pillow, which psd-tools uses for CMYK, converts ink with the same model:
// every value must agree exactly.
TEST(CmykConverter, AgreesWithPillow)
{
    Bytes ink;
    // A fixed seed gives the same ink values on every run, so a mismatch can be reproduced.
    uint32_t state = 2024;
    for (int i = 0; i < 4096 * 4; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of a generator modulo a power of two repeat
        // after short periods.
        ink.push_back(static_cast<uint8_t>(state >> 24));
    }
    fixture::TempFile input(ink, ".cmyk");
    fixture::TempFile output;
    // Starts nonzero, so the test is skipped unless the run reports a status of 0.
    int status = -1;
    // The script treats the input as an image one row high with four bytes per pixel and writes
    // plain RGB bytes, the same layout that `convert` returns.
    fixture::runProgram({fixture::kPeerPython, "-c",
                         "import sys; from PIL import Image; "
                         "data = open(sys.argv[1], 'rb').read(); "
                         "open(sys.argv[2], 'wb').write(Image.frombytes('CMYK', (len(data) // 4, 1), data)"
                         ".convert('RGB').tobytes())",
                         input.path(), output.path()},
                        &status);
    // Any status but 0 skips the test instead of failing it, so it does not block machines that
    // lack the interpreter or Pillow.
    if (status != 0)
        GTEST_SKIP() << fixture::kPeerPython << " with Pillow is not available";
    const Bytes pillow = output.read();
    ASSERT_EQ(pillow.size(), 4096u * 3);
    Converter converter(CLR_SPACE_CMYK);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    EXPECT_EQ(converter.convert(ink, 4096), pillow);
}

// Output pixels take three bytes and source pixels four, so a forward pass writes pixel i at 3 * i
// and never gets ahead of the ink it still has to read. A change in direction, or writing before
// the whole pixel is read, would break this.
TEST(CmykConverter, ConvertsInPlace)
{
    Converter converter(CLR_SPACE_CMYK);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    Bytes row = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255};
    ASSERT_EQ(clrConvert(converter.handle, row.data(), row.data(), 3, 1, 0, 0), FLT_SUCCESS);
    // Only the nine output bytes are compared; what remains in the last three bytes of the row is
    // not specified here.
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 9), (Bytes{255, 255, 255, 0, 255, 255, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Parameters, lifetime, threads
// ---------------------------------------------------------------------------

TEST(ClrConverterCreate, RefusesParametersOtherThanTheLoadDriverFills)
{
    struct Case {
        const char* what;
        int32_t sourceSpace;
        int32_t targetSpace;
        // Changes one thing in an otherwise good set, so a refusal can be traced to that field.
        // The lambdas capture nothing, which lets them convert to this plain function pointer.
        void (*spoil)(Parameters&);
    };
    const std::vector<Case> cases = {
        {"source space RGB", CLR_SPACE_RGB, CLR_SPACE_RGB, [](Parameters&) {}},
        {"target space CMYK", CLR_SPACE_LAB, CLR_SPACE_CMYK, [](Parameters&) {}},
        {"record size", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.record.size = 819; }},
        {"source kind", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.record.sourceKind = CLR_KIND_LAB; }},
        {"kind repeated", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.record.sourceKindAgain = 0; }},
        {"bits", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.record.bitsPerSample = 16; }},
        {"no general block", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.record.general = nullptr; }},
        {"general version", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.general.version = 49; }},
        {"no CMYK block", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.record.cmyk = nullptr; }},
        {"CMYK block size", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.cmyk.size = 11; }},
        {"ink limit", CLR_SPACE_CMYK, CLR_SPACE_RGB, [](Parameters& p) { p.cmyk.totalInkLimit = -1; }},
        {"no Lab block", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.record.lab = nullptr; }},
        {"Lab block size", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.lab.size = 28; }},
        {"Lab lightness range", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.lab.lightnessMax = 255; }},
        {"Lab b range", CLR_SPACE_LAB, CLR_SPACE_RGB, [](Parameters& p) { p.lab.bRange = 256; }},
    };
    const LiveCounts before = LiveCounts::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `Parameters` only fills CMYK or Lab records, so the RGB source case borrows a good CMYK
        // record.
        Parameters parameters(c.sourceSpace == CLR_SPACE_RGB ? CLR_SPACE_CMYK : c.sourceSpace);
        c.spoil(parameters);
        // Starting from a non-null value proves that a refused call sets the output to null
        // itself; a caller may then free it without looking at the result.
        auto* converter = reinterpret_cast<ClrConverter*>(&parameters);  // must be overwritten
        EXPECT_LT(clrConverterCreate(&converter, c.sourceSpace, c.targetSpace, &parameters.record), 0);
        EXPECT_EQ(converter, nullptr);
        // Nothing may stay allocated after a refusal, so one snapshot taken before the loop serves
        // all the cases.
        EXPECT_EQ(LiveCounts::now(), before);
    }
    Parameters parameters(CLR_SPACE_LAB);
    // The table cannot express a null output pointer or a null record, so these two calls are made
    // by hand.
    EXPECT_LT(clrConverterCreate(nullptr, CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters.record), 0);
    ClrConverter* converter = nullptr;
    EXPECT_LT(clrConverterCreate(&converter, CLR_SPACE_LAB, CLR_SPACE_RGB, nullptr), 0);
    EXPECT_EQ(converter, nullptr);
}

TEST(ClrConvert, RefusesMissingArgumentsAndDoesNothingForNoPixels)
{
    Converter converter(CLR_SPACE_CMYK);
    ASSERT_EQ(converter.result, FLT_SUCCESS);
    // Four zero ink bytes are a white pixel, so an unwanted conversion would turn the 0xEE bytes
    // into 255.
    Bytes source(4), out(3, 0xEE);
    EXPECT_LT(clrConvert(nullptr, source.data(), out.data(), 1, 1, 0, 0), 0);
    EXPECT_LT(clrConvert(converter.handle, nullptr, out.data(), 1, 1, 0, 0), 0);
    EXPECT_LT(clrConvert(converter.handle, source.data(), nullptr, 1, 1, 0, 0), 0);
    EXPECT_LT(clrConvert(converter.handle, source.data(), out.data(), -1, 1, 0, 0), 0);
    // Zero pixels is a valid request and succeeds, while a negative count is an error.
    EXPECT_EQ(clrConvert(converter.handle, source.data(), out.data(), 0, 1, 0, 0), FLT_SUCCESS);
    // Checked after all the calls, so it also shows that the refused ones wrote nothing.
    EXPECT_EQ(out, Bytes(3, 0xEE));
}

TEST(ClrConverterFree, NullIsANoOp)
{
    const LiveCounts before = LiveCounts::now();
    clrConverterFree(nullptr);
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(ClrConverterCreate, ConvertersAreCountedKernelMemoryAndAllocationFaultsLeaveNothing)
{
    for (int32_t space : {CLR_SPACE_CMYK, CLR_SPACE_LAB}) {
        SCOPED_TRACE(space);
        const LiveCounts before = LiveCounts::now();
        Parameters parameters(space);
        ClrConverter* converter = nullptr;
        ASSERT_EQ(clrConverterCreate(&converter, space, CLR_SPACE_RGB, &parameters.record), FLT_SUCCESS);
        // A converter of either kind is exactly one kernel memory block; splitting it into several
        // allocations would break this count.
        EXPECT_EQ(krnLiveMemoryBlocks(), before.memoryBlocks + 1);
        clrConverterFree(converter);
        EXPECT_EQ(LiveCounts::now(), before);

        // The first callback is the operation that runs under an injected allocation fault, and
        // the second checks the result it returned for fault n.
        fixture::sweepFaults(
            KRN_FAULT_ALLOC,
            [&] {
                ClrConverter* made = nullptr;
                const int32_t result = clrConverterCreate(&made, space, CLR_SPACE_RGB, &parameters.record);
                // Freed whatever the result was: after a fault `made` is null and the call does
                // nothing, and after a success it keeps the run from leaking.
                clrConverterFree(made);
                return result;
            },
            [&](auto result, int64_t n) {
                EXPECT_EQ(result, FLT_ERR_NO_MEMORY) << "fault at allocation " << n;
                EXPECT_EQ(LiveCounts::now(), before);
            });
    }
}

// Loads run on many threads at once, each with a converter of its own.
TEST(ClrConverter, SixteenThreadsConvertAtOnce)
{
    Bytes lab, cmyk;
    for (int i = 0; i < 4096; ++i) {
        // The casts wrap at 256, and the odd multipliers make each channel step through all 256
        // byte values in an order of its own.
        lab.insert(lab.end(), {uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29)});
        cmyk.insert(cmyk.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 11)});
    }
    const int32_t pixels = 4096;
    Bytes labExpected, cmykExpected;
    {
        // The reference rows are made on one thread, and the inner scope frees both converters
        // before the snapshot that the final check compares with.
        Converter one(CLR_SPACE_LAB), two(CLR_SPACE_CMYK);
        ASSERT_EQ(one.result, FLT_SUCCESS);
        ASSERT_EQ(two.result, FLT_SUCCESS);
        labExpected = one.convert(lab, pixels);
        cmykExpected = two.convert(cmyk, pixels);
    }
    const LiveCounts before = LiveCounts::now();
    // Each thread writes only its own element. A `std::vector<bool>` would not do here, since its
    // elements share bytes and the writes would race.
    std::array<bool, 16> same{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            bool ok = true;
            for (int round = 0; round < 8; ++round) {
                // Alternates by thread and by round, so half of the threads convert Lab while the
                // other half convert CMYK, and each thread switches in the next round.
                const int32_t space = (t + round) % 2 ? CLR_SPACE_LAB : CLR_SPACE_CMYK;
                Parameters parameters(space);
                ClrConverter* converter = nullptr;
                if (clrConverterCreate(&converter, space, CLR_SPACE_RGB, &parameters.record) != FLT_SUCCESS) {
                    ok = false;
                    break;
                }
                Bytes out(static_cast<size_t>(pixels) * 3);
                const Bytes& source = space == CLR_SPACE_LAB ? lab : cmyk;
                // `ok` comes first, so after one mismatch the later rounds no longer convert and
                // cannot set it back to true. The converter is still freed below.
                ok = ok && clrConvert(converter, source.data(), out.data(), pixels, 1, 0, 0) == FLT_SUCCESS &&
                     out == (space == CLR_SPACE_LAB ? labExpected : cmykExpected);
                clrConverterFree(converter);
            }
            same[t] = ok;
        });
    // All threads must be joined before `same` and the live counts are read.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 16; ++t)
        EXPECT_TRUE(same[t]) << "thread " << t;
    EXPECT_EQ(LiveCounts::now(), before);
}

}  // namespace
