#include "cli/extract_page.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "cli/output_files.h"
#include "cli/text.h"

namespace cli {
namespace {

// CSS blend modes for the Photoshop keys that have one.
const char* cssBlend(const std::string& key)
{
    static const struct {
        const char* key;
        const char* css;
    } modes[] = {{"norm", "normal"},      {"mul ", "multiply"},   {"scrn", "screen"},     {"over", "overlay"},
                 {"dark", "darken"},      {"lite", "lighten"},    {"diff", "difference"}, {"smud", "exclusion"},
                 {"hLit", "hard-light"},  {"sLit", "soft-light"}, {"div ", "color-dodge"}, {"idiv", "color-burn"},
                 {"hue ", "hue"},         {"sat ", "saturation"}, {"colr", "color"},      {"lum ", "luminosity"}};
    for (const auto& mode : modes) {
        if (key == mode.key)
            return mode.css;
    }
    return "normal";
}

std::string percent(double part, double whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

}  // namespace

std::string layerFileName(int32_t index, int32_t layerCount)
{
    const int width = layerCount > 1000 ? 5 : 3;
    char text[32];
    std::snprintf(text, sizeof text, "layer-%0*d.png", width, index);
    return text;
}

std::string manifestJson(const FileDescription& file, const std::string& merged,
                         const std::vector<ExtractedLayer>& layers)
{
    std::ostringstream out;
    out << "{\n  \"source\": " << jsonString(baseName(file.path)) << ",\n  \"width\": " << file.info.width
        << ",\n  \"height\": " << file.info.height << ",\n  \"bitsPerPixel\": " << file.info.bitsPerPixel
        << ",\n  \"colourMode\": " << jsonString(colourModeName(file.header.colourMode))
        << ",\n  \"merged\": " << jsonString(merged) << ",\n  \"layers\": [";
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerDescription& layer = layers[i].layer;
        out << (i ? ",\n" : "\n") << "    {\"index\": " << layer.index
            << ", \"file\": " << (layers[i].file.empty() ? "null" : jsonString(layers[i].file))
            << ", \"name\": " << (layer.propertiesKnown ? jsonString(layer.name) : "null")
            << ", \"left\": " << layer.left << ", \"top\": " << layer.top << ", \"right\": " << layer.left + layer.width
            << ", \"bottom\": " << layer.top + layer.height << ", \"opacity\": " << layer.opacity
            << ", \"clipping\": " << layer.clipping
            << ", \"blend\": " << (layer.propertiesKnown ? jsonString(layer.blendKey) : "null") << "}";
    }
    out << (layers.empty() ? "]\n}\n" : "\n  ]\n}\n");
    return out.str();
}

std::string indexHtml(const FileDescription& file, const std::string& merged,
                      const std::vector<ExtractedLayer>& layers)
{
    const double width = file.info.width;
    const double height = file.info.height;
    const std::string title = htmlEscape(baseName(file.path));
    // Small images are shown enlarged by a whole factor, pixels kept sharp.
    const int32_t scale = file.info.width > 0 && file.info.width < 480 ? std::max(1, 480 / file.info.width) : 1;
    const int64_t shownWidth = static_cast<int64_t>(file.info.width) * std::min(scale, 8);
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
        << "</title>\n<style>\n"
           "body { font: 14px/1.4 system-ui, sans-serif; margin: 16px; background: #eee; color: #222; }\n"
           ".stage { position: relative; width: min(100%, " << shownWidth << "px); aspect-ratio: "
        << file.info.width << " / " << file.info.height
        << "; overflow: hidden; outline: 1px solid #888;\n"
           "  background: repeating-conic-gradient(#ccc 0 25%, #fff 0 50%) 0 0 / 16px 16px; }\n"
           ".stage img { position: absolute; display: block; image-rendering: pixelated; }\n"
           "table { border-collapse: collapse; margin-top: 12px; }\n"
           "td, th { padding: 2px 8px; text-align: right; border-bottom: 1px solid #ccc; }\n"
           "td.name, th.name { text-align: left; }\n"
           "</style>\n</head>\n<body>\n<h1>"
        << title << "</h1>\n<p>" << file.info.width << " &times; " << file.info.height << " pixels, "
        << htmlEscape(colourModeName(file.header.colourMode)) << ", " << layers.size()
        << (layers.size() == 1 ? " layer" : " layers")
        << ". The layers are drawn at their places over the merged image; untick one to hide it.</p>\n"
           "<div class=\"stage\" id=\"stage\">\n"
           "  <img id=\"merged\" src=\""
        << htmlEscape(merged) << "\" alt=\"merged image\" style=\"left:0;top:0;width:100%;height:100%\">\n";
    for (const ExtractedLayer& extracted : layers) {
        if (extracted.file.empty())
            continue;
        const LayerDescription& layer = extracted.layer;
        char opacity[16];
        std::snprintf(opacity, sizeof opacity, "%.3f", layer.opacity / 255.0);
        out << "  <img id=\"layer-" << layer.index << "\" src=\"" << htmlEscape(extracted.file) << "\" alt=\""
            << htmlEscape(layer.name) << "\" style=\"left:" << percent(layer.left, width)
            << ";top:" << percent(layer.top, height) << ";width:" << percent(layer.width, width)
            << ";height:" << percent(layer.height, height) << ";opacity:" << opacity
            << ";mix-blend-mode:" << cssBlend(layer.blendKey) << "\">\n";
    }
    out << "</div>\n<table>\n<tr><th>show</th><th>index</th><th class=\"name\">name</th><th>left</th><th>top</th>"
           "<th>right</th><th>bottom</th><th>opacity</th><th>clipping</th><th>blend</th><th class=\"name\">file</th></tr>\n"
           "<tr><td><input type=\"checkbox\" checked data-target=\"merged\"></td><td></td><td class=\"name\">merged "
           "image</td><td>0</td><td>0</td><td>"
        << file.info.width << "</td><td>" << file.info.height << "</td><td></td><td></td><td></td><td class=\"name\">"
        << htmlEscape(merged) << "</td></tr>\n";
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const LayerDescription& layer = it->layer;
        out << "<tr><td>";
        if (!it->file.empty())
            out << "<input type=\"checkbox\" checked data-target=\"layer-" << layer.index << "\">";
        out << "</td><td>" << layer.index << "</td><td class=\"name\">"
            << (layer.propertiesKnown ? htmlEscape(layer.name) : "<i>no pixels</i>") << "</td><td>" << layer.left
            << "</td><td>" << layer.top << "</td><td>" << layer.left + layer.width << "</td><td>"
            << layer.top + layer.height << "</td><td>" << layer.opacity << "</td><td>" << layer.clipping
            << "</td><td>" << htmlEscape(layer.propertiesKnown ? layer.blendKey : "") << "</td><td class=\"name\">"
            << htmlEscape(it->file) << "</td></tr>\n";
    }
    out << "</table>\n<script>\n"
           "for (const box of document.querySelectorAll('input[data-target]'))\n"
           "  box.addEventListener('change', () => {\n"
           "    document.getElementById(box.dataset.target).style.visibility = box.checked ? 'visible' : 'hidden';\n"
           "  });\n"
           "</script>\n</body>\n</html>\n";
    return out.str();
}

}  // namespace cli
