// The commands of the tool. Each returns the exit status: 0 when every file
// was handled, 1 when one failed (after one line on standard error for it).
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/messages.h"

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

}  // namespace cli
