#include "render/adjustment_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/field_reader.h"
#include "psd/guards.h"
#include "psd/psd_layout.h"
#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/descriptor_colour.h"
#include "render/gradient_fill.h"
#include "render/layer_stack.h"
#include "render/working_colour.h"

namespace render {

namespace {

// Points a curve may hold: Photoshop stores up to 19; more are read (a
// file's settings are drawn as they are) up to this many.
constexpr uint32_t kMaxCurvePoints = 4096;
// Stops a gradient map may hold.
constexpr uint32_t kMaxGradientStops = 4096;
// The largest lookup table read: points along each axis.
constexpr uint32_t kMaxGridSize = 256;

// Where a kind's settings are read from, and how.
struct Context {
    psd::ByteSource& source;
    const psd::Document& document;
    const psd::LayerRecord& record;
    AdjustmentSet& set;
    int colours;
    uint32_t tableSize;  // entries of each table at the document's depth
};

// ---- per-sample tables -----------------------------------------------------

// A function of one sample, 0..1 to 0..1, built into a table per colour.
// At 8 bits each entry is the level the function gives, rounded to a
// level, as 8-bit documents hold it.
template <typename Function>
bool pushTables(Context& c, LayerAdjustment* adjustment, const Function& f)
{
    const size_t first = c.set.values.size();
    float* table = c.set.values.grow(size_t{c.tableSize} * static_cast<size_t>(c.colours));
    if (!table)
        return false;
    const bool levels = c.tableSize == kTableSize8;
    const double step = 1.0 / (c.tableSize - 1);
    for (int channel = 0; channel < c.colours; ++channel)
        for (uint32_t i = 0; i < c.tableSize; ++i) {
            double v = std::clamp(f(channel, i * step), 0.0, 1.0);
            if (levels)
                v = std::round(v * 255.0) / 255.0;
            table[size_t{static_cast<size_t>(channel)} * c.tableSize + i] = static_cast<float>(v);
        }
    adjustment->kind = AdjustmentKind::Tables;
    adjustment->firstValue = static_cast<uint32_t>(first);
    adjustment->tableSize = c.tableSize;
    return true;
}

// ---- levels ----------------------------------------------------------------

constexpr double kGammaToeSlope = 3.0;

struct LevelRecord {
    double inputFloor = 0, inputCeiling = 255, outputFloor = 0, outputCeiling = 255, gamma = 1;
};

double applyLevel(const LevelRecord& r, double x)
{
    const double span = r.inputCeiling - r.inputFloor;
    double t = span > 0 ? (x * 255.0 - r.inputFloor) / span : (x * 255.0 >= r.inputCeiling ? 1.0 : 0.0);
    t = std::clamp(t, 0.0, 1.0);
    if (r.gamma > 1) {
        // A gamma that lightens rises no steeper than 3 from black: below
        // the point where the curve's chord from black has that slope, it
        // is that straight line (Photoshop's levels of the grayscale sample
        // file: 97.7 % of the pixels within 2 levels, 92.4 % without).
        const double p = 1.0 / r.gamma;
        const double toe = std::pow(kGammaToeSlope, 1.0 / (p - 1.0));
        t = t >= toe ? std::pow(t, p) : t * kGammaToeSlope;
    } else if (r.gamma != 1) {
        t = std::pow(t, 1.0 / r.gamma);
    }
    return (r.outputFloor + t * (r.outputCeiling - r.outputFloor)) / 255.0;
}

// Records: the composite first, then one per channel. Each channel goes
// through its own record, then the composite's.
bool readLevels(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    if (in.u16() != 2)
        return false;
    LevelRecord records[5];
    for (int i = 0; i < 5; ++i) {
        LevelRecord& r = records[i];
        r.inputFloor = in.u16();
        r.inputCeiling = in.u16();
        r.outputFloor = in.u16();
        r.outputCeiling = in.u16();
        const uint16_t gamma = in.u16();
        r.gamma = std::clamp(gamma, uint16_t{1}, uint16_t{9999}) / 100.0;
        if (r.inputFloor > 255 || r.inputCeiling > 255 || r.outputFloor > 255 || r.outputCeiling > 255)
            return false;
    }
    if (in.failed())
        return false;
    return pushTables(c, adjustment, [&](int channel, double x) {
        return applyLevel(records[0], applyLevel(records[channel + 1], x));
    });
}

// ---- curves ----------------------------------------------------------------

// A curve's points, by increasing input (0..255), with their outputs.
struct CurvePoints {
    psd::KernelArray<double> x, y;
};

// A natural cubic spline through a curve's points, flat beyond the first
// and the last: the curve Photoshop draws through them. No points: the
// identity; one point: that point's output everywhere.
class Spline {
public:
    bool set(const CurvePoints& points)
    {
        const size_t n = points.x.size();
        if (!x_.grow(n) && n > 0)
            return false;
        if (!y_.grow(n) && n > 0)
            return false;
        if (!m_.grow(n) && n > 0)
            return false;
        psd::KernelArray<double> work;
        if (!work.grow(n) && n > 0)
            return false;
        std::copy(points.x.begin(), points.x.end(), x_.begin());
        std::copy(points.y.begin(), points.y.end(), y_.begin());
        if (n < 3)
            return true;  // a straight line (or a constant): no curvature
        // Second derivatives, zero at both ends (a tridiagonal solve).
        m_[0] = 0, work[0] = 0;
        for (size_t i = 1; i + 1 < n; ++i) {
            const double sig = (x_[i] - x_[i - 1]) / (x_[i + 1] - x_[i - 1]);
            const double p = sig * m_[i - 1] + 2;
            m_[i] = (sig - 1) / p;
            const double slope = (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]) - (y_[i] - y_[i - 1]) / (x_[i] - x_[i - 1]);
            work[i] = (6 * slope / (x_[i + 1] - x_[i - 1]) - sig * work[i - 1]) / p;
        }
        m_[n - 1] = 0;
        for (size_t k = n - 1; k-- > 0;)
            m_[k] = m_[k] * m_[k + 1] + work[k];
        return true;
    }

