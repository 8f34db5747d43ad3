/*
 * Finds the sample folder and reads its tab-separated catalogue into one map per row. A non-empty
 * PSDFILTER_CORPUS alone decides the folder; otherwise a path beside the source tree is tried. The
 * search and the message for a skipped test make the same choice separately, so the two must
 * change together.
 */
#include "tests/support/corpus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef PSDFILTER_SOURCE_DIR
#define PSDFILTER_SOURCE_DIR "."
#endif

namespace fixture {

namespace {

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    // getline yields no field after a final tab, so the last empty one is added here: a line
    // holding "a" and a tab gives "a" and "", not just "a".
    if (!line.empty() && line.back() == '\t')
        fields.emplace_back();
    return fields;
}

}  // namespace

std::optional<std::string> corpusDirectory()
{
    // A setting that names no folder gives nothing instead of falling back to the default path.
    if (const char* setting = std::getenv("PSDFILTER_CORPUS"); setting && *setting)
        return isDirectory(setting) ? std::optional<std::string>(setting) : std::nullopt;
    const std::string beside = std::string(PSDFILTER_SOURCE_DIR) + "/../shared/corpus";
    return isDirectory(beside) ? std::optional<std::string>(beside) : std::nullopt;
}

std::string corpusSearchWords()
{
    if (const char* setting = std::getenv("PSDFILTER_CORPUS"); setting && *setting)
        return std::string("sample corpus not found: PSDFILTER_CORPUS names ") + setting +
               ", which is not a folder";
    return "sample corpus not found at " + std::string(PSDFILTER_SOURCE_DIR) +
           "/../shared/corpus; set PSDFILTER_CORPUS to the corpus folder to run this test";
}

std::vector<CatalogRow> readCatalog(const std::string& directory)
{
    std::ifstream in(directory + "/catalog.tsv");
    std::vector<CatalogRow> rows;
    std::string line;
    if (!std::getline(in, line))
        return rows;
    const std::vector<std::string> names = splitTabs(line);
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const std::vector<std::string> values = splitTabs(line);
        CatalogRow row;
        // Short rows are padded with empty strings, so a row has each header column; values beyond
        // the header are dropped.
        for (size_t i = 0; i < names.size(); ++i)
            row[names[i]] = i < values.size() ? values[i] : "";
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace fixture
