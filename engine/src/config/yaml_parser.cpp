#include "config/yaml_parser.h"

#include <libfyaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "config/scalar.h"

namespace pelorin::config {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// An event that frees itself with its parser.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  explicit operator bool() const { return event_ != nullptr; }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::optional<Mark> to_mark(const fy_mark* mark) {
  if (!mark || mark->line < 0 || mark->column < 0) return std::nullopt;
  return Mark{mark->line + 1, mark->column + 1};
}

std::string position(const Mark& mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

std::string token_text(fy_token* token) {
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text ? std::string(text, length) : std::string();
}

bool is_break(char c) {
  return c == '\n' || c == '\r';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The value of a single-quoted scalar from its source text between the quotes: '' is one
// quote, and line breaks fold as in every flow scalar (white space around a break goes; a
// lone break becomes a space, each further empty line a line feed). libfyaml 0.7 formats a
// run of '' escapes wrongly ('x''''''''y' reads as "x'''''"; longer runs take in bytes of
// uninitialised memory), so scalars holding one are read here instead.
std::string fold_single_quoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (is_break(c)) {
      while (!out.empty() && is_blank(out.back())) out.pop_back();
      std::size_t empty_lines = 0;
      while (true) {
        i += (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
        while (i < raw.size() && is_blank(raw[i])) ++i;
        if (i >= raw.size() || !is_break(raw[i])) break;
        ++empty_lines;
      }
      if (empty_lines == 0) {
        out += ' ';
      } else {
        out.append(empty_lines, '\n');
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The source text of a token from its marks; empty when they do not lie within `text`.
std::string_view source_of(fy_token* token, std::string_view text) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (!start || !end || start->input_pos > end->input_pos || end->input_pos > text.size()) {
    return {};
  }
  return text.substr(start->input_pos, end->input_pos - start->input_pos);
}

// The text of a token read character by character through libfyaml's iterator, which does not
// share the formatting code behind fy_token_get_text.
std::string iterated_text(fy_token* token) {
  std::string out;
  fy_token_iter* iter = fy_token_iter_create(token);
  if (!iter) throw Error("Failed to create YAML parser");
  for (int code; (code = fy_token_iter_utf8_get(iter)) >= 0;) {
    append_utf8(out, static_cast<std::uint32_t>(code));
  }
  fy_token_iter_destroy(iter);
  return out;
}

// A tag that makes a scalar a text whatever it looks like: !!str, or the non-specific "!".
bool is_text_tag(fy_token* tag) {
  if (!tag) return false;
  std::string text = token_text(tag);
  return text == "tag:yaml.org,2002:str" || text == "!";
}

fy_token* anchor_of(fy_event* event) {
  switch (event->type) {
    case FYET_SCALAR:
      return event->scalar.anchor;
    case FYET_SEQUENCE_START:
      return event->sequence_start.anchor;
    case FYET_MAPPING_START:
      return event->mapping_start.anchor;
    default:
      return nullptr;
  }
}

// Builds the first document's tree from the event stream; later documents are only counted
// (and still parsed, so that malformed text anywhere is reported).
class TreeBuilder {
 public:
  TreeBuilder(Document& document, std::string_view text) : doc_(document), text_(text) {}

  void on_event(fy_event* event) {
    note_second_document(event);
    if (auto mark = to_mark(fy_event_end_mark(event))) last_mark_ = *mark;
    switch (event->type) {
      case FYET_STREAM_START:
        break;
      case FYET_STREAM_END:
        if (auto mark = to_mark(fy_event_start_mark(event))) end_mark_ = *mark;
        break;
      case FYET_DOCUMENT_START:
        ++documents_;
        if (documents_ == 2) second_mark_ = to_mark(fy_event_start_mark(event));
        break;
      case FYET_DOCUMENT_END:
        break;
      case FYET_SCALAR: {
        if (documents_ != 1) break;
        Node node;
        node.kind = Node::Kind::Scalar;
        auto style = fy_scalar_token_get_style(event->scalar.value);
        const std::string_view source = source_of(event->scalar.value, text_);
        if (style == FYSS_SINGLE_QUOTED && source.find("''") != std::string_view::npos) {
          node.text = fold_single_quoted(source);
        } else {
          node.text = token_text(event->scalar.value);
          // libfyaml 0.7 formats some scalars short and fills the rest from memory it never
          // wrote (`>-` with a more-indented blank line, "\\\" before a line break in a
          // double-quoted scalar); a value read that way is refused rather than kept with
          // bytes nobody wrote. (The iterator gives a lone NUL for an absent value.)
          if (!node.text.empty() && iterated_text(event->scalar.value) != node.text) {
            throw Error("scalar cannot be read exactly; write the value another way" +
                        position(start_mark(event)));
          }
        }
        node.plain = (style == FYSS_PLAIN || style == FYSS_ANY) && !is_text_tag(event->scalar.tag);
        node.mark = start_mark(event);
        // libfyaml places a quoted scalar at its first character inside the quotes.
        if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && node.mark.column > 1) {
          --node.mark.column;
        }
        add(std::move(node), anchor_of(event));
        break;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        if (documents_ != 1) break;
        Node node;
        node.kind = event->type == FYET_SEQUENCE_START ? Node::Kind::Sequence : Node::Kind::Mapping;
        node.mark = start_mark(event);
        auto index = static_cast<std::uint32_t>(doc_.nodes.size());
        doc_.nodes.push_back(std::move(node));
        attach(index);
        fy_token* anchor = anchor_of(event);
        open_.push_back({index, anchor ? token_text(anchor) : std::string()});
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (documents_ != 1) break;
        // An anchor names its node once the node is complete, so an alias cannot reach into
        // the node that contains it.
        Open done = std::move(open_.back());
        open_.pop_back();
        if (!done.anchor.empty()) anchors_[done.anchor] = done.index;
        break;
      }
      case FYET_ALIAS: {
        if (documents_ != 1) break;
        std::string name = token_text(event->alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          Mark mark = start_mark(event);  // placed after the `*`
          if (mark.column > 1) --mark.column;
          throw Error("unknown anchor" + position(mark));
        }
        attach(found->second);
        break;
      }
      default:
        break;
    }
  }

  int documents() const { return documents_; }
  Mark end_mark() const { return end_mark_.value_or(last_mark_); }
  Mark second_document_mark() const { return second_mark_.value_or(last_mark_); }

 private:
  struct Open {
    std::uint32_t index;
    std::string anchor;
  };

  // A second document is placed at its `---`, or at its first node when it has none.
  void note_second_document(fy_event* event) {
    if (documents_ != 2 || second_mark_) return;
    if (event->type == FYET_SCALAR || event->type == FYET_SEQUENCE_START ||
        event->type == FYET_MAPPING_START || event->type == FYET_ALIAS) {
      second_mark_ = start_mark(event);
    }
  }

  // The empty value of `key:` has no position of its own; it is placed where the key ends.
  Mark start_mark(fy_event* event) const {
    return to_mark(fy_event_start_mark(event)).value_or(last_mark_);
  }

  void add(Node node, fy_token* anchor) {
    auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(node));
    attach(index);
    if (anchor) anchors_[token_text(anchor)] = index;
  }

  void attach(std::uint32_t index) {
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back().index].children.push_back(index);
    }
  }

  Document& doc_;
  std::string_view text_;
  int documents_ = 0;
  std::vector<Open> open_;
  std::map<std::string, std::uint32_t> anchors_;
  Mark last_mark_{1, 1};
  std::optional<Mark> end_mark_;
  std::optional<Mark> second_mark_;
};

