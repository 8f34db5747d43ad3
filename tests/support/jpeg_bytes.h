// JPEG images made in a few lines for tests (libjpeg-turbo, quality 100),
// independently of the library's decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace fixture {

// A baseline JPEG of `rgb` (width x height x 3 bytes, row by row).
std::vector<uint8_t> makeJpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);

}  // namespace fixture
