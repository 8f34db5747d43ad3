// The shared library's boundary: exactly the four entry points are exported,
// and DllMain does nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter.h"

namespace {

// Checks the built library from outside in two ways: nm lists its dynamic symbols for an exact
// comparison, and dlopen with dlsym shows that the entry points resolve and that an internal name
// doesn't. DllMain is then called through the resolved pointer and must return 1 for every reason
// tried, including the unknown 99. A last test pins result names and numeric codes.
std::vector<std::string> definedDynamicSymbols(const std::string& library)
{
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> names;
    // An empty list can't equal the expected names, so a failed popen fails the test.
    if (!pipe)
        return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe.get())) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // nm prints address, type and name, as in "0000000000001139 T fltInfo"; the text after the
        // last space is the name.
        const size_t space = text.rfind(' ');
        names.push_back(space == std::string::npos ? text : text.substr(space + 1));
    }
    // The comparison is by position, and "DllMain" sorts first because capitals precede small
    // letters.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheFourEntryPoints)
{
    const std::vector<std::string> expected = {"DllMain", "fltInfo", "fltLoad", "fltSave"};
    EXPECT_EQ(definedDynamicSymbols(PSDFILTER_SHARED_LIBRARY), expected);
}

TEST(Exports, EntryPointsResolveThroughTheLoader)
{
    void* library = ::dlopen(PSDFILTER_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const char* name : {"DllMain", "fltInfo", "fltLoad", "fltSave"})
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    EXPECT_EQ(::dlsym(library, "psdQueryLayerTable"), nullptr);
    using DllMainFn = int32_t (*)(void*, uint32_t, void*);
    auto dllMain = reinterpret_cast<DllMainFn>(::dlsym(library, "DllMain"));
    ASSERT_NE(dllMain, nullptr);
    for (uint32_t reason : {0u, 1u, 2u, 3u, 99u})
        EXPECT_EQ(dllMain(nullptr, reason, nullptr), 1) << "reason " << reason;
    ::dlclose(library);
}

TEST(ResultCodes, NamesAndTextsComeFromOneTable)
{
    EXPECT_STREQ(fltResultName(FLT_ERR_READ), "FLT_ERR_READ");
    EXPECT_STREQ(fltResultName(-800), "FLT_ERR_LAYER_INDEX");
    EXPECT_EQ(fltResultName(-2), nullptr);
    EXPECT_NE(fltResultText(FLT_ERR_FORMAT), nullptr);
    EXPECT_EQ(FLT_SUCCESS, 1);
    EXPECT_EQ(FLT_ERR_BITS_PER_PIXEL, -27);
}

}  // namespace
