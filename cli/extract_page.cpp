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

std::string fraction(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", value / 255.0);
    return text;
}

// The records each group holds, bottom first; key -1 the top level. A
// parent that is not a group above its layer counts as the top level.
struct Tree {
    std::vector<std::vector<size_t>> children;  // by record index
    std::vector<size_t> roots;
};

Tree buildTree(const std::vector<ExtractedLayer>& layers)
{
    Tree tree;
    tree.children.resize(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const psdfilter_layer& r = layers[i].entry.record;
        if (layers[i].entry.described && r.kind == PSDFILTER_LAYER_GROUP_END)
            continue;
        const int parent = layers[i].entry.described ? r.parent : -1;
        if (parent > static_cast<int>(i) && static_cast<size_t>(parent) < layers.size() &&
            layers[static_cast<size_t>(parent)].entry.record.kind == PSDFILTER_LAYER_GROUP_START)
            tree.children[static_cast<size_t>(parent)].push_back(i);
        else
            tree.roots.push_back(i);
    }
    return tree;
}

class PageWriter {
public:
    PageWriter(const ExtractedFile& file, std::ostringstream& out)
        : file_(file), out_(out), tree_(buildTree(file.layers))
    {
    }

    // The stage's elements, bottom first, so that later ones are drawn over.
    void stage(const std::vector<size_t>& records, int depth)
    {
        const double width = file_.description.info.width;
        const double height = file_.description.info.height;
        for (size_t i : records) {
            const ExtractedLayer& layer = file_.layers[i];
            const psdfilter_layer& r = layer.entry.record;
            const std::string indent(2 * static_cast<size_t>(depth + 1), ' ');
            const std::string hidden = r.visible ? "" : ";display:none";
            if (layer.entry.described && r.kind == PSDFILTER_LAYER_GROUP_START) {
                const std::string blend = r.blend;
                // A group with a blend mode of its own is composited on its
                // own first; pass-through lets its layers blend with what
                // is below.
                out_ << indent << "<div class=\"group\" id=\"layer-" << layer.entry.index << "\" style=\"opacity:"
                     << fraction(r.opacity) << (blend == "pass" ? "" : ";isolation:isolate;mix-blend-mode:")
                     << (blend == "pass" ? "" : cssBlend(blend)) << hidden << "\">\n";
                stage(tree_.children[i], depth + 1);
                out_ << indent << "</div>\n";
                continue;
            }
            if (layer.file.empty())
                continue;
            out_ << indent << "<img class=\"layer\" id=\"layer-" << layer.entry.index << "\" src=\""
                 << htmlEscape(layer.file) << "\" alt=\"" << htmlEscape(layer.entry.name)
                 << "\" style=\"left:" << percent(r.left, width) << ";top:" << percent(r.top, height)
                 << ";width:" << percent(r.right - r.left, width) << ";height:" << percent(r.bottom - r.top, height)
                 << ";opacity:" << fraction(r.opacity) << ";mix-blend-mode:" << cssBlend(r.blend) << hidden
                 << "\">\n";
        }
    }

    // The tree of layers, top first as an editor lists them.
    void list(const std::vector<size_t>& records, int depth)
    {
        const std::string indent(2 * static_cast<size_t>(depth), ' ');
        out_ << indent << "<ul" << (depth == 0 ? " class=\"tree\" id=\"tree\"" : "") << ">\n";
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const ExtractedLayer& layer = file_.layers[*it];
            const psdfilter_layer& r = layer.entry.record;
            const bool group = layer.entry.described && r.kind == PSDFILTER_LAYER_GROUP_START;
            const bool drawn = group || !layer.file.empty();
            out_ << indent << "  <li" << (layer.entry.error.empty() ? "" : " class=\"unreadable\"")
                 << " data-index=\"" << layer.entry.index << "\"><label>";
            if (drawn)
                out_ << "<input type=\"checkbox\" data-target=\"layer-" << layer.entry.index << "\""
                     << (r.visible ? " checked" : "") << "> ";
            else
                out_ << "<input type=\"checkbox\" disabled> ";
            out_ << "<span class=\"name\">"
                 << (layer.entry.described ? htmlEscape(layer.entry.name.empty() ? "(no name)" : layer.entry.name)
                                           : std::string("<i>layer ") + std::to_string(layer.entry.index) + "</i>")
                 << "</span></label> <span class=\"meta\">#" << layer.entry.index;
            if (layer.entry.described)
                out_ << ", " << kindName(r.kind) << ", " << htmlEscape(r.blend) << ", opacity " << r.opacity
                     << (r.visible ? "" : ", hidden") << (r.clipping ? ", clipped" : "");
            if (!layer.file.empty())
                out_ << ", <a href=\"" << htmlEscape(layer.file) << "\">" << htmlEscape(layer.file) << "</a>";
            out_ << "</span>";
            if (!layer.entry.error.empty())
                out_ << " <span class=\"placeholder\">could not be read: " << htmlEscape(layer.entry.error)
                     << "</span>";
            if (group) {
                out_ << "\n";
                list(tree_.children[*it], depth + 2);
                out_ << indent << "  ";
            }
            out_ << "</li>\n";
        }
        out_ << indent << "</ul>\n";
    }

    const Tree& tree() const { return tree_; }

private:
    const ExtractedFile& file_;
    std::ostringstream& out_;
    Tree tree_;
};

}  // namespace

std::string layerFileName(int32_t index, int32_t layerCount)
{
    const int width = layerCount > 1000 ? 5 : 3;
    char text[32];
    std::snprintf(text, sizeof text, "layer-%0*d.png", width, index);
    return text;
}

