/*
 * Writes a Config back out as block-style YAML, section by section in a fixed key order. A Writer
 * appends one "key: value" line at a time to a single string, and take() hands that string over at
 * the end. Each text value first passes through checked_text, then choose_style picks plain,
 * single-quoted, double-quoted or literal form so that the text reads back unchanged.
 * yaml_double_quoted exposes the double-quoted encoder on its own.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "config/scalar.h"
#include "config/text_check.h"
#include "config/yaml_form.h"

namespace pelorin::config {
namespace {

enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal };

// Decodes the code point at text[i] (the text is valid UTF-8) and advances i past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  // At least one byte, so a caller's broken promise cannot stall the loop.
  const std::size_t length = std::max<std::size_t>(utf8_sequence_length(text, i), 1);
  const std::uint32_t code = utf8_code_point(text.substr(i, length));
  i += length;
  return code;
}

// Characters that no plain, single-quoted or literal scalar carries faithfully: controls
// (tab and carriage return included), DEL, the C1 range with NEL, the Unicode line and
// paragraph separators and the byte order mark.
bool needs_escape(std::uint32_t code) {
  return (code < 0x20 && code != '\n') || (code >= 0x7f && code <= 0x9f) || code == 0x2028 ||
         code == 0x2029 || code == 0xfeff;
}

// YAML 1.1 spellings of booleans: not special to our reader, but quoted so that other tools
// reading the file do not take them for booleans either.
bool is_yaml11_boolean(std::string_view text) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (auto word : kWords) {
    if (text == word) return true;
  }
  return false;
}

// Precondition: text is not empty, since front() and back() are read; choose_style returns before
// calling this for "". A leading indicator would start a sequence, flow collection, comment,
// anchor, alias, tag, block scalar or quote. ": " would split a key from a value, " #" would start
// a comment, and a trailing ':' would make a key. For example "a: b" and "#x" come out
// single-quoted.
bool is_plain_safe(std::string_view text) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.find(": ") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos) return false;
  return text.back() != ':';
}

Style choose_style(std::string_view text) {
  if (text.empty()) return Style::SingleQuoted;
  bool line_break = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = next_code_point(text, i);
    if (needs_escape(code)) return Style::DoubleQuoted;
    if (code == '\n') line_break = true;
  }
  // Leading or trailing blanks survive only inside double quotes, and a literal block must
  // start with its content.
  if (text.front() == ' ' || text.back() == ' ' || text.front() == '\n') {
    return Style::DoubleQuoted;
  }
  if (line_break) return Style::Literal;
  if (resolve_plain(text).kind != Resolved::Kind::String || is_yaml11_boolean(text)) {
    return Style::SingleQuoted;
  }
  return is_plain_safe(text) ? Style::Plain : Style::SingleQuoted;
}

std::string double_quoted_scalar(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    std::uint32_t code = next_code_point(text, i);
    // Every code reaching snprintf is below 0xA0, so "\x" plus two hex digits plus the terminator
    // fits easily.
    char buf[16];
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0x0b:
        out += "\\v";
        break;
      case 0x0c:
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1b:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(code));
          out += buf;
        } else if (code == 0xfeff) {
          out += "\\uFEFF";
        } else {
          // The bytes from start to i are the UTF-8 sequence just decoded, so no re-encoding is
          // needed.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

// Works byte by byte: the quote is ASCII, and UTF-8 multi-byte sequences never contain that byte.
// For example it's becomes 'it''s'.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The literal block for a text with line breaks, its lines indented to `indent`. The
// chomping indicator keeps the trailing line breaks exactly: none (-), one, or more (+).
std::string literal_block(std::string_view text, int indent) {
  // Trailing line breaks are counted and taken off the body; the header and the closing loop put
  // them back. For example "a\nb\n\n" gives trailing = 2, header "|+", lines "a" and "b", and one
  // extra '\n', which is two breaks in all.
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = text.substr(0, text.size() - trailing);
  std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  out += '\n';
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  while (true) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // Empty lines get no padding, so the output carries no trailing blanks; a literal block reads
    // such lines as empty.
    if (!line.empty()) out += pad;
    out.append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  for (std::size_t i = 1; i < trailing; ++i) out += '\n';
  return out;
}

// Appends YAML lines to out_, where indent is a count of spaces. take() moves the buffer out, so
// it belongs at the end, after every write.
class Writer {
 public:
  std::string take() { return std::move(out_); }

  void section(std::string_view key) { out_ += std::string(key) + ":\n"; }

  void raw(int indent, std::string_view key, std::string_view value) {
    out_ += std::string(static_cast<std::size_t>(indent), ' ');
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }

  void number(int indent, std::string_view key, std::uint64_t value) {
    raw(indent, key, std::to_string(value));
  }

  void flag(int indent, std::string_view key, bool value) {
    raw(indent, key, value ? "true" : "false");
  }

  // In literal form the block header stays on the key's line, and the content is indented two
  // spaces past the key.
  void text(int indent, std::string_view key, const std::string& value) {
    std::string_view checked = checked_text(value);
    switch (choose_style(checked)) {
      case Style::Plain:
        raw(indent, key, checked);
        break;
      case Style::SingleQuoted:
        raw(indent, key, single_quoted(checked));
        break;
      case Style::DoubleQuoted:
        raw(indent, key, double_quoted_scalar(checked));
        break;
      case Style::Literal:
        out_ += std::string(static_cast<std::size_t>(indent), ' ');
        out_ += key;
        out_ += ": ";
        out_ += literal_block(checked, indent + 2);
        break;
    }
  }

  void text(int indent, std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(indent, key, *value);
    } else {
      raw(indent, key, "null");
    }
  }

  void path(int indent, std::string_view key, const std::optional<std::filesystem::path>& value) {
    if (value) {
      text(indent, key, checked_path_text(*value));
    } else {
      raw(indent, key, "null");
    }
  }

  // No line break follows, so the next raw(0, ...) lands on the dash's line, and the item's later
  // keys at indent 2 line up under it.
  void list_item() { out_ += "- "; }

 private:
  std::string out_;
};

}  // namespace

// Double-quotes unconditionally, whatever choose_style would pick.
std::string yaml_double_quoted(std::string_view text) {
  return double_quoted_scalar(text);
}

std::string to_yaml(const Config& config) {
  Writer w;
  w.section("tcp");
  w.number(2, "port", config.tcp.port);
  w.flag(2, "enabled", config.tcp.enabled);
  w.text(2, "host", config.tcp.host);

  w.section("watcher");
  w.path(2, "directory", config.watcher.directory);
  w.flag(2, "enabled", config.watcher.enabled);

  // An absent overrides section is written as an explicit null, not left out.
  if (const auto& msh = config.msh_overrides) {
    w.section("msh_overrides");
    w.text(2, "sending_application", msh->sending_application);
    w.text(2, "sending_facility", msh->sending_facility);
    w.text(2, "receiving_application", msh->receiving_application);
    w.text(2, "receiving_facility", msh->receiving_facility);
    w.text(2, "processing_id", msh->processing_id);
    w.flag(2, "regenerate_timestamp", msh->regenerate_timestamp);
    w.flag(2, "regenerate_control_id", msh->regenerate_control_id);
  } else {
    w.raw(0, "msh_overrides", "null");
  }

  if (config.sinks.empty()) {
    // An empty sinks list is written in flow form, since a block section with no items would read
    // back as null.
    w.raw(0, "sinks", "[]");
  } else {
    w.section("sinks");
    for (const SinkConfig& sink : config.sinks) {
      // std::get throws std::bad_variant_access if a sink holds any other alternative.
      const SinkConfig::Webhook& webhook = std::get<SinkConfig::Webhook>(sink.kind);
      w.list_item();
      w.raw(0, "type", "webhook");
      w.text(2, "url", webhook.url);
      w.text(2, "secret", webhook.secret);
      w.number(2, "timeout", webhook.timeout);
    }
  }

  w.section("workers");
  w.number(2, "count", config.workers.count);
  w.number(2, "max_attempts", config.workers.max_attempts);

  w.section("api");
  w.number(2, "port", config.api.port);
  w.text(2, "host", config.api.host);
  w.flag(2, "enabled", config.api.enabled);

  w.section("redb");
  w.path(2, "data_dir", config.redb.data_dir);
  w.number(2, "cache_size", config.redb.cache_size);
  return w.take();
}

}  // namespace pelorin::config