// Where the first character that YAML does not allow in a stream stands: C0 controls other
// than tab, line feed and carriage return, DEL, C1 controls other than NEL, U+FFFE and U+FFFF.
// libfyaml 0.7 lets some of them through and then formats the scalar around them from
// uninitialised memory, so the reader refuses them before parsing. `text` is valid UTF-8.
std::optional<Mark> first_disallowed_character(std::string_view text) {
  Mark mark{1, 1};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const bool c0 = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    const bool c1 = c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F && next(1) != 0x85;
    const bool non_character = c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF);
    if (c0 || c1 || non_character) return mark;
    if (c == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;  // counts characters, not bytes
    }
  }
  return std::nullopt;
}

// The text with every line break written as a line feed (a carriage return, alone or before a
// line feed, is a line break too, and each reads as one line feed in a scalar). libfyaml 0.7
// leaks the text of a quoted scalar that ends in breaks when one of them is CR LF; with line
// feeds alone it reads the same value without the leak.
std::string with_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

[[noreturn]] void throw_parse_error(fy_diag* diag, const Mark& fallback) {
  void* iterator = nullptr;
  while (fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
    if (error->type < FYET_ERROR || !error->msg) continue;
    Mark mark =
        error->line > 0 ? Mark{error->line, error->column > 0 ? error->column : 1} : fallback;
    throw Error(error->msg + position(mark));
  }
  throw Error("invalid YAML" + position(fallback));
}

}  // namespace

Document parse_yaml(std::string_view original) {
  if (!is_valid_utf8(original)) throw Error(std::string(kInvalidUtf8));
  if (auto mark = first_disallowed_character(original)) {
    throw Error("control characters are not allowed" + position(*mark));
  }
  std::string normalized;
  if (original.find('\r') != std::string_view::npos) normalized = with_line_feeds(original);
  const std::string_view text = normalized.empty() ? original : normalized;

  // Diagnostics are collected, never printed: the caller decides where a message goes.
  fy_diag_cfg diag_cfg{};
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_cfg.level = FYET_ERROR;
  diag_cfg.module_mask = ~0u;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) throw Error("Failed to create YAML parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    throw Error("Failed to create YAML parser");
  }

  Document document;
  document.form = Form::Yaml;
  TreeBuilder builder(document, text);
  while (true) {
    Event event(parser.get(), fy_parser_parse(parser.get()));
    if (!event) break;
    builder.on_event(event.get());
  }
  if (fy_parser_get_stream_error(parser.get())) throw_parse_error(diag.get(), builder.end_mark());

  if (builder.documents() == 0)
    throw Error("EOF while parsing a value" + position(builder.end_mark()));
  if (builder.documents() > 1) {
    throw Error("deserializing from YAML containing more than one document is not supported" +
                position(builder.second_document_mark()));
  }
  return document;
}

}  // namespace pelorin::config