    double operator()(double x) const
    {
        const size_t n = x_.size();
        if (n == 0)
            return x;
        if (n == 1 || x <= x_[0])
            return y_[0];
        if (x >= x_[n - 1])
            return y_[n - 1];
        const size_t hi = static_cast<size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin()), lo = hi - 1;
        const double h = x_[hi] - x_[lo];
        const double a = (x_[hi] - x) / h, b = (x - x_[lo]) / h;
        return a * y_[lo] + b * y_[hi] + ((a * a * a - a) * m_[lo] + (b * b * b - b) * m_[hi]) * h * h / 6;
    }

private:
    psd::KernelArray<double> x_, y_, m_;
};

// A curve as stored: a count, then (output, input) pairs of 0..255. Points
// out of order are sorted; of two at one input the later stays.
bool readCurvePoints(psd::FieldReader& in, CurvePoints* points)
{
    const uint32_t n = in.u16();
    if (in.failed() || n > kMaxCurvePoints || uint64_t{n} * 4 > in.remaining())
        return false;
    struct Point {
        double x, y;
    };
    psd::KernelArray<Point> read;
    if (!read.reserve(n))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const double y = in.u16(), x = in.u16();
        if (x > 255 || y > 255 || !read.push({x, y}))
            return false;
    }
    std::stable_sort(read.begin(), read.end(), [](const Point& a, const Point& b) { return a.x < b.x; });
    points->x.clear();
    points->y.clear();
    for (size_t i = 0; i < read.size(); ++i) {
        if (!points->x.empty() && points->x[points->x.size() - 1] == read[i].x) {
            points->y[points->y.size() - 1] = read[i].y;
            continue;
        }
        if (!points->x.push(read[i].x) || !points->y.push(read[i].y))
            return false;
    }
    return !in.failed();
}

