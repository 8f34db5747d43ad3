// Running the independent readers the interoperability tests compare with
// (psd-tools and Pillow for /usr/bin/python3, ImageMagick, GIMP) as child
// programs, and reading the hex text the peer scripts print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// Debian's python3 with psd-tools, numpy and Pillow (the python3 first on
// PATH may be another one without them), and ImageMagick 6.
inline constexpr const char* kPeerPython = "/usr/bin/python3";
inline constexpr const char* kPeerConvert = "/usr/bin/convert";

// Whether `path` names a program this process may run.
bool executable(const char* path);

// Runs argv[0] (a full path; no shell, so arguments need no quoting) with
// the extra environment entries `env` ("NAME=value") and returns what it
// writes to standard output; standard error is dropped. The exit status (-1
// when the program could not be run or did not exit normally) goes to
// *status when given.
std::string runProgram(const std::vector<std::string>& argv, int* status = nullptr,
                       const std::vector<std::string>& env = {});

// Whether /usr/bin/python3 can import psd_tools.
bool havePsdTools();

// Bytes from the two-digits-a-byte hex the peer scripts print; "-" stands for
// none.
std::vector<uint8_t> fromHex(const std::string& hex);

}  // namespace fixture
