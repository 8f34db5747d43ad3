// What the tool says on standard error: one line for each failure
// ("scan.psd: error: not a Photoshop file (FLT_ERR_FORMAT)", from
// Failure::line()) and for each notice ("poster.psd: note: the render
// leaves out layer effects"), and, while long work runs on a terminal, the
// progress line beneath them. Lines stay whole when several threads write
// at once; the progress line is cleared before a line is written and drawn
// again after it, so that no message lands on it.
#pragma once

#include <string>

namespace cli {

// A failure's line, as Failure::line() makes it.
void reportFailure(const std::string& line);
// A notice that is no failure (what a render skipped, what an encode loses):
// "SUBJECT: note: WORDS". The run goes on and its exit status is not changed.
void reportNotice(const std::string& subject, const std::string& words);

// The progress line (parallel.h's Progress draws through these): shown only
// when standard error is a terminal.
bool progressLineEnabled();
void showProgressLine(const std::string& text);
void clearProgressLine();

}  // namespace cli