// The curves block: a version, a bit per curve stored (0 the composite,
// then the channels), and each curve's points (the 'Crv ' part after them
// holds the same curves again, by channel number).
bool readCurves(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    in.skip(1);
    const uint16_t version = in.u16();
    const uint32_t present = in.u32();
    if (in.failed() || (version != 1 && version != 4))
        return false;
    Spline splines[5];
    CurvePoints points;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((present & (1u << bit)) == 0)
            continue;
        if (!readCurvePoints(in, &points))
            return false;
        if (bit < 5 && !splines[bit].set(points))
            return false;
    }
    return pushTables(c, adjustment, [&](int channel, double x) {
        return splines[0](splines[channel + 1](x * 255.0)) / 255.0;
    });
}

// ---- brightness and contrast -----------------------------------------------

struct BrightnessContrast {
    double brightness = 0, contrast = 0, mean = 127;
    bool legacy = false;
    bool found = false;
};

// The CgEd block holds the settings of the current form; 'brit' the legacy
// form's alone.
bool readBrightnessDescriptor(Context& c, BrightnessContrast* out)
{
    const psd::TaggedBlock* block = c.document.findTag(c.record, {'C', 'g', 'E', 'd'});
    if (!block)
        return true;
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(c.source, *block, &settings) != FLT_SUCCESS)
        return false;
    const psd::DescriptorValue root = settings.root();
    if (!root["Brgh"] && !root["Cntr"])
        return true;  // the settings of another kind (a preset's name)
    out->brightness = root["Brgh"].number();
    out->contrast = root["Cntr"].number();
    out->mean = root["means"].number(127);
    out->legacy = root["useLegacy"].boolean();
    return std::isfinite(out->brightness) && std::isfinite(out->contrast);
}

bool readBrightness(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    BrightnessContrast settings;
    settings.brightness = in.i16();
    settings.contrast = in.i16();
    settings.mean = in.i16();
    settings.legacy = true;
    if (in.failed() || !readBrightnessDescriptor(c, &settings))
        return false;
    const double b = std::clamp(settings.brightness, -150.0, 150.0);
    const double k = std::clamp(settings.contrast, -100.0, 100.0);
    if (settings.legacy) {
        // Brightness moves every level by as many levels; contrast scales
        // the distance from the middle.
        const double slope = k >= 0 ? (k >= 100 ? 1e6 : 100.0 / (100.0 - k)) : (100.0 + k) / 100.0;
        return pushTables(c, adjustment, [&](int, double x) {
            const double v = x + b / 255.0;
            return 0.5 + (v - 0.5) * slope;
        });
    }
    return pushTables(c, adjustment, [&](int, double x) {
        // Brightness bends the levels towards white or black, keeping both
        // ends; contrast then steepens or flattens them around the middle.
        const double g = b >= 0 ? 1.0 / (1.0 + b / 100.0) : 1.0 - b / 100.0;
        double v = std::pow(x, g);
        const double slope = k >= 0 ? 1.0 + k / 100.0 : 1.0 + k / 200.0;
        v = 0.5 + (v - 0.5) * slope;
        return v;
    });
}

// ---- exposure, invert, posterize, threshold --------------------------------

bool readExposure(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    in.skip(2);
    uint8_t bytes[12];
    in.bytes({bytes, 12});
    if (in.failed())
        return false;
    float values[3];
    for (int i = 0; i < 3; ++i) {
        const uint32_t bits = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16 |
                              uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
        std::memcpy(&values[i], &bits, 4);
        if (!std::isfinite(values[i]))
            return false;
    }
    const double exposure = std::clamp<double>(values[0], -20.0, 20.0), offset = values[1];
    const double gamma = std::clamp<double>(values[2], 0.01, 9.99);
    // In 8- and 16-bit documents the levels are taken to linear light with
    // a gamma of 2.2 first, and back after; 32-bit samples are linear.
    const bool linear = c.set.depth == 32;
    const double scale = std::exp2(exposure);
    return pushTables(c, adjustment, [&](int, double x) {
        double v = linear ? x : std::pow(x, 2.2);
        v = std::max(0.0, v * scale + offset);
        v = std::pow(v, 1.0 / gamma);
        return linear ? v : std::pow(std::min(v, 1.0), 1.0 / 2.2);
    });
}

