/*
 * Turns a parsed Document into a Config, and from the document's form decides how values may be
 * written and how errors read. read() starts from a default Config and hands the root to
 * read_fields with the top-level Shape. read_fields calls back with each given field's index, and
 * each section reader's lambda dispatches that index to a scalar reader (text, path, unsigned,
 * bool) or to a nested section. Fields that are absent keep the struct defaults. The order of each
 * field list must match the case numbers in the matching switch, because both use the same index.
 */
#include "config/schema_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/scalar.h"

namespace pelorin::config {
namespace {

using Kind = Node::Kind;

// How a struct may be written: as a mapping of its fields, or (JSON, and sinks in either form)
// as an array of its values in field order.
struct Shape {
  // Used as the `expected` text in invalid-type and invalid-length messages.
  std::string_view name;  // "struct TcpConfig"
  // A field's position here is the index passed to on_field and its bit in `required` and `seen`;
  // both masks are 32 bits, so a shape holds at most 32 fields.
  std::span<const std::string_view> fields;
  // An array with fewer values fails. For example, kConfigShape's 4 means a JSON array must carry
  // at least tcp, watcher, msh_overrides and sinks.
  std::size_t min_length = 0;  // array form: leading values without a default
  // In kConfigShape, 0b1001 is bits 0 and 3, so `tcp` and `sinks` are required; in kWebhookShape,
  // 0b1 requires `url`.
  std::uint32_t required = 0;  // mapping form: bit i set when field i is required
};

// The positions in this list are the case numbers in read() and the value order of the array form.
constexpr std::array<std::string_view, 7> kConfigFields = {
    "tcp", "watcher", "msh_overrides", "sinks", "workers", "api", "redb"};
constexpr std::array<std::string_view, 3> kTcpFields = {"port", "enabled", "host"};
constexpr std::array<std::string_view, 2> kWatcherFields = {"directory", "enabled"};
constexpr std::array<std::string_view, 7> kMshFields = {
    "sending_application", "sending_facility",     "receiving_application", "receiving_facility",
    "processing_id",       "regenerate_timestamp", "regenerate_control_id"};
constexpr std::array<std::string_view, 3> kWebhookFields = {"url", "secret", "timeout"};
constexpr std::array<std::string_view, 2> kWorkerFields = {"count", "max_attempts"};
constexpr std::array<std::string_view, 3> kApiFields = {"port", "host", "enabled"};
constexpr std::array<std::string_view, 2> kRedbFields = {"data_dir", "cache_size"};

constexpr Shape kConfigShape{"struct Config", kConfigFields, 4, 0b1001};
constexpr Shape kTcpShape{"struct TcpConfig", kTcpFields, 0, 0};
constexpr Shape kWatcherShape{"struct WatcherConfig", kWatcherFields, 1, 0};
constexpr Shape kMshShape{"struct MshOverrides", kMshFields, 5, 0};
constexpr Shape kWebhookShape{"struct variant SinkConfig::Webhook", kWebhookFields, 1, 0b1};
constexpr Shape kWorkerShape{"struct WorkerConfig", kWorkerFields, 0, 0};
constexpr Shape kApiShape{"struct ApiConfig", kApiFields, 0, 0};
constexpr Shape kRedbShape{"struct RedbConfig", kRedbFields, 1, 0};

// Expected-value texts shared by several messages.
constexpr std::string_view kSinkEnum = "internally tagged enum SinkConfig";
constexpr std::string_view kText = "a string";
constexpr std::string_view kPath = "path string";
constexpr std::string_view kBool = "a boolean";

// The dotted key path for messages: ("", "tcp") gives "tcp", and ("tcp", "port") gives "tcp.port".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

class SchemaReader {
 public:
  // The form is read once; it chooses the array form, strict texts and the error format for the
  // whole walk.
  explicit SchemaReader(const Document& document)
      : doc_(document), json_(document.form == Form::Json) {}

  Config read() {
    Config config;
    const Node& root = doc_.at(doc_.root);
    // The root may be an array only in JSON; a YAML sequence at the top is an invalid type.
    read_fields(root, "", kConfigShape, /*array_form=*/json_,
                [&](std::size_t field, const Node& value, const std::string& path) {
                  switch (field) {
                    case 0:
                      config.tcp = read_tcp(value, path);
                      break;
                    case 1:
                      config.watcher = read_watcher(value, path);
                      break;
                    case 2:
                      config.msh_overrides = read_msh(value, path);
                      break;
                    case 3:
                      config.sinks = read_sinks(value, path);
                      break;
                    case 4:
                      config.workers = read_workers(value, path);
                      break;
                    case 5:
                      config.api = read_api(value, path);
                      break;
                    case 6:
                      config.redb = read_redb(value, path);
                      break;
                  }
                });
    return config;
  }

