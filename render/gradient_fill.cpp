#include "render/gradient_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/descriptor_colour.h"
#include "render/layer_stack.h"
#include "render/working_colour.h"

namespace render {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Stop locations and smoothness are stored in 4096ths.
constexpr double kStopScale = 4096.0;

// A finite number of any of the forms the settings store numbers in
// (doub, UntF, long), or NaN.
double numberOf(const psd::DescriptorValue& v)
{
    const double n = v.number(NAN);
    return std::isfinite(n) ? n : NAN;
}

struct Parse {
    uint16_t mode;
    GradientFill* gradient;
    psd::KernelArray<GradientStop>* stops;
    bool ok = true;  // false once something is found that is not drawn

    void fail() { ok = false; }

    // A list of stop objects: colour stops or transparency stops.
    void stopList(const psd::DescriptorValue& list, bool colour)
    {
        if (!list.is(psd::DescriptorType::List))
            return fail();
        for (const psd::DescriptorValue item : list) {
            if (!item.is(psd::DescriptorType::Object)) {
                fail();
                continue;
            }
            GradientStop stop;
            const double location = numberOf(item["Lctn"]);
            const bool located = std::isfinite(location);
            stop.location = static_cast<float>(std::clamp(location / kStopScale, 0.0, 1.0));
            const double midpoint = numberOf(item["Mdpn"]);
            if (std::isfinite(midpoint))
                stop.midpoint = static_cast<float>(std::clamp(midpoint / 100.0, 0.01, 0.99));
            bool valued = false;
            if (colour) {
                // A colour stop's Type aside: the colour is stored whatever it is.
                psd::DescriptorColour c;
                valued = psd::readDescriptorColour(item["Clr "], &c) && workingColour(c, mode, stop.value);
            } else {
                const double opacity = numberOf(item["Opct"]);
                valued = std::isfinite(opacity);
                stop.value[0] = static_cast<float>(std::clamp(opacity / 100.0, 0.0, 1.0));
            }
            if (!located || !valued) {
                fail();
                continue;
            }
            if (!stops->push(stop))
                return fail();
            if (colour)
                ++gradient->colourCount;
            else
                ++gradient->opacityCount;
        }
    }

    // The Grad object: the kind, smoothness and stops.
    void gradientObject(const psd::DescriptorValue& object)
    {
        if (object["GrdF"].enumValue() != "CstS")  // a noise gradient, or none
            fail();
        const double smoothness = numberOf(object["Intr"]);
        if (std::isfinite(smoothness))
            gradient->smoothness = static_cast<float>(std::clamp(smoothness / kStopScale, 0.0, 1.0));
        if (const psd::DescriptorValue colours = object["Clrs"]) {
            gradient->firstColour = static_cast<uint32_t>(stops->size());
            gradient->colourCount = 0;
            stopList(colours, true);
        }
        if (const psd::DescriptorValue opacities = object["Trns"]) {
            gradient->firstOpacity = static_cast<uint32_t>(stops->size());
            gradient->opacityCount = 0;
            stopList(opacities, false);
        }
    }

    void top(const psd::DescriptorValue& settings)
    {
        const psd::DescriptorValue grad = settings["Grad"];
        if (grad.is(psd::DescriptorType::Object))
            gradientObject(grad);
        else
            fail();
        if (const psd::DescriptorValue type = settings["Type"]) {
            const std::string_view shape = type.enumValue();
            if (shape == "Lnr ")
                gradient->shape = GradientShape::Linear;
            else if (shape == "Rdl ")
                gradient->shape = GradientShape::Radial;
            else if (shape == "Angl")
                gradient->shape = GradientShape::Angle;
            else if (shape == "Rflc")
                gradient->shape = GradientShape::Reflected;
            else if (shape == "Dmnd")
                gradient->shape = GradientShape::Diamond;
            else
                fail();
        }
        const double angle = numberOf(settings["Angl"]);
        if (std::isfinite(angle))
            gradient->angle = std::fmod(angle, 360.0) * kPi / 180.0;
        const double scale = numberOf(settings["Scl "]);
        if (std::isfinite(scale) && scale > 0)
            gradient->scale = scale / 100.0;
        if (const psd::DescriptorValue reverse = settings["Rvrs"])
            gradient->reverse = reverse.boolean(false);
        if (const psd::DescriptorValue align = settings["Algn"])
            gradient->alignWithLayer = align.boolean(false);
        const psd::DescriptorValue offset = settings["Ofst"];
        if (offset.is(psd::DescriptorType::Object)) {
            const double x = numberOf(offset["Hrzn"]), y = numberOf(offset["Vrtc"]);
            if (std::isfinite(x))
                gradient->offsetX = x / 100.0;
            if (std::isfinite(y))
                gradient->offsetY = y / 100.0;
        }
        if (gradient->colourCount == 0)
            fail();
    }
};

// Stops in order of location (the order stops of one location were stored
// in kept).
void sortStops(GradientStop* first, uint32_t count)
{
    std::stable_sort(first, first + count,
                     [](const GradientStop& a, const GradientStop& b) { return a.location < b.location; });
}

// The mix between two stops at fraction f of the way: the midpoint is
// where it is half of each, and smoothness eases it in and out of the stops
// (the curve measured on gradients Photoshop stores with their pixels: at
// full smoothness, 0.4 of a straight mix and 0.6 of a smoothstep).
inline float mixAt(float f, float midpoint, float smoothness)
{
    f = f < midpoint ? 0.5f * f / midpoint : 0.5f + 0.5f * (f - midpoint) / (1 - midpoint);
    const float eased = 0.4f * f + 0.6f * f * f * (3 - 2 * f);
    return f + smoothness * (eased - f);
}

// The stops' value at t (0..1), `samples` values of each.
inline void valueAt(const GradientStop* stops, uint32_t count, float t, float smoothness, int samples, float* out)
{
    if (t <= stops[0].location || count == 1) {
        std::copy(stops[0].value, stops[0].value + samples, out);
        return;
    }
    uint32_t i = 0;
    while (i + 1 < count && stops[i + 1].location < t)
        ++i;
    if (i + 1 == count) {
        std::copy(stops[i].value, stops[i].value + samples, out);
        return;
    }
    const GradientStop& a = stops[i];
    const GradientStop& b = stops[i + 1];
    const float span = b.location - a.location;
    const float m = span > 0 ? mixAt(std::clamp((t - a.location) / span, 0.0f, 1.0f), a.midpoint, smoothness) : 1.0f;
    for (int c = 0; c < samples; ++c)
        out[c] = a.value[c] + m * (b.value[c] - a.value[c]);
}

}  // namespace