bool readPosterize(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t levels = in.u16();
    if (in.failed())
        return false;
    const double n = std::clamp<double>(levels, 2, 255);
    // Each value falls into one of n equal bins (of the 256 levels at 8
    // bits, of 0..1 otherwise), drawn at the bin's share of white rounded
    // down to a level (to a 32768th, Photoshop's 16-bit scale, otherwise).
    const bool levels8 = c.tableSize == kTableSize8;
    const double scale = levels8 ? 255.0 : 32768.0;
    return pushTables(c, adjustment, [&](int, double x) {
        const double bin = std::min(n - 1, std::floor(levels8 ? x * 255.0 * n / 256.0 : x * n));
        return std::floor(bin * scale / (n - 1)) / scale;
    });
}

bool readThreshold(psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t level = in.u16();
    if (in.failed())
        return false;
    adjustment->kind = AdjustmentKind::Threshold;
    adjustment->threshold = std::clamp<float>(level, 1, 255) / 255.0f;
    return true;
}

// ---- colour adjustments ----------------------------------------------------

bool readHueSaturation(psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t version = in.u16();
    HueSaturationSettings s;
    s.colourize = in.u8() != 0;
    in.skip(1);
    s.colourizeHue = in.i16();
    s.colourizeSaturation = in.i16();
    s.colourizeLightness = in.i16();
    s.hue = in.i16();
    s.saturation = in.i16();
    s.lightness = in.i16();
    for (int r = 0; r < 6; ++r) {
        for (int16_t& v : s.range[r])
            v = in.i16();
        s.rangeHue[r] = in.i16();
        s.rangeSaturation[r] = in.i16();
        s.rangeLightness[r] = in.i16();
    }
    if (in.failed() || version != 2)
        return false;
    adjustment->kind = AdjustmentKind::HueSaturation;
    adjustment->hueSaturation = s;
    return true;
}

bool readColourBalance(psd::FieldReader& in, LayerAdjustment* adjustment)
{
    ColourBalanceSettings s;
    for (auto& range : s.shift)
        for (int16_t& v : range)
            v = std::clamp<int16_t>(in.i16(), -100, 100);
    s.preserveLuminosity = in.u8() != 0;
    if (in.failed())
        return false;
    adjustment->kind = AdjustmentKind::ColourBalance;
    adjustment->colourBalance = s;
    return true;
}

bool readSelectiveColour(psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t version = in.u16();
    SelectiveColourSettings s;
    s.absolute = in.u16() != 0;
    in.skip(8);  // the first record is not used
    for (auto& range : s.shift)
        for (int16_t& v : range)
            v = std::clamp<int16_t>(in.i16(), -100, 100);
    if (in.failed() || version != 1)
        return false;
    adjustment->kind = AdjustmentKind::SelectiveColour;
    adjustment->selectiveColour = s;
    return true;
}

bool readChannelMixer(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t version = in.u16();
    ChannelMixerSettings s;
    s.monochrome = in.u16() != 0;
    const int records = std::min<int>(c.colours + 1, 5);
    for (int r = 0; r < records && in.remaining() >= 10; ++r)
        for (int16_t& v : s.weight[r])
            v = std::clamp<int16_t>(in.i16(), -200, 200);
    if (in.failed() || version != 1)
        return false;
    adjustment->kind = AdjustmentKind::ChannelMixer;
    adjustment->channelMixer = s;
    return true;
}

