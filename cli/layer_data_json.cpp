/*
 * Writes a layer's text settings and smart-object placement as JSON by joining strings, without a
 * JSON tree. The entry point at the end asks the library for each of the two and hands the
 * returned struct to a formatter, which nests smaller formatters for runs, numbers and arrays. A
 * layer without such data gives null, and any other failure gives an error object in its place, so
 * one unreadable part does not cost the other. Text must pass through jsonString and
 * floating-point values through jsonNumber, or the output may not parse.
 */
#include "cli/layer_data_json.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "cli/describe.h"
#include "cli/failure.h"
#include "cli/text.h"

namespace cli {

namespace {

// A finite number as JSON; null for NaN and the infinities a file may hold.
std::string jsonNumber(double value)
{
    // JSON has no token for these values, and printf would write words such as nan or inf that
    // break a parser.
    if (!std::isfinite(value))
        return "null";
    // Ten significant digits with sign, point and a three-digit exponent take at most 17
    // characters, so 32 is ample. For example, 2.0 prints as 2 and 1234567.891 is kept whole.
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

const char* jsonBool(bool value)
{
    return value ? "true" : "false";
}

const char* alignmentKey(int alignment)
{
    switch (alignment) {
    case PSDFILTER_ALIGN_RIGHT: return "right";
    case PSDFILTER_ALIGN_CENTER: return "center";
    case PSDFILTER_ALIGN_JUSTIFY_LEFT: return "justify-left";
    case PSDFILTER_ALIGN_JUSTIFY_RIGHT: return "justify-right";
    case PSDFILTER_ALIGN_JUSTIFY_CENTER: return "justify-center";
    case PSDFILTER_ALIGN_JUSTIFY_ALL: return "justify-all";
    // Left alignment and any value not listed above share this answer, so the key is never null.
    default: return "left";
    }
}

std::string runJson(const psdfilter_text_run& r)
{
    std::ostringstream out;
    out << "{\"start\": " << r.start << ", \"length\": " << r.length << ", \"font\": " << jsonString(r.font)
        << ", \"size\": " << jsonNumber(r.size) << ", \"color\": ";
    // Each of the four components is scaled from a 0 to 1 range and rounded to the nearest
    // integer: 1.0 gives 255, and 0.5 gives 127.5, which becomes 128.
    if (r.has_color) {
        out << "[";
        for (int i = 0; i < 4; ++i)
            out << (i ? ", " : "") << std::lround(r.color[i] * 255);
        out << "]";
    } else {
        out << "null";
    }
    // Automatic leading is written as null, so a reader must not take null for a leading of zero.
    out << ", \"tracking\": " << jsonNumber(r.tracking)
        << ", \"leading\": " << (r.auto_leading ? std::string("null") : jsonNumber(r.leading))
        << ", \"fauxBold\": " << jsonBool(r.faux_bold) << ", \"fauxItalic\": " << jsonBool(r.faux_italic)
        << ", \"underline\": " << jsonBool(r.underline) << ", \"strikethrough\": " << jsonBool(r.strikethrough)
        << "}";
    return out.str();
}

std::string textJson(const psdfilter_text& t)
{
    std::ostringstream out;
    // The string is built from pointer and length, so a zero byte inside the text does not cut it
    // short.
    out << "{\"content\": " << jsonString(std::string(t.content, t.content_length)) << ", \"runs\": [";
    for (size_t i = 0; i < t.run_count; ++i)
        out << (i ? ", " : "") << runJson(t.runs[i]);
    out << "], \"paragraphs\": [";
    for (size_t i = 0; i < t.paragraph_count; ++i)
        out << (i ? ", " : "") << "{\"start\": " << t.paragraphs[i].start << ", \"length\": " << t.paragraphs[i].length
            << ", \"alignment\": " << jsonString(alignmentKey(t.paragraphs[i].alignment)) << "}";
    out << "], \"transform\": [";
    for (int i = 0; i < 6; ++i)
        out << (i ? ", " : "") << jsonNumber(t.transform[i]);
    out << "], \"box\": ";
    if (t.has_box)
        out << "{\"left\": " << jsonNumber(t.box[0]) << ", \"top\": " << jsonNumber(t.box[1])
            << ", \"right\": " << jsonNumber(t.box[2]) << ", \"bottom\": " << jsonNumber(t.box[3]) << "}";
    else
        out << "null";
    out << ", \"vertical\": " << jsonBool(t.vertical) << ", \"antiAlias\": " << jsonString(t.anti_alias)
        << ", \"warp\": {\"style\": " << jsonString(t.warp_style) << ", \"value\": " << jsonNumber(t.warp_value)
        << ", \"perspective\": " << jsonNumber(t.warp_perspective)
        << ", \"perspectiveOther\": " << jsonNumber(t.warp_perspective_other)
        << ", \"vertical\": " << jsonBool(t.warp_vertical) << "}}";
    return out.str();
}

std::string numberArray(const double* values, size_t count)
{
    // A count of zero yields an empty array, not null; callers choose null themselves.
    std::string out = "[";
    for (size_t i = 0; i < count; ++i)
        out += (i ? ", " : "") + jsonNumber(values[i]);
    return out + "]";
}

std::string smartObjectJson(const Document& document, const psdfilter_smart_object& o)
{
    // This stays null when the index is negative or the lookup fails. The placement is still
    // written then, with file name, type and path null and length 0.
    const psdfilter_linked_file* file = nullptr;
    if (o.linked_file >= 0 && psdfilter_get_linked_file(document.handle(), o.linked_file, &file) != PSDFILTER_OK)
        file = nullptr;
    std::ostringstream out;
    // Embedded needs a record of the embedded kind with at least one byte. External holds if the
    // layer itself says so or the record is of another kind. Both can be false, for instance with
    // an embedded record of length 0.
    out << "{\"uniqueId\": " << jsonString(o.unique_id) << ", \"fileName\": "
        << (file ? jsonString(file->file_name) : std::string("null"))
        << ", \"fileType\": " << (file ? jsonString(file->file_type) : std::string("null"))
        << ", \"embedded\": " << jsonBool(file && file->link == PSDFILTER_LINK_EMBEDDED && file->length > 0)
        << ", \"length\": " << (file ? file->length : 0)
        << ", \"external\": " << jsonBool(o.linked_outside || (file && file->link != PSDFILTER_LINK_EMBEDDED))
        << ", \"path\": " << (file && file->path[0] ? jsonString(file->path) : std::string("null"))
        << ", \"transform\": " << numberArray(o.corners, 8)
        << ", \"perspective\": " << (o.has_perspective ? numberArray(o.perspective, 8) : std::string("null"))
        << ", \"size\": ";
    if (o.has_size)
        out << "{\"width\": " << jsonNumber(o.width) << ", \"height\": " << jsonNumber(o.height) << "}";
    else
        out << "null";
    // A resolution of zero or less counts as unknown and becomes null. The mesh holds two numbers
    // per point, so 4 columns by 4 rows give 32; starting the product with size_t keeps it from
    // being computed in int.
    out << ", \"resolution\": " << (o.resolution > 0 ? jsonNumber(o.resolution) : std::string("null"))
        << ", \"warp\": {\"style\": " << jsonString(o.warp_style) << ", \"meshColumns\": " << o.mesh_columns
        << ", \"meshRows\": " << o.mesh_rows << ", \"mesh\": "
        << (o.mesh ? numberArray(o.mesh, size_t{2} * o.mesh_columns * o.mesh_rows) : std::string("null")) << "}}";
    return out.str();
}

std::string unreadable(const char* what, int result)
{
    // Adds the braces that the member list lacks, giving a whole object that can stand where the
    // text or placement would.
    return "{" + failureJsonMembers(std::string("its ") + what + " cannot be read (" + psdfilter_error_text(result) + ")",
                                    result) +
           "}";
}

}  // namespace

std::string layerDataJsonMembers(const Document& document, int index)
{
    const psdfilter_text* text = nullptr;
    const int result = psdfilter_get_layer_text(document.handle(), index, &text);
    std::string members = "\"text\": ";
    if (result == PSDFILTER_OK)
        members += textJson(*text);
    else if (result == PSDFILTER_ERR_NO_DATA)
        members += "null";
    else
        members += unreadable("text settings", result);
    // Asked for whatever the text lookup returned, so both members are present in every result.
    const psdfilter_smart_object* placed = nullptr;
    const int placedResult = psdfilter_get_smart_object(document.handle(), index, &placed);
    members += ", \"smartObject\": ";
    if (placedResult == PSDFILTER_OK)
        members += smartObjectJson(document, *placed);
    else if (placedResult == PSDFILTER_ERR_NO_DATA)
        members += "null";
    else
        members += unreadable("placement", placedResult);
    return members;
}

}  // namespace cli
