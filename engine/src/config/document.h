#pragma once

// Internal to the config module: the neutral tree that both readers work on. The YAML
// reader builds it from libfyaml's events, the JSON reader from a parsed JSON value, and one
// schema walk (schema_reader.h) turns it into a Config.

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::config {

// A position in the YAML text, counted from 1. Zero when there is none (JSON input).
struct Mark {
  int line = 0;
  int column = 0;
};

struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  // Scalars: true when unquoted and untagged, so the text is resolved by the core schema
  // (the empty value of `key:` is a plain empty scalar). Quoted scalars are always texts.
  bool plain = true;
  Mark mark;
  std::string text;
  // Sequences: the items. Mappings: key and value indices alternating. Aliases share nodes.
  std::vector<std::uint32_t> children;
};

enum class Form : std::uint8_t { Yaml, Json };

struct Document {
  Form form = Form::Yaml;
  std::vector<Node> nodes;
  std::uint32_t root = 0;

  const Node& at(std::uint32_t index) const { return nodes[index]; }
};

}  // namespace pelorin::config