// Lab (D50) to RGB 0..1 (sRGB primaries, clipped).
void labToRgb(double l, double a, double b, double rgb[3])
{
    const auto f = [](double t) { return t > 6.0 / 29.0 ? t * t * t : 3 * (6.0 / 29.0) * (6.0 / 29.0) * (t - 4.0 / 29.0); };
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = 0.9642 * f(fx), y = f(fy), z = 0.8249 * f(fz);
    // D50 to linear sRGB, Bradford-adapted.
    const double lin[3] = {3.1338561 * x - 1.6168667 * y - 0.4906146 * z,
                           -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
                           0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
    for (int i = 0; i < 3; ++i) {
        const double v = std::clamp(lin[i], 0.0, 1.0);
        rgb[i] = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    }
}

// A colour as binary settings store it: a space and four 16-bit numbers.
bool binaryColour(psd::FieldReader& in, uint16_t mode, float out[4])
{
    using Space = psd::DescriptorColourSpace;
    const uint16_t space = in.u16();
    uint16_t v[4];
    for (uint16_t& value : v)
        value = in.u16();
    if (in.failed())
        return false;
    psd::DescriptorColour colour;
    switch (space) {
    case 0:
        colour.space = Space::Rgb;
        for (int i = 0; i < 3; ++i)
            colour.values[i] = v[i] / 257.0;
        break;
    case 1:
        colour.space = Space::Hsb;
        colour.values[0] = v[0] * 360.0 / 65536.0;
        colour.values[1] = v[1] * 100.0 / 65535.0;
        colour.values[2] = v[2] * 100.0 / 65535.0;
        break;
    case 2:
        colour.space = Space::Cmyk;
        for (int i = 0; i < 4; ++i)
            colour.values[i] = 100.0 - v[i] * 100.0 / 65535.0;  // 0 is full ink
        break;
    case 7: {
        double rgb[3];
        labToRgb(v[0] / 100.0, static_cast<int16_t>(v[1]) / 100.0, static_cast<int16_t>(v[2]) / 100.0, rgb);
        colour.space = Space::Rgb;
        for (int i = 0; i < 3; ++i)
            colour.values[i] = rgb[i] * 255.0;
        break;
    }
    case 8:
        colour.space = Space::Gray;
        colour.values[0] = v[0] / 100.0;
        break;
    default:
        return false;
    }
    return workingColour(colour, mode, out);
}

bool readPhotoFilter(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t version = in.u16();
    PhotoFilterSettings s;
    if (version != 2 || !binaryColour(in, c.set.mode, s.colour))
        return false;
    s.density = std::clamp<float>(static_cast<float>(in.u32()), 0, 100) / 100.0f;
    s.preserveLuminosity = in.u8() != 0;
    if (in.failed())
        return false;
    adjustment->kind = AdjustmentKind::PhotoFilter;
    adjustment->photoFilter = s;
    return true;
}

// The gradient of a gradient map, along luminosity, as a table of colours.
bool readGradientMap(Context& c, psd::FieldReader& in, LayerAdjustment* adjustment)
{
    const uint16_t version = in.u16();
    const bool reverse = in.u8() != 0;
    in.skip(1);                       // dither
    in.skip(2 * uint64_t{in.u32()});  // the gradient's name
    const uint32_t colourCount = in.u16();
    if (in.failed() || version != 1 || colourCount == 0 || colourCount > kMaxGradientStops ||
        uint64_t{colourCount} * 20 > in.remaining())
        return false;
    psd::KernelArray<GradientStop> stops;
    if (!stops.grow(colourCount))
        return false;
    for (uint32_t i = 0; i < colourCount; ++i) {
        GradientStop& stop = stops[i];
        stop.location = static_cast<float>(std::clamp<double>(in.u32(), 0, 4096) / 4096.0);
        stop.midpoint = static_cast<float>(std::clamp<double>(in.u32(), 1, 99) / 100.0);
        if (!binaryColour(in, c.set.mode, stop.value))
            return false;
        in.skip(2);
    }
    const uint32_t opacityCount = in.u16();
    if (in.failed() || opacityCount > kMaxGradientStops || uint64_t{opacityCount} * 10 > in.remaining())
        return false;
    in.skip(uint64_t{opacityCount} * 10);  // a map's transparency does not show
    in.skip(2);
    const double smoothness = std::clamp<double>(in.u16(), 0, 4096) / 4096.0;
    if (in.failed())
        return false;
    std::stable_sort(stops.begin(), stops.end(),
                     [](const GradientStop& a, const GradientStop& b) { return a.location < b.location; });

    const size_t first = c.set.values.size();
    float* table = c.set.values.grow(size_t{c.tableSize} * static_cast<size_t>(c.colours));
    if (!table)
        return false;
    for (uint32_t i = 0; i < c.tableSize; ++i) {
        float t = static_cast<float>(i) / static_cast<float>(c.tableSize - 1);
        if (reverse)
            t = 1 - t;
        gradientValueAt(stops.data(), colourCount, t, static_cast<float>(smoothness), c.colours,
                        table + size_t{i} * static_cast<size_t>(c.colours));
    }
    adjustment->kind = AdjustmentKind::GradientMap;
    adjustment->firstValue = static_cast<uint32_t>(first);
    adjustment->tableSize = c.tableSize;
    return true;
}

// ---- settings stored as descriptors ----------------------------------------

bool readBlackAndWhite(Context& c, const psd::TaggedBlock& block, LayerAdjustment* adjustment)
{
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(c.source, block, &settings) != FLT_SUCCESS)
        return false;
    const psd::DescriptorValue root = settings.root();
    BlackAndWhiteSettings s;
    const char* const keys[6] = {"Rd  ", "Yllw", "Grn ", "Cyn ", "Bl  ", "Mgnt"};
    const double defaults[6] = {40, 60, 40, 60, 20, 80};
    for (int i = 0; i < 6; ++i) {
        const double v = root[keys[i]].number(defaults[i]);
        s.weight[i] = static_cast<float>(std::clamp(std::isfinite(v) ? v : defaults[i], -200.0, 300.0) / 100.0);
    }
    s.tint = root["useTint"].boolean();
    psd::DescriptorColour tint;
    if (s.tint && (!psd::readDescriptorColour(root["tintColor"], &tint) ||
                   !workingColour(tint, psd::kModeRgb, s.tintColour)))
        return false;
    adjustment->kind = AdjustmentKind::BlackAndWhite;
    adjustment->blackAndWhite = s;
    return true;
}

