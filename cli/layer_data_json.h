// The JSON of what a layer's settings hold beyond its record: a text
// layer's text and a placed layer's placement (README, "JSON output": text
// and smart-object objects). Read through the public library; no pixel is
// read.
#pragma once

#include <string>

#include "cli/document.h"

namespace cli {

// The members "text": ..., "smartObject": ... of layer `index` (each null
// where the layer holds none; an object with "error" and "code" where its
// settings cannot be read), without braces.
std::string layerDataJsonMembers(const Document& document, int index);

}  // namespace cli
