/*
 * Turns route patterns into lists of literal and parameter segments and groups the routes that
 * share one pattern shape into a path entry, each holding one route per method and a prebuilt
 * Allow list. At request time `match` finds the entry whose literals best fit the path, then picks
 * the route for the method, falling back from HEAD to GET, and decodes the parameters last. `add`
 * changes `paths_`, and `match` hands back pointers and views into it, so every route must be
 * added before matching starts.
 */
#include "api/router.h"

#include <optional>

#include "common/error.h"
#include "common/url_decode.h"

namespace pelorin::api {
namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""}. Nothing when the path is not absolute.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  // An empty or relative path gives nothing. Empty segments are kept: "/a//b" gives {"a", "", "b"}
  // and "/a/" gives {"a", ""}, so "/a/" never matches the pattern "/a".
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // The last segment runs to the end of the path. It is empty when the path ends in '/'.
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The methods are listed in the order they were added, with HEAD right after GET unless a HEAD
// route exists. For example, GET then DELETE gives "GET, HEAD, DELETE".
std::string allow_list(const std::vector<Router::Route>& routes) {
  std::string allow;
  auto append = [&](std::string_view name) {
    if (!allow.empty()) allow += ", ";
    allow += name;
  };
  bool has_head = false;
  // A separate first pass is needed because an explicit HEAD route may have been added after GET.
  for (const auto& route : routes) has_head = has_head || route.method == Method::Head;
  for (const auto& route : routes) {
    append(method_name(route.method));
    if (route.method == Method::Get && !has_head) append("HEAD");
  }
  return allow;
}

}  // namespace

void Router::add(Method method, std::string_view pattern, Handler handler, Execution execution) {
  auto parts = split_path(pattern);
  if (!parts || method == Method::Other) {
    throw Error("Invalid route: " + std::string(method_name(method)) + " " + std::string(pattern));
  }
  std::vector<Segment> segments;
  for (auto part : *parts) {
    // A segment is a parameter only when it starts with ':'. A lone ":" has no name and is
    // refused. An empty segment stays a literal that matches only an empty path segment.
    bool parameter = !part.empty() && part.front() == ':';
    if (parameter && part.size() == 1) throw Error("Invalid route: " + std::string(pattern));
    segments.push_back(Segment{std::string(parameter ? part.substr(1) : part), parameter});
  }

  PathEntry* entry = nullptr;
  // An existing entry has the same shape when it has as many segments, with parameters at the same
  // places and equal literals. Equal names share the entry, so GET and DELETE on "/m/:id" go
  // together. "/m/:key" against "/m/:id" throws instead, because one path would then carry two
  // parameter names.
  for (auto& existing : paths_) {
    bool same_shape = existing.segments.size() == segments.size();
    bool same_names = same_shape;
    for (std::size_t i = 0; same_shape && i < segments.size(); ++i) {
      const auto& a = existing.segments[i];
      const auto& b = segments[i];
      if (a.parameter != b.parameter || (!a.parameter && a.text != b.text)) same_shape = false;
      if (a.text != b.text) same_names = false;
    }
    if (!same_shape) continue;
    if (!same_names) {
      throw Error("Route " + std::string(pattern) + " clashes with " + existing.pattern);
    }
    entry = &existing;
    break;
  }
  if (!entry) {
    entry = &paths_.emplace_back(PathEntry{std::string(pattern), std::move(segments), {}, {}});
  }
  for (const auto& route : entry->routes) {
    if (route.method == method) {
      throw Error("Route " + std::string(method_name(method)) + " " + std::string(pattern) +
                  " added twice");
    }
  }
  entry->routes.push_back(Route{method, std::move(handler), execution});
  // The Allow text is rebuilt after every add, so `match` only copies it.
  entry->allow = allow_list(entry->routes);
}

Router::Match Router::match(Method method, std::string_view path) const {
  Match result;
  auto parts = split_path(path);
  if (!parts) return result;

  const PathEntry* best = nullptr;
  for (const auto& entry : paths_) {
    // The segment count must be equal. A parameter accepts any non-empty raw segment, still
    // percent-encoded here.
    if (entry.segments.size() != parts->size()) continue;
    bool matches = true;
    for (std::size_t i = 0; matches && i < parts->size(); ++i) {
      const auto& segment = entry.segments[i];
      matches = segment.parameter ? !(*parts)[i].empty() : segment.text == (*parts)[i];
    }
    if (!matches) continue;
    if (!best) {
      best = &entry;
      continue;
    }
    // The first segment where one is a literal and the other a parameter decides.
    for (std::size_t i = 0; i < parts->size(); ++i) {
      bool entry_literal = !entry.segments[i].parameter;
      bool best_literal = !best->segments[i].parameter;
      if (entry_literal != best_literal) {
        if (entry_literal) best = &entry;
        break;
      }
    }
  }
  if (!best) return result;

  result.pattern = best->pattern;
  result.allow = best->allow;
  const Route* found = nullptr;
  for (const auto& route : best->routes) {
    if (route.method == method) found = &route;
  }
  // Without an explicit HEAD route, HEAD is answered by the GET handler.
  if (!found && method == Method::Head) {
    for (const auto& route : best->routes) {
      if (route.method == Method::Get) found = &route;
    }
  }
  if (!found) {
    result.kind = Match::Kind::MethodNotAllowed;
    return result;
  }

  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (!best->segments[i].parameter) continue;
    // Decoding happens only after a route was found, so a bad encoding with a wrong method yields
    // MethodNotAllowed, not BadPath.
    auto decoded = strict_percent_decode((*parts)[i]);
    if (!decoded) {
      result.kind = Match::Kind::BadPath;
      // Parameters already decoded are dropped so that a BadPath result carries none.
      result.params.clear();
      return result;
    }
    result.params.emplace_back(best->segments[i].text, std::move(*decoded));
  }
  result.kind = Match::Kind::Found;
  result.route = found;
  return result;
}

}  // namespace pelorin::api