bool readVibrance(Context& c, const psd::TaggedBlock& block, LayerAdjustment* adjustment)
{
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(c.source, block, &settings) != FLT_SUCCESS)
        return false;
    const psd::DescriptorValue root = settings.root();
    const double vibrance = root["vibrance"].number(), saturation = root["Strt"].number();
    if (!std::isfinite(vibrance) || !std::isfinite(saturation))
        return false;
    VibranceSettings s;
    s.vibrance = static_cast<float>(std::clamp(vibrance, -100.0, 100.0) / 100.0);
    s.saturation = static_cast<float>(std::clamp(saturation, -100.0, 100.0) / 100.0);
    adjustment->kind = AdjustmentKind::Vibrance;
    adjustment->vibrance = s;
    return true;
}

// A .cube file's text: LUT_3D_SIZE, an optional domain, then size³ lines of
// red, green and blue with red changing fastest. False for anything else,
// or a table whose size its lines do not fill.
class CubeText {
public:
    CubeText(const uint8_t* text, size_t length) : p_(text), end_(text + length) {}

    bool read(AdjustmentSet& set, LayerAdjustment* adjustment)
    {
        uint32_t size = 0;
        double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
        // Keywords until the first line of numbers.
        for (;;) {
            skipBlank();
            if (p_ >= end_)
                return false;
            if (*p_ == '#') {
                skipLine();
                continue;
            }
            if (isNumberStart(*p_))
                break;
            const uint8_t* word = p_;
            while (p_ < end_ && !isSpace(*p_))
                ++p_;
            const auto length = static_cast<size_t>(p_ - word);
            const auto is = [&](const char* k) { return length == std::strlen(k) && std::memcmp(word, k, length) == 0; };
            if (is("LUT_3D_SIZE")) {
                double n = 0;
                if (!number(&n) || n < 2 || n > kMaxGridSize || n != std::floor(n))
                    return false;
                size = static_cast<uint32_t>(n);
            } else if (is("DOMAIN_MIN") || is("DOMAIN_MAX")) {
                double* v = is("DOMAIN_MIN") ? lo : hi;
                for (int i = 0; i < 3; ++i)
                    if (!number(&v[i]))
                        return false;
            } else if (is("LUT_1D_SIZE")) {
                return false;
            }
            skipLine();
        }
        for (int i = 0; i < 3; ++i)
            if (!(hi[i] > lo[i]) || lo[i] != 0 || hi[i] != 1)
                return false;  // only the unit domain
        const uint64_t points = uint64_t{size} * size * size;
        // Each point takes at least six characters: the text must hold them
        // all before anything of the table's size is made.
        if (size == 0 || points * 6 > static_cast<uint64_t>(end_ - p_))
            return false;
        const size_t first = set.values.size();
        float* table = set.values.grow(static_cast<size_t>(points) * 3);
        if (!table)
            return false;
        for (uint64_t i = 0; i < points * 3; ++i) {
            double v = 0;
            skipComments();
            if (!number(&v) || !std::isfinite(v)) {
                set.values.shrink(first);
                return false;
            }
            table[i] = static_cast<float>(std::clamp(v, 0.0, 1.0));
        }
        adjustment->kind = AdjustmentKind::ColourLookup;
        adjustment->firstValue = static_cast<uint32_t>(first);
        adjustment->gridSize = size;
        return true;
    }

private:
    static bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNumberStart(uint8_t c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.'; }
    void skipBlank()
    {
        while (p_ < end_ && isSpace(*p_))
            ++p_;
    }
    void skipLine()
    {
        while (p_ < end_ && *p_ != '\n')
            ++p_;
    }
    void skipComments()
    {
        for (skipBlank(); p_ < end_ && *p_ == '#'; skipBlank())
            skipLine();
    }
    // A decimal number: sign, digits, fraction, exponent.
    bool number(double* out)
    {
        skipBlank();
        char text[48];
        size_t n = 0;
        while (p_ < end_ && n + 1 < sizeof text && (isNumberStart(*p_) || *p_ == 'e' || *p_ == 'E'))
            text[n++] = static_cast<char>(*p_++);
        if (n == 0 || n + 1 >= sizeof text)
            return false;
        text[n] = 0;
        char* stop = nullptr;
        *out = std::strtod(text, &stop);
        return stop == text + n;
    }

    const uint8_t* p_;
    const uint8_t* end_;
};

// The colour lookup's settings: the table's own file (a .cube) as it was
// loaded. Other formats, and lookups by profile alone, are not drawn.
bool readColourLookup(Context& c, const psd::TaggedBlock& block, LayerAdjustment* adjustment)
{
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(c.source, block, &settings) != FLT_SUCCESS)
        return false;
    const psd::DescriptorValue root = settings.root();
    const psd::DescriptorValue format = root["LUTFormat"];
    if (format && format.enumValue() != "LUTFormatCUBE")
        return false;
    const psd::Region cube = root["LUT3DFileData"].data();
    if (!root["LUT3DFileData"] && !root["profile"]) {
        adjustment->kind = AdjustmentKind::Unchanged;  // no table chosen yet
        return true;
    }
    if (cube.length == 0 || cube.length > (uint64_t{64} << 20))
        return false;
    psd::KernelBlock<uint8_t> text;
    if (!text.allocate(static_cast<size_t>(cube.length)) ||
        c.source.read(cube.offset, {text.get(), static_cast<size_t>(cube.length)}) != FLT_SUCCESS)
        return false;
    CubeText parser(text.get(), static_cast<size_t>(cube.length));
    return parser.read(c.set, adjustment);
}

