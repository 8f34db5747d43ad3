// The tool's writes to standard output (tables, JSON, help), and the check
// that they all arrived: a full disk, a closed pipe or a device that takes
// nothing fails the run with one line, as a failed output file does.
#pragma once

#include <string>

namespace cli {

// Writes the text to standard output; the first failure is kept for
// finishStandardOutput.
void writeStandardOutput(const std::string& text);

// Flushes standard output. Returns `status` when everything written
// arrived; otherwise reports the failure ("standard output: error: cannot
// write: No space left on device (FLT_ERR_WRITE)") and returns 1.
int finishStandardOutput(int status);

}  // namespace cli
