/*
 * Parses the release manifest with JSON exceptions turned off, so every shape problem becomes a
 * pelorin::Error; endpoint templates are filled by plain text substitution.
 */
#include "updates/manifest.h"

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace pelorin::desktop {
namespace {

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key, a non-string value and an empty string all give the same error.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw Error(std::string("The release manifest has no `") + key + "`");
  return it->get<std::string>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

Manifest parse_manifest(std::string_view json_text, std::string_view platform_key) {
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw Error("The release manifest is not a JSON object");
  Manifest manifest;
  manifest.version = text_member(json, "version");
  const nlohmann::json* source = &json;
  // When "platforms" is an object, url and signature must come from the entry for platform_key,
  // while version always comes from the top level; without it, both are read from the top level.
  if (const auto platforms = json.find("platforms");
      platforms != json.end() && platforms->is_object()) {
    const auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end() || !entry->is_object())
      throw Error("The release manifest has no package for " + std::string(platform_key));
    source = &*entry;
  }
  manifest.url = text_member(*source, "url");
  manifest.signature = text_member(*source, "signature");
  return manifest;
}

std::string expand_endpoint(std::string endpoint, std::string_view target, std::string_view arch) {
  replace_all(endpoint, "{{target}}", target);
  replace_all(endpoint, "{{arch}}", arch);
  return endpoint;
}

}  // namespace pelorin::desktop
