/*
 * Writes the two texts that go with extracted images: a JSON manifest and an HTML page that stacks
 * the layer images in the browser. For the page, the flat records are turned once into a tree,
 * which PageWriter walks twice: `stage` from the bottom up, so that later elements cover earlier
 * ones, and `list` from the top down. The two are tied by the id "layer-N", which `stage` gives to
 * an element and `list` names in a checkbox, and the script at the end of the page joins them.
 * Text goes straight to the stream, so the order of the calls is the order of the output.
 */
#include "cli/extract_page.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>

#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/text.h"

namespace cli {
namespace {

// CSS blend modes for the Photoshop keys that have one.
const char* cssBlend(const std::string& key)
{
    // Keys are four characters long, padded with spaces, and compared whole: "mul" without its
    // space would not match. A key that is not in the table is drawn as "normal".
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

// A CSS length relative to `whole`: 50 of 200 gives "25.0000%". A negative part, for a layer that
// starts left of or above the canvas, stays negative; a `whole` of zero gives 0 rather than a
// division by zero.
std::string percent(double part, double whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

// Maps an opacity of 0 to 255 onto the 0 to 1 of CSS: 128 gives "0.502".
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

// One pass in file order, so each list of members is bottom first too. With a group end at 0, a
// layer at 1 whose parent is 2 and a group start at 2, the result is `children[2]` = {1} and
// `roots` = {2}.
Tree buildTree(const std::vector<ExtractedLayer>& layers)
{
    Tree tree;
    tree.children.resize(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const psdfilter_layer& r = layers[i].entry.record;
        // An end marker only closes a group in the file's flat order; the tree already holds that
        // nesting, so it gets no node.
        if (layers[i].entry.described && r.kind == PSDFILTER_LAYER_GROUP_END)
            continue;
        // The parent of a record that was not described is not used; the layer goes to the top
        // level, where the list can still show its error.
        const int parent = layers[i].entry.described ? r.parent : -1;
        // A parent must have a higher index than its member. This rules out cycles, such as two
        // records naming each other, which the walks rely on to come to an end. The bound is
        // tested before the parent's record is looked up.
        if (parent > static_cast<int>(i) && static_cast<size_t>(parent) < layers.size() &&
            layers[static_cast<size_t>(parent)].entry.record.kind == PSDFILTER_LAYER_GROUP_START)
            tree.children[static_cast<size_t>(parent)].push_back(i);
        else
            tree.roots.push_back(i);
    }
    return tree;
}

// Text written as it is made: the page and the manifest grow with the
// records, and none of them is held whole in memory.
class Output {
public:
    // The stream is borrowed: it is neither opened nor closed here.
    explicit Output(std::FILE* stream) : stream_(stream) {}
    Output& operator<<(const std::string& text)
    {
        // Written by length, so a NUL inside the text does not cut it short.
        std::fwrite(text.data(), 1, text.size(), stream_);
        return *this;
    }
    Output& operator<<(const char* text)
    {
        std::fputs(text, stream_);
        return *this;
    }
    // Limited to arithmetic types, so that strings and literals keep to the two overloads above.
    // The number is turned into text and goes through the string overload.
    template <typename Number, typename = std::enable_if_t<std::is_arithmetic_v<Number>>>
    Output& operator<<(Number value)
    {
        return *this << std::to_string(value);
    }

private:
    std::FILE* stream_;
};

// The page's two walks of the group tree, each with a stack of its own
// rather than a call per level, so that the deepest tree a file holds
// (16,383 levels) costs what a flat one of as many records does. Elements
// are not indented by their depth: every level would repeat the spaces of
// all the levels above it.
class PageWriter {
public:
    // Keeps references to `file` and `out`, so both must outlive the writer. The tree is built
    // here once and not changed afterwards, so the frames of both walks may point into its
    // vectors.
    PageWriter(const ExtractedFile& file, Output& out) : file_(file), out_(out), tree_(buildTree(file.layers)) {}

    // The stage's elements, bottom first, so that later ones are drawn over.
    void stage()
    {
        struct Frame {
            const std::vector<size_t>* records;
            size_t next;
        };
        std::vector<Frame> frames = {{&tree_.roots, 0}};
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (frame.next == frame.records->size()) {
                frames.pop_back();
                // Leaving a group closes the div opened for it. The bottom frame, the top level,
                // opened none: the caller writes the stage's own div.
                if (!frames.empty())
                    out_ << "</div>\n";
                continue;
            }
            // `next` moves on before a group is pushed, for two reasons: the walk resumes at the
            // group's next sibling after the pop, and `push_back` may move the frames and leave
            // the reference `frame` dangling. Nothing may use `frame` after a push.
            const size_t i = (*frame.records)[frame.next++];
            const ExtractedLayer& layer = file_.layers[i];
            const psdfilter_layer& r = layer.entry.record;
            // Hidden records are still written, so that their checkbox has an element to show. On
            // a group, `display:none` hides its members as well.
            const std::string hidden = r.visible ? "" : ";display:none";
            if (isGroup(layer)) {
                const std::string blend = r.blend;
                // A group with a blend mode of its own is composited on its
                // own first; pass-through lets its layers blend with what
                // is below.
                out_ << "<div class=\"group\" id=\"layer-" << layer.entry.index << "\" style=\"opacity:"
                     << fraction(r.opacity) << (blend == "pass" ? "" : ";isolation:isolate;mix-blend-mode:")
                     << (blend == "pass" ? "" : cssBlend(blend)) << hidden << "\">\n";
                frames.push_back({&tree_.children[i], 0});
                continue;
            }
            // A layer without an image gets no element; `item` makes the same test and gives it a
            // disabled checkbox.
            if (layer.file.empty())
                continue;
            // Places are percentages of the whole image, so they hold when the picture is shown
            // larger or smaller: a left edge at 100 in a width of 400 becomes 25.0000%. This works
            // inside groups too, because the style sheet makes each group's box cover the full
            // picture.
            const double width = file_.description.info.width;
            const double height = file_.description.info.height;
            out_ << "<img class=\"layer\" id=\"layer-" << layer.entry.index << "\" src=\"" << htmlEscape(layer.file)
                 << "\" alt=\"" << htmlEscape(layer.entry.name) << "\" style=\"left:" << percent(r.left, width)
                 << ";top:" << percent(r.top, height) << ";width:" << percent(r.right - r.left, width)
                 << ";height:" << percent(r.bottom - r.top, height) << ";opacity:" << fraction(r.opacity)
                 << ";mix-blend-mode:" << cssBlend(r.blend) << hidden << "\">\n";
        }
    }

    // The tree of layers, top first as an editor lists them.
    void list()
    {
        struct Frame {
            const std::vector<size_t>* records;
            size_t left;  // records not yet listed, taken from the end
        };
        out_ << "<ul class=\"tree\" id=\"tree\">\n";
        std::vector<Frame> frames = {{&tree_.roots, tree_.roots.size()}};
        while (!frames.empty()) {
            Frame& frame = frames.back();
            // An inner list closes its own `ul` and then the `li` of the group around it, which
            // was left open for it; the outermost list has no `li` around it.
            if (frame.left == 0) {
                frames.pop_back();
                out_ << (frames.empty() ? "</ul>\n" : "</ul>\n</li>\n");
                continue;
            }
            // Taking from the end turns the bottom-first order round: roots {0, 4} are listed as
            // 4, then 0. As in `stage`, the count is changed before a push can move the frame.
            const size_t i = (*frame.records)[--frame.left];
            item(file_.layers[i]);
            // The group's `li` stays open here so that the nested list falls inside it; an empty
            // group gets an empty list, closed on the next turn.
            if (isGroup(file_.layers[i])) {
                out_ << "\n<ul>\n";
                frames.push_back({&tree_.children[i], tree_.children[i].size()});
                continue;
            }
            out_ << "</li>\n";
        }
    }

private:
    // A record that was not described may hold only default fields, so its kind counts only
    // together with `described`. Both walks use this test and so agree on what is a group.
    static bool isGroup(const ExtractedLayer& layer)
    {
        return layer.entry.described && layer.entry.record.kind == PSDFILTER_LAYER_GROUP_START;
    }

    // A layer's entry in the list, up to where its members (for a group) go.
    void item(const ExtractedLayer& layer)
    {
        const psdfilter_layer& r = layer.entry.record;
        // True exactly when `stage` writes an element with this layer's id. Without one, the
        // script would look up an id that is not on the page.
        const bool drawn = isGroup(layer) || !layer.file.empty();
        out_ << "<li" << (layer.entry.error.empty() ? "" : " class=\"unreadable\"") << " data-index=\""
             << layer.entry.index << "\"><label>";
        if (drawn)
            out_ << "<input type=\"checkbox\" data-target=\"layer-" << layer.entry.index << "\""
                 << (r.visible ? " checked" : "") << "> ";
        else
            out_ << "<input type=\"checkbox\" disabled> ";
        out_ << "<span class=\"name\">"
             << (layer.entry.described ? htmlEscape(layer.entry.name.empty() ? "(no name)" : layer.entry.name)
                                       : std::string("<i>layer ") + std::to_string(layer.entry.index) + "</i>")
             << "</span></label> <span class=\"meta\">#" << layer.entry.index;
        // The record's values are shown only for a described layer. A layer may be described and
        // still have an error, in which case its line shows both.
        if (layer.entry.described)
            out_ << ", " << kindName(r.kind) << ", " << htmlEscape(r.blend) << ", opacity " << r.opacity
                 << (r.visible ? "" : ", hidden") << (r.clipping ? ", clipped" : "");
        if (!layer.file.empty())
            out_ << ", <a href=\"" << htmlEscape(layer.file) << "\">" << htmlEscape(layer.file) << "</a>";
        out_ << "</span>";
        if (!layer.entry.error.empty())
            out_ << " <span class=\"placeholder\">could not be read: " << htmlEscape(layer.entry.error)
                 << "</span>";
    }

    const ExtractedFile& file_;
    Output& out_;
    Tree tree_;
};

}  // namespace

// Zero padding makes the names sort by index. Up to 1000 layers the highest index is 999 and three
// digits do; from 1001 on, five are used. Index 7 is "layer-007.png" among 12 layers and
// "layer-00007.png" among 1200. The count must be the same for all layers of a file, or the widths
// would differ.
std::string layerFileName(int32_t index, int32_t layerCount)
{
    const int width = layerCount > 1000 ? 5 : 3;
    char text[32];
    std::snprintf(text, sizeof text, "layer-%0*d.png", width, index);
    return text;
}

void writeManifest(std::FILE* stream, const ExtractedFile& file)
{
    const psdfilter_info& info = file.description.info;
    Output out(stream);
    // The JSON is laid out by hand: each later member brings its own leading comma, so an optional
    // one can be left out without a stray comma.
    out << "{\n  \"schemaVersion\": " << kJsonSchemaVersion
        << ",\n  \"source\": " << jsonString(baseName(file.description.path)) << ",\n  \"width\": " << info.width
        << ",\n  \"height\": " << info.height << ",\n  \"mode\": " << jsonString(modeKey(info.mode))
        << ",\n  \"bitsPerSample\": " << info.depth << ",\n  \"channels\": " << info.channels
        << ",\n  \"hasMergedData\": " << (info.has_merged_data ? "true" : "false")
        << ",\n  \"merged\": " << (file.merged.empty() ? "null" : jsonString(file.merged));
    // These two members appear only after a failure; a code for which `resultName` gives no name
    // is written as null.
    if (!file.mergedError.empty()) {
        const std::string code = resultName(file.mergedCode);
        out << ",\n  \"mergedError\": " << jsonString(file.mergedError)
            << ",\n  \"mergedCode\": " << (code.empty() ? std::string("null") : jsonString(code));
    }
    out << ",\n  \"render\": " << (file.render.empty() ? "null" : jsonString(file.render)) << ",\n  \"layers\": [";
    for (size_t i = 0; i < file.layers.size(); ++i) {
        const ExtractedLayer& layer = file.layers[i];
        // The separator comes before every element but the first, as JSON allows no comma after
        // the last.
        out << (i ? ",\n" : "\n") << "    "
            << layerJson(layer.entry, {"\"file\": " + (layer.file.empty() ? std::string("null") : jsonString(layer.file))});
    }
    out << (file.layers.empty() ? "]" : "\n  ]");
    // The flag and not the list decides: when set, an empty list is written as [], so a reader can
    // tell "none found" from a run that did not write them.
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
}

// Writes the page from top to bottom in one pass: style, stage, the optional render, the merged
// image, the layer list and the script.
void writeIndexPage(std::FILE* stream, const ExtractedFile& file)
{
    const psdfilter_info& info = file.description.info;
    const std::string title = htmlEscape(baseName(file.description.path));
    // Small images are shown enlarged by a whole factor, pixels kept sharp.
    const int64_t scale = info.width > 0 && info.width < 480 ? std::clamp<int64_t>(480 / info.width, 1, 8) : 1;
    // The whole factor is 480 divided by the width, kept between 1 and 8: a width of 100 is shown
    // at 400 pixels, one of 30 at 240 and one of 300 unchanged. In the style sheet it is an upper
    // bound, so a narrow window still shrinks the picture.
    const int64_t shownWidth = static_cast<int64_t>(info.width) * scale;
    size_t unreadable = 0;
    for (const ExtractedLayer& layer : file.layers)
        unreadable += layer.entry.error.empty() ? 0 : 1;
    Output out(stream);
    // `aspect-ratio` gives each picture box a height from its width alone; the percentage heights
    // and tops of the layers are measured against it.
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
    // The writer shares `out` with this function, so what it writes lands between the tags written
    // before and after each call.
    PageWriter writer(file, out);
    writer.stage();
    out << "</div>\n</figure>\n";
    if (!file.render.empty())
        out << "<figure>\n<figcaption>Rendered by psdfilter from the layers</figcaption>\n<div class=\"picture\">"
               "<img id=\"render\" src=\""
            << htmlEscape(file.render)
            << "\" alt=\"render\" style=\"left:0;top:0;width:100%;height:100%\"></div>\n</figure>\n";
    out << "<figure>\n<figcaption>Merged image stored in the file"
        << (info.has_merged_data ? "" : " (a placeholder)");
    if (!file.mergedError.empty())
        out << " <span class=\"placeholder\">could not be read: " << htmlEscape(file.mergedError) << "</span>";
    // The box is written even without a merged image, and then stays empty.
    out << "</figcaption>\n<div class=\"picture\">";
    if (!file.merged.empty())
        out << "<img id=\"merged\" src=\"" << htmlEscape(file.merged)
            << "\" alt=\"merged image\" style=\"left:0;top:0;width:100%;height:100%\">";
    out << "</div>\n</figure>\n</div>\n";
    writer.list();
    // Comes after the stage and the list, so the elements exist when it runs. Ticking a box clears
    // the inline `display`, which also removes the `none` of a layer hidden in the file and lets
    // the style sheet's `block` apply. A member of a hidden group stays unseen until the group is
    // ticked as well.
    out << "<script>\n"
           "for (const box of document.querySelectorAll('input[data-target]'))\n"
           "  box.addEventListener('change', () => {\n"
           "    document.getElementById(box.dataset.target).style.display = box.checked ? '' : 'none';\n"
           "  });\n"
           "</script>\n</body>\n</html>\n";
}

}  // namespace cli
