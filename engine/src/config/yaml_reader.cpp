/*
 * Builds a Config from YAML text by parsing exactly one document and passing it to read_document.
 */
#include "config/schema_reader.h"
#include "config/yaml_form.h"
#include "config/yaml_parser.h"

namespace pelorin::config {

Config from_yaml(std::string_view text) {
  return read_document(parse_yaml(text));
}

}  // namespace pelorin::config
