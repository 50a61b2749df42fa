#include "config/yaml_parser.h"

#include <libfyaml.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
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
  explicit TreeBuilder(Document& document) : doc_(document) {}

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
        node.text = token_text(event->scalar.value);
        auto style = fy_scalar_token_get_style(event->scalar.value);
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
  int documents_ = 0;
  std::vector<Open> open_;
  std::map<std::string, std::uint32_t> anchors_;
  Mark last_mark_{1, 1};
  std::optional<Mark> end_mark_;
  std::optional<Mark> second_mark_;
};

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

Document parse_yaml(std::string_view text) {
  if (!is_valid_utf8(text)) throw Error(std::string(kInvalidUtf8));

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
  TreeBuilder builder(document);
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
