// The public library's boundary: libpsdfilter_api exports exactly the
// functions of <psdfilter/psdfilter.h>, and nothing of the filter's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Asks nm for the library's dynamic symbols and returns their names sorted. If nm cannot be run
// the list comes back empty, which fails the comparison in the test instead of passing unnoticed.
std::vector<std::string> exportedNames(const std::string& library)
{
    // Symbols the library merely imports are left out by --defined-only. The single quotes allow
    // spaces in the path, but not a single quote.
    const std::string command = "nm -D --defined-only '" + library + "'";
    // The deleter closes the pipe on every way out and is not called for a null pipe.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> names;
    // A line longer than 511 characters would arrive in pieces and give several names, so the
    // symbols have to stay shorter than that.
    std::array<char, 512> line{};
    while (pipe && std::fgets(line.data(), line.size(), pipe.get())) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // A line holds address, type and name, so the name is what follows the last space:
        // "0000000000001130 T psdfilter_open" gives "psdfilter_open".
        const size_t space = text.rfind(' ');
        names.push_back(space == std::string::npos ? text : text.substr(space + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ApiExports, ExactlyTheHeadersFunctions)
{
    // A function added to or removed from the public header has to be changed here too. The order
    // is free, since both lists are sorted, but a name entered twice fails the test.
    std::vector<std::string> expected = {
        "psdfilter_close",          "psdfilter_error_name",     "psdfilter_error_text",    "psdfilter_format_bytes",
        "psdfilter_get_comp",       "psdfilter_get_comp_count", "psdfilter_set_render_comp",
        "psdfilter_get_info",       "psdfilter_get_layer",      "psdfilter_get_layer_name", "psdfilter_get_layer_text",
        "psdfilter_get_linked_file", "psdfilter_get_linked_file_count", "psdfilter_get_smart_object",
        "psdfilter_read_linked_file", "psdfilter_render_smart_object", "psdfilter_last_error",
        "psdfilter_get_palette",    "psdfilter_open",
        "psdfilter_open_memory",    "psdfilter_read_layer",     "psdfilter_read_merged",   "psdfilter_read_thumbnail",
        "psdfilter_render",         "psdfilter_render_skipped", "psdfilter_set_max_pixels", "psdfilter_set_memory_budget",
        "psdfilter_set_threads",
        "psdfilter_stream_layer",   "psdfilter_stream_merged",  "psdfilter_stream_render", "psdfilter_version",
        "psdfilter_open_with",      "psdfilter_open_memory_with", "psdfilter_open_source", "psdfilter_set_call_budget",
        "psdfilter_memory_peak",
        "psdfilter_writer_add_group", "psdfilter_writer_add_layer", "psdfilter_writer_close",
        "psdfilter_writer_delete_layer", "psdfilter_writer_find_layer", "psdfilter_writer_layer_count",
        "psdfilter_writer_move_by", "psdfilter_writer_move_layer", "psdfilter_writer_new", "psdfilter_writer_open",
        "psdfilter_writer_save", "psdfilter_writer_save_fd", "psdfilter_writer_save_to",
        "psdfilter_writer_set_merged", "psdfilter_writer_set_threads", "psdfilter_writer_version",
        "psdfilter_blend_key", "psdfilter_writer_set_blend", "psdfilter_writer_set_clipping",
        "psdfilter_writer_set_fill_opacity", "psdfilter_writer_set_layer_block", "psdfilter_writer_set_name",
        "psdfilter_writer_set_opacity", "psdfilter_writer_set_pixels", "psdfilter_writer_set_visible",
    };
    std::sort(expected.begin(), expected.end());
    // Whole lists are compared, so a missing function and an extra symbol of whatever name both
    // fail.
    EXPECT_EQ(exportedNames(PSDFILTER_API_LIBRARY), expected);
}

}  // namespace
