// The sample files made by other software, found through one setting:
// PSDFILTER_CORPUS, by default ../shared/corpus beside the repository.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

// The corpus folder, or nothing when it is not there.
std::optional<std::string> corpusDirectory();

// Where corpusDirectory() looks, and how to point it elsewhere, in words
// for the message of a skipped test.
std::string corpusSearchWords();

// One row of the corpus catalogue (catalog.tsv): column name to value.
using CatalogRow = std::map<std::string, std::string>;
std::vector<CatalogRow> readCatalog(const std::string& directory);

// Skips the current test with a clear message when the corpus is absent.
#define PSD_REQUIRE_CORPUS(dirVar)                                                                        \
    auto dirVar##Found = ::fixture::corpusDirectory();                                                    \
    if (!dirVar##Found)                                                                                   \
        GTEST_SKIP() << ::fixture::corpusSearchWords();                                                 \
    const std::string dirVar = *dirVar##Found

}  // namespace fixture