// ---- which block ------------------------------------------------------------

// Settings stored as fields, read from the block's start, and settings
// stored as one descriptor, read through the core's descriptor parser.
struct Reader {
    char key[4];
    bool (*fields)(Context&, psd::FieldReader&, LayerAdjustment*);
    bool (*descriptor)(Context&, const psd::TaggedBlock&, LayerAdjustment*);
};

const Reader kReaders[] = {
    {{'l', 'e', 'v', 'l'}, readLevels, nullptr},
    {{'c', 'u', 'r', 'v'}, readCurves, nullptr},
    {{'b', 'r', 'i', 't'}, readBrightness, nullptr},
    {{'e', 'x', 'p', 'A'}, readExposure, nullptr},
    {{'p', 'o', 's', 't'}, readPosterize, nullptr},
    {{'n', 'v', 'r', 't'},
     [](Context& c, psd::FieldReader&, LayerAdjustment* a) {
         return pushTables(c, a, [](int, double x) { return 1.0 - x; });
     },
     nullptr},
    {{'t', 'h', 'r', 's'}, [](Context&, psd::FieldReader& in, LayerAdjustment* a) { return readThreshold(in, a); },
     nullptr},
    {{'h', 'u', 'e', '2'}, [](Context&, psd::FieldReader& in, LayerAdjustment* a) { return readHueSaturation(in, a); },
     nullptr},
    {{'b', 'l', 'n', 'c'}, [](Context&, psd::FieldReader& in, LayerAdjustment* a) { return readColourBalance(in, a); },
     nullptr},
    {{'s', 'e', 'l', 'c'},
     [](Context&, psd::FieldReader& in, LayerAdjustment* a) { return readSelectiveColour(in, a); }, nullptr},
    {{'m', 'i', 'x', 'r'}, readChannelMixer, nullptr},
    {{'p', 'h', 'f', 'l'}, readPhotoFilter, nullptr},
    {{'g', 'r', 'd', 'm'}, readGradientMap, nullptr},
    {{'b', 'l', 'w', 'h'}, nullptr, readBlackAndWhite},
    {{'v', 'i', 'b', 'A'}, nullptr, readVibrance},
    {{'c', 'l', 'r', 'L'}, nullptr, readColourLookup},
};

