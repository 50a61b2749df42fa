/*
 * Lets texts and paths through only when is_valid_utf8 accepts them, and otherwise throws Error.
 * The path check copies the path's native string, while the text check returns its argument
 * unchanged.
 */
#include "config/text_check.h"

#include "common/error.h"
#include "common/utf8.h"
#include "config/scalar.h"

namespace pelorin::config {

std::string checked_path_text(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!is_valid_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

const std::string& checked_text(const std::string& text) {
  if (!is_valid_utf8(text)) throw Error("text contains invalid UTF-8 characters");
  return text;
}

}  // namespace pelorin::config