std::string manifestJson(const ExtractedFile& file)
{
    const psdfilter_info& info = file.description.info;
    std::ostringstream out;
    out << "{\n  \"schemaVersion\": " << kJsonSchemaVersion
        << ",\n  \"source\": " << jsonString(baseName(file.description.path)) << ",\n  \"width\": " << info.width
        << ",\n  \"height\": " << info.height << ",\n  \"mode\": " << jsonString(modeKey(info.mode))
        << ",\n  \"bitsPerSample\": " << info.depth << ",\n  \"channels\": " << info.channels
        << ",\n  \"hasMergedData\": " << (info.has_merged_data ? "true" : "false")
        << ",\n  \"merged\": " << (file.merged.empty() ? "null" : jsonString(file.merged))
        << ",\n  \"render\": " << (file.render.empty() ? "null" : jsonString(file.render)) << ",\n  \"layers\": [";
    for (size_t i = 0; i < file.layers.size(); ++i) {
        const ExtractedLayer& layer = file.layers[i];
        out << (i ? ",\n" : "\n") << "    "
            << layerJson(layer.entry, {"\"file\": " + (layer.file.empty() ? std::string("null") : jsonString(layer.file))});
    }
    out << (file.layers.empty() ? "]" : "\n  ]");
    if (file.smartObjectsWritten) {
        out << ",\n  \"smartObjects\": [";
        for (size_t i = 0; i < file.smartObjects.size(); ++i) {
            const ExtractedSmartObject& o = file.smartObjects[i];
            out << (i ? ",\n" : "\n") << "    {\"uniqueId\": " << jsonString(o.uniqueId)
                << ", \"fileName\": " << jsonString(o.fileName) << ", \"fileType\": " << jsonString(o.fileType)
                << ", \"length\": " << o.length << ", \"file\": " << jsonString(o.file) << "}";
        }
        out << (file.smartObjects.empty() ? "]" : "\n  ]");
    }
    out << "\n}\n";
    return out.str();
}

std::string indexHtml(const ExtractedFile& file)
{
    const psdfilter_info& info = file.description.info;
    const std::string title = htmlEscape(baseName(file.description.path));
    // Small images are shown enlarged by a whole factor, pixels kept sharp.
    const int64_t scale = info.width > 0 && info.width < 480 ? std::clamp<int64_t>(480 / info.width, 1, 8) : 1;
    const int64_t shownWidth = static_cast<int64_t>(info.width) * scale;
    size_t unreadable = 0;
    for (const ExtractedLayer& layer : file.layers)
        unreadable += layer.entry.error.empty() ? 0 : 1;
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
        << "</title>\n<style>\n"
           "body { font: 14px/1.4 system-ui, sans-serif; margin: 16px; background: #eee; color: #222; }\n"
           ".views { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }\n"
           "figure { margin: 0; flex: 0 0 auto; width: min(100%, "
        << shownWidth << "px); }\n"
           "figcaption { margin-bottom: 4px; color: #555; }\n"
           ".picture { position: relative; width: 100%; aspect-ratio: " << info.width << " / " << info.height
        << "; overflow: hidden; outline: 1px solid #888;\n"
           "  background: repeating-conic-gradient(#ccc 0 25%, #fff 0 50%) 0 0 / 16px 16px; }\n"
           ".picture img, .group { position: absolute; display: block; image-rendering: pixelated; }\n"
           ".group { left: 0; top: 0; width: 100%; height: 100%; }\n"
           "ul.tree, ul.tree ul { list-style: none; padding-left: 20px; margin: 2px 0; }\n"
           "ul.tree { padding-left: 0; margin-top: 12px; }\n"
           ".meta { color: #666; font-size: 12px; }\n"
           ".placeholder { color: #a00; }\n"
           "</style>\n</head>\n<body>\n<h1>"
        << title << "</h1>\n<p>" << info.width << " &times; " << info.height << " pixels, "
        << htmlEscape(modeName(info.mode)) << ", " << file.layers.size()
        << (file.layers.size() == 1 ? " layer record" : " layer records");
    if (unreadable > 0)
        out << ", " << unreadable << (unreadable == 1 ? " of them" : " of them") << " could not be read";
    out << ". The layers are drawn by the browser at their places (masks, clipping and effects aside); "
           "untick one to hide it.</p>\n<div class=\"views\">\n<figure>\n<figcaption>Layers</figcaption>\n"
           "<div class=\"picture\" id=\"stage\">\n";
    PageWriter writer(file, out);
    writer.stage(writer.tree().roots, 0);
    out << "</div>\n</figure>\n";
    if (!file.render.empty())
        out << "<figure>\n<figcaption>Rendered by psdfilter from the layers</figcaption>\n<div class=\"picture\">"
               "<img id=\"render\" src=\""
            << htmlEscape(file.render)
            << "\" alt=\"render\" style=\"left:0;top:0;width:100%;height:100%\"></div>\n</figure>\n";
    out << "<figure>\n<figcaption>Merged image stored in the file"
        << (info.has_merged_data ? "" : " (a placeholder)") << "</figcaption>\n<div class=\"picture\">";
    if (!file.merged.empty())
        out << "<img id=\"merged\" src=\"" << htmlEscape(file.merged)
            << "\" alt=\"merged image\" style=\"left:0;top:0;width:100%;height:100%\">";
    out << "</div>\n</figure>\n</div>\n";
    writer.list(writer.tree().roots, 0);
    out << "<script>\n"
           "for (const box of document.querySelectorAll('input[data-target]'))\n"
           "  box.addEventListener('change', () => {\n"
           "    document.getElementById(box.dataset.target).style.display = box.checked ? '' : 'none';\n"
           "  });\n"
           "</script>\n</body>\n</html>\n";
    return out.str();
}

}  // namespace cli