// The first of the record's blocks that holds an adjustment's settings.
bool readOne(Context& c, LayerAdjustment* adjustment)
{
    const uint64_t end = uint64_t{c.record.firstTag} + c.record.tagCount;
    if (end > c.document.tags.size())
        return false;
    for (uint64_t t = c.record.firstTag; t < end; ++t) {
        const psd::TaggedBlock& block = c.document.tags[t];
        for (const Reader& reader : kReaders) {
            if (std::memcmp(block.key, reader.key, 4) != 0)
                continue;
            const size_t values = c.set.values.size();
            bool read = false;
            if (reader.fields) {
                psd::FieldReader in(c.source, block.data);
                read = reader.fields(c, in, adjustment);
            } else {
                read = reader.descriptor(c, block, adjustment);
            }
            if (read)
                return true;
            c.set.values.shrink(values);
            *adjustment = LayerAdjustment{};
            return false;
        }
    }
    return false;
}

}  // namespace

int32_t readAdjustments(psd::ByteSource& source, const psd::Document& document, AdjustmentSet* set)
{
    set->layers.clear();
    set->values.clear();
    set->mode = document.header.mode;
    set->depth = document.header.depth;
    const int colours = colourSamplesOf(document.header.mode);
    bool any = false;
    for (const psd::LayerRecord& record : document.layers)
        any = any || record.kind == psd::LayerKind::Adjustment;
    if (!any || colours == 0)
        return FLT_SUCCESS;
    if (!set->layers.grow(document.layers.size()))
        return FLT_ERR_NO_MEMORY;
    for (size_t r = 0; r < document.layers.size(); ++r) {
        const psd::LayerRecord& record = document.layers[r];
        if (record.kind != psd::LayerKind::Adjustment)
            continue;
        Context context{source, document, record, *set, colours,
                        document.header.depth == 8 ? kTableSize8 : kTableSize};
        LayerAdjustment adjustment;
        if (readOne(context, &adjustment))
            set->layers[r] = adjustment;
    }
    return FLT_SUCCESS;
}

}  // namespace render