 private:
  // In JSON the message is thrown bare. In YAML it becomes "tcp.port: <message> at line L column
  // C", with no path prefix at the top level.
  [[noreturn]] void fail(const std::string& path, const Mark& mark,
                         const std::string& message) const {
    if (json_) throw Error(message);
    std::string text = path.empty() ? message : path + ": " + message;
    text += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
    throw Error(std::move(text));
  }

  // Names the offending node the way the messages expect. A quoted scalar is always described as a
  // string, even "12". A plain scalar is described by its core-schema kind, and null is "null" in
  // JSON but "unit value" in YAML.
  std::string found(const Node& node) const {
    if (node.kind == Kind::Mapping) return "map";
    if (node.kind == Kind::Sequence) return "sequence";
    if (!node.plain) return describe_string(node.text);
    Resolved r = resolve_plain(node.text);
    switch (r.kind) {
      case Resolved::Kind::Null:
        return json_ ? "null" : "unit value";
      case Resolved::Kind::Bool:
        return describe_bool(r.boolean);
      case Resolved::Kind::Int:
        return describe_integer(r);
      case Resolved::Kind::Float:
        return describe_float(r.number);
      case Resolved::Kind::String:
        break;
    }
    return describe_string(node.text);
  }

  [[noreturn]] void invalid_type(const Node& node, const std::string& path,
                                 std::string_view expected) const {
    fail(path, node.mark, "invalid type: " + found(node) + ", expected " + std::string(expected));
  }

  // Only a plain scalar can be null; a quoted "null" is a text.
  bool is_null(const Node& node) const {
    return node.kind == Kind::Scalar && node.plain &&
           resolve_plain(node.text).kind == Resolved::Kind::Null;
  }

  // The value of `key:` with nothing after it (YAML only).
  bool is_empty_value(const Node& node) const {
    // An empty plain scalar counts here only in YAML; in JSON this is always false.
    return !json_ && node.kind == Kind::Scalar && node.plain && node.text.empty();
  }

  // Keys are compared by text alone, so a quoted 'port' matches `port`; a mapping or sequence used
  // as a key fails.
  std::string key_text(const Node& key, const std::string& path) const {
    if (key.kind != Kind::Scalar) {
      fail(path, key.mark, "invalid type: " + found(key) + ", expected field identifier");
    }
    return key.text;
  }

  // Calls on_field(index, value, path) for each field of `shape` given in `node`, in input
  // order; keys outside the shape are skipped with their values.
  template <class OnField>
  void read_fields(const Node& node, const std::string& path, const Shape& shape, bool array_form,
                   OnField&& on_field) const {
    if (node.kind == Kind::Mapping) {
      std::uint32_t seen = 0;
      // Children alternate key and value, hence the step of two; the i + 1 bound skips a trailing
      // key that has no value.
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key = doc_.at(node.children[i]);
        std::string name = key_text(key, path);
        std::size_t field = 0;
        while (field < shape.fields.size() && shape.fields[field] != name) ++field;
        // An unknown key is skipped without looking at its value, so nothing under it is checked.
        if (field == shape.fields.size()) continue;
        // Duplicates are detected only among known fields, through the `seen` mask.
        if (seen & (1u << field)) fail(path, key.mark, "duplicate field `" + name + "`");
        seen |= 1u << field;
        on_field(field, doc_.at(node.children[i + 1]), join(path, name));
      }
      // Checked after the loop, so a missing field is reported at the mapping's own position,
      // after any error in a given field.
      check_required(node, path, shape, seen);
    } else if (node.kind == Kind::Sequence && array_form) {
      read_positions(node, std::span(node.children), path, shape, on_field);
    } else if (is_empty_value(node)) {
      check_required(node, path, shape, 0);
    } else {
      invalid_type(node, path, shape.name);
    }
  }

  // Reports only the first missing field, in field order.
  void check_required(const Node& node, const std::string& path, const Shape& shape,
                      std::uint32_t seen) const {
    for (std::size_t field = 0; field < shape.fields.size(); ++field) {
      if ((shape.required & (1u << field)) && !(seen & (1u << field))) {
        fail(path, node.mark, "missing field `" + std::string(shape.fields[field]) + "`");
      }
    }
  }

  // Values are read before the length is checked, so a bad value at an early position is reported
  // ahead of a length error. Values beyond the field list are not read. For example, a sink
  // sequence holding only "webhook" passes no values and fails with "invalid length 0, expected
  // struct variant SinkConfig::Webhook with 3 elements", where 3 is the field count, not
  // min_length.
  template <class OnField>
  void read_positions(const Node& node, std::span<const std::uint32_t> values,
                      const std::string& path, const Shape& shape, OnField&& on_field) const {
    for (std::size_t i = 0; i < values.size() && i < shape.fields.size(); ++i) {
      on_field(i, doc_.at(values[i]), join(path, shape.fields[i]));
    }
    if (values.size() < shape.min_length) {
      fail(path, node.mark,
           "invalid length " + std::to_string(values.size()) + ", expected " +
               std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
               " elements");
    }
    if (values.size() > shape.fields.size()) {
      fail(
          path, node.mark,
          "invalid length " + std::to_string(values.size()) + ", expected fewer elements in array");
    }
  }

