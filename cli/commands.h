// The commands of the tool. Each returns the exit status: 0 when every file
// was handled, 1 when one failed (after one line on standard error for it).
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace cli {

int runInfo(const std::vector<std::string>& args, Options& options);
int runDecode(const std::vector<std::string>& args, Options& options);
int runRender(const std::vector<std::string>& args, Options& options);
int runEncode(const std::vector<std::string>& args, Options& options);
int runExtract(const std::vector<std::string>& args, Options& options);
int runEdit(const std::vector<std::string>& args, Options& options);

// Help texts: the tool's, and one per command (nullptr for an unknown one).
const char* toolHelp();
const char* commandHelp(const std::string& command);

// Prints one failure line on standard error, whole even when several
// threads report at once.
void reportFailure(const std::string& line);
// The same for a notice that is no failure (what a render skipped, what an
// encode loses): the run goes on and its exit status is not changed.
void reportNotice(const std::string& line);

}  // namespace cli