void gradientValueAt(const GradientStop* stops, uint32_t count, float t, float smoothness, int samples, float* out)
{
    valueAt(stops, count, t, smoothness, samples, out);
}

bool readGradient(psd::ByteSource& source, const psd::TaggedBlock& block, uint16_t mode, GradientFill* gradient,
                  psd::KernelArray<GradientStop>* stops)
{
    const size_t before = stops->size();
    psd::Descriptor settings;
    if (psd::readBlockDescriptor(source, block, &settings) != FLT_SUCCESS)
        return false;
    GradientFill read;
    Parse parse{mode, &read, stops};
    parse.top(settings.root());
    if (!parse.ok) {
        stops->shrink(before);
        return false;
    }
    sortStops(&(*stops)[read.firstColour], read.colourCount);
    if (read.opacityCount > 0)
        sortStops(&(*stops)[read.firstOpacity], read.opacityCount);
    *gradient = read;
    return true;
}

void placeGradient(GradientFill* g, const double box[4])
{
    const double width = std::max(box[2] - box[0], 1e-6), height = std::max(box[3] - box[1], 1e-6);
    g->centreX = box[0] + width * (0.5 + g->offsetX);
    g->centreY = box[1] + height * (0.5 + g->offsetY);
    const double c = std::cos(g->angle), s = std::sin(g->angle);
    g->directionX = c;
    g->directionY = -s;  // rows go down
    // From the centre to where the line at the angle leaves the box: the
    // gradient's length in the stored gradients of every angle measured.
    const double toSide = std::fabs(c) > 1e-9 ? 0.5 * width / std::fabs(c) : INFINITY;
    const double toTop = std::fabs(s) > 1e-9 ? 0.5 * height / std::fabs(s) : INFINITY;
    g->halfLength = std::max(std::min(toSide, toTop) * g->scale, 1e-6);
}

void gradientRow(const GradientFill& g, std::span<const GradientStop> stops, int colours, int64_t y, int64_t x0,
                 int64_t x1, float* out, int stride)
{
    const GradientStop* colourStops = stops.data() + g.firstColour;
    const GradientStop* opacityStops = stops.data() + g.firstOpacity;
    // A pixel's sample point is its top-left corner: the stored gradients
    // are half a pixel off the model otherwise.
    const double v = static_cast<double>(y) - g.centreY;
    const double inverse = 1.0 / g.halfLength;
    for (int64_t x = x0; x < x1; ++x) {
        const double u = static_cast<double>(x) - g.centreX;
        const double along = (u * g.directionX + v * g.directionY) * inverse;
        double t = 0;
        switch (g.shape) {
        case GradientShape::Linear:
            t = 0.5 + 0.5 * along;
            break;
        case GradientShape::Reflected:
            t = std::fabs(along);
            break;
        case GradientShape::Radial:
            t = std::sqrt(u * u + v * v) * inverse;
            break;
        case GradientShape::Diamond:
            t = std::fabs(along) + std::fabs((v * g.directionX - u * g.directionY) * inverse);
            break;
        case GradientShape::Angle: {
            // The turn from the angle's direction, counter-clockwise on screen.
            const double a = std::atan2(-v, u) - g.angle;
            t = a / (2 * kPi);
            t -= std::floor(t);
            break;
        }
        }
        t = std::clamp(t, 0.0, 1.0);
        if (g.reverse)
            t = 1 - t;
        const auto tf = static_cast<float>(t);
        float* pixel = out + (x - x0) * stride;
        valueAt(colourStops, g.colourCount, tf, g.smoothness, colours, pixel);
        if (g.opacityCount > 0) {
            float opacity = 1;
            valueAt(opacityStops, g.opacityCount, tf, g.smoothness, 1, &opacity);
            pixel[colours] *= opacity;
        }
    }
}

}  // namespace render