  // A text. In a YAML section any scalar gives its text (a plain 1234 is "1234"); in JSON and
  // inside a YAML sink a plain scalar that reads as another kind is refused.
  std::string read_text(const Node& value, const std::string& path, std::string_view expected,
                        bool strict) const {
    // A non-strict read takes the text of any scalar, and a quoted scalar is always accepted. In a
    // strict read a plain 1234 fails as "invalid type: integer `1234`, expected a string". A
    // mapping or sequence always fails.
    if (value.kind == Kind::Scalar) {
      if (!strict || !value.plain) return value.text;
      if (resolve_plain(value.text).kind == Resolved::Kind::String) return value.text;
    }
    invalid_type(value, path, expected);
  }

  std::optional<std::string> read_optional_text(const Node& value, const std::string& path,
                                                std::string_view expected, bool strict) const {
    // A plain null or empty value gives no text, even in a non-strict read; a quoted "null" gives
    // the text "null".
    if (is_null(value)) return std::nullopt;
    return read_text(value, path, expected, strict);
  }

  std::optional<std::filesystem::path> read_optional_path(const Node& value,
                                                          const std::string& path) const {
    // The path is strict only in JSON, so in YAML a plain 2024 gives the path "2024".
    auto text = read_optional_text(value, path, kPath, json_);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
  }

  template <class T>
  T read_unsigned(const Node& value, const std::string& path, std::string_view expected) const {
    // Only a plain integer is accepted. Quoted "80" or 1.0 is an invalid type, while -1 or 70000
    // for a u16 is an invalid value. to_u64 is empty for negative numbers and for numbers beyond
    // 64 bits, and the second test bounds the number to T.
    if (value.kind == Kind::Scalar && value.plain) {
      Resolved r = resolve_plain(value.text);
      if (r.kind == Resolved::Kind::Int) {
        auto number = to_u64(r);
        if (number && *number <= std::numeric_limits<T>::max()) return static_cast<T>(*number);
        fail(path, value.mark,
             "invalid value: " + describe_integer(r) + ", expected " + std::string(expected));
      }
    }
    invalid_type(value, path, expected);
  }

  bool read_bool(const Node& value, const std::string& path) const {
    // Only the plain core-schema booleans are accepted; a quoted "true" and a plain `yes` both
    // fail.
    if (value.kind == Kind::Scalar && value.plain) {
      Resolved r = resolve_plain(value.text);
      if (r.kind == Resolved::Kind::Bool) return r.boolean;
    }
    invalid_type(value, path, kBool);
  }

