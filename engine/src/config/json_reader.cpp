/*
 * Reads the JSON form of the configuration by converting the parsed value into the neutral
 * Document tree and handing it to the same schema walk the YAML reader feeds. Nodes are appended
 * depth-first, each parent before its children, and a mapping's children alternate key and value.
 * JSON strings become quoted scalars so they stay texts, while numbers, booleans and null become
 * plain texts that the core-schema resolver turns back into their types.
 */
#include <nlohmann/json.hpp>

#include "config/document.h"
#include "config/json_form.h"
#include "config/scalar.h"
#include "config/schema_reader.h"

namespace pelorin::config {
namespace {

// No field of the layout lies deeper than a sink's values (config > sinks > sink > value), so
// collections below that are kept only as their kind: the walk stays shallow however deep
// an ignored value nests.
constexpr int kDepthRead = 4;

class JsonConverter {
 public:
  explicit JsonConverter(Document& document) : doc_(document) {}

  std::uint32_t add(const nlohmann::json& value, int depth) {
    Node node;
    switch (value.type()) {
      case nlohmann::json::value_t::object:
        node.kind = Node::Kind::Mapping;
        break;
      case nlohmann::json::value_t::array:
      // Binary values are not arrays, so they end up as empty sequences.
      case nlohmann::json::value_t::binary:
        node.kind = Node::Kind::Sequence;
        break;
      case nlohmann::json::value_t::string:
        node.plain = false;
        node.text = value.get_ref<const std::string&>();
        break;
      case nlohmann::json::value_t::boolean:
        node.text = value.get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_unsigned:
        node.text = std::to_string(value.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_integer:
        node.text = std::to_string(value.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        node.text = float_text(value.get<double>());
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        node.text = "null";
        break;
    }
    auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(node));
    // Root is depth 0, sinks 1, a sink 2 and its values 3; nodes from depth 4 are recorded with
    // their kind but no children.
    if (depth >= kDepthRead) return index;
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        Node key_node;
        // Keys are quoted so a key such as `true` or `1` stays text.
        key_node.plain = false;
        key_node.text = key;
        auto key_index = static_cast<std::uint32_t>(doc_.nodes.size());
        doc_.nodes.push_back(std::move(key_node));
        // Indexed rather than held by reference: the recursive add below grows the vector and may
        // move its nodes.
        doc_.nodes[index].children.push_back(key_index);
        std::uint32_t item_index = add(item, depth + 1);
        doc_.nodes[index].children.push_back(item_index);
      }
    } else if (value.is_array()) {
      for (const auto& item : value) {
        std::uint32_t item_index = add(item, depth + 1);
        doc_.nodes[index].children.push_back(item_index);
      }
    }
    return index;
  }

 private:
  // A JSON float as a plain scalar that resolves back to the same double.
  static std::string float_text(double value) {
    // Spelled as the core schema's .nan and .inf, which resolve_float accepts; format_float's NaN
    // and inf would not resolve as floats.
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
    return format_float(value);
  }

  Document& doc_;
};

}  // namespace

Config from_json(const nlohmann::json& value) {
  Document document;
  document.form = Form::Json;
  document.root = JsonConverter(document).add(value, 0);
  return read_document(document);
}

}  // namespace pelorin::config
