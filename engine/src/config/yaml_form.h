#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace pelorin::config {

// The configuration file form (`config.yaml`): one block-style document with every key of
// every section in layout order, none written as null. Comments of a file it replaces are
// not kept. Throws pelorin::Error when a path or text is not valid UTF-8.
std::string to_yaml(const Config& config);

// `text` (UTF-8) as a YAML double-quoted scalar with escapes, so that it reads back exactly.
std::string yaml_double_quoted(std::string_view text);

// Reads one YAML document. Throws pelorin::Error with the first fault, as
// "<key path>: <message> at line <l> column <c>" (no path for the top level).
Config from_yaml(std::string_view text);

}  // namespace pelorin::config