  TcpConfig read_tcp(const Node& node, const std::string& path) const {
    TcpConfig tcp;
    read_fields(node, path, kTcpShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      tcp.port = read_unsigned<std::uint16_t>(v, p, "u16");
                      break;
                    case 1:
                      tcp.enabled = read_bool(v, p);
                      break;
                    case 2:
                      tcp.host = read_text(v, p, kText, json_);
                      break;
                  }
                });
    return tcp;
  }

  WatcherConfig read_watcher(const Node& node, const std::string& path) const {
    WatcherConfig watcher;
    read_fields(node, path, kWatcherShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      watcher.directory = read_optional_path(v, p);
                      break;
                    case 1:
                      watcher.enabled = read_bool(v, p);
                      break;
                  }
                });
    return watcher;
  }

  std::optional<MshOverrides> read_msh(const Node& node, const std::string& path) const {
    // A null or empty value gives no overrides at all, whereas a mapping gives overrides even when
    // it has no keys.
    if (is_null(node)) return std::nullopt;
    MshOverrides msh;
    read_fields(node, path, kMshShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      msh.sending_application = read_optional_text(v, p, kText, json_);
                      break;
                    case 1:
                      msh.sending_facility = read_optional_text(v, p, kText, json_);
                      break;
                    case 2:
                      msh.receiving_application = read_optional_text(v, p, kText, json_);
                      break;
                    case 3:
                      msh.receiving_facility = read_optional_text(v, p, kText, json_);
                      break;
                    case 4:
                      msh.processing_id = read_optional_text(v, p, kText, json_);
                      break;
                    case 5:
                      msh.regenerate_timestamp = read_bool(v, p);
                      break;
                    case 6:
                      msh.regenerate_control_id = read_bool(v, p);
                      break;
                  }
                });
    return msh;
  }

  std::vector<SinkConfig> read_sinks(const Node& node, const std::string& path) const {
    std::vector<SinkConfig> sinks;
    // `sinks:` with nothing after it gives an empty list, while `sinks: ~` or a JSON null fails as
    // an invalid type. Each element's path is "sinks[i]".
    if (is_empty_value(node)) return sinks;
    if (node.kind != Kind::Sequence) invalid_type(node, path, "a sequence");
    sinks.reserve(node.children.size());
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      sinks.push_back(read_sink(doc_.at(node.children[i]), path + "[" + std::to_string(i) + "]"));
    }
    return sinks;
  }

  // The tag first (a scalar in YAML, read as its text; a string in JSON), then the keys of
  // the kind it names. Inside a sink every plain YAML scalar is taken by its look.
  SinkConfig read_sink(const Node& node, const std::string& path) const {
    // The first pass finds `type` wherever it stands among the keys, so an unknown tag is reported
    // before any field error. The pass also rejects non-scalar keys and a second `type`.
    if (node.kind == Kind::Mapping) {
      bool tagged = false;
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key = doc_.at(node.children[i]);
        if (key_text(key, path) != "type") continue;
        if (tagged) fail(path, key.mark, "duplicate field `type`");
        read_tag(doc_.at(node.children[i + 1]), join(path, "type"));
        tagged = true;
      }
      if (!tagged) fail(path, node.mark, "missing field `type`");
      return read_webhook(node, path, std::span(node.children));
    }
    if (node.kind == Kind::Sequence) {
      // In the sequence form the first element is the tag and the rest are the webhook's values in
      // field order.
      if (node.children.empty()) fail(path, node.mark, "missing field `type`");
      read_tag(doc_.at(node.children.front()), join(path, "type"));
      return read_webhook(node, path, std::span(node.children).subspan(1));
    }
    invalid_type(node, path, kSinkEnum);
  }

  void read_tag(const Node& value, const std::string& path) const {
    // In JSON the tag must be a quoted string, so true, 1 or null fail; in YAML a plain `webhook`
    // is accepted.
    if (value.kind != Kind::Scalar || (json_ && value.plain)) {
      invalid_type(value, path, "variant identifier");
    }
    if (value.text != "webhook") {
      fail(path, value.mark, "unknown variant `" + value.text + "`, expected `webhook`");
    }
  }

  SinkConfig::Webhook read_webhook(const Node& node, const std::string& path,
                                   std::span<const std::uint32_t> array_values) const {
    SinkConfig::Webhook webhook;
    auto on_field = [&](std::size_t field, const Node& v, const std::string& p) {
      switch (field) {
        case 0:
          // Strict in YAML too, so inside a sink a plain 123 as url or secret fails, unlike texts
          // in other sections.
          webhook.url = read_text(v, p, kText, true);
          break;
        case 1:
          webhook.secret = read_optional_text(v, p, kText, true);
          break;
        case 2:
          webhook.timeout = read_unsigned<std::uint64_t>(v, p, "u64");
          break;
      }
    };
    if (node.kind == Kind::Mapping) {
      // Only a mapping reaches this call, so the array-form flag has no effect.
      read_fields(node, path, kWebhookShape, false, on_field);  // `type` is skipped as unknown
    } else {
      read_positions(node, array_values, path, kWebhookShape, on_field);
    }
    return webhook;
  }

  WorkerConfig read_workers(const Node& node, const std::string& path) const {
    WorkerConfig workers;
    read_fields(node, path, kWorkerShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      workers.count = read_unsigned<std::size_t>(v, p, "usize");
                      break;
                    case 1:
                      workers.max_attempts = read_unsigned<std::uint32_t>(v, p, "u32");
                      break;
                  }
                });
    return workers;
  }

  ApiConfig read_api(const Node& node, const std::string& path) const {
    ApiConfig api;
    read_fields(node, path, kApiShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      api.port = read_unsigned<std::uint16_t>(v, p, "u16");
                      break;
                    case 1:
                      api.host = read_text(v, p, kText, json_);
                      break;
                    case 2:
                      api.enabled = read_bool(v, p);
                      break;
                  }
                });
    return api;
  }

  RedbConfig read_redb(const Node& node, const std::string& path) const {
    RedbConfig redb;
    read_fields(node, path, kRedbShape, json_,
                [&](std::size_t field, const Node& v, const std::string& p) {
                  switch (field) {
                    case 0:
                      redb.data_dir = read_optional_path(v, p);
                      break;
                    case 1:
                      redb.cache_size = read_unsigned<std::uint64_t>(v, p, "u64");
                      break;
                  }
                });
    return redb;
  }

  // The document must outlive the reader; read_document keeps the reader only for one call.
  const Document& doc_;
  bool json_;
};

}  // namespace

Config read_document(const Document& document) {
  return SchemaReader(document).read();
}

}  // namespace pelorin::config
