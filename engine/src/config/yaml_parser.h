#pragma once

// Internal to the config module: YAML text to the neutral Document, through libfyaml.

#include <string_view>

#include "config/document.h"

namespace pelorin::config {

// Parses exactly one YAML document. Throws pelorin::Error with the parser's message and
// position for malformed text, "EOF while parsing a value" when there is no document, and
// "deserializing from YAML containing more than one document is not supported" for a second.
Document parse_yaml(std::string_view text);

}  // namespace pelorin::config
