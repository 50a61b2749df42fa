#pragma once

// Internal to the config module: the one walk from a neutral Document to a Config, shared by
// the YAML and JSON readers so both follow the same layout, defaults and error texts.

#include "config/config.h"
#include "config/document.h"

namespace pelorin::config {

// Throws pelorin::Error with the first fault found. YAML messages carry the key path and the
// position ("tcp.port: invalid value: ... at line 2 column 9"); JSON messages neither.
Config read_document(const Document& document);

}  // namespace pelorin::config
