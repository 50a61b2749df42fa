#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"
#include "api/response.h"

namespace pelorin::api {

using Handler = std::function<Response(const Request&)>;

// Where a handler runs. Blocking handlers (anything that touches the queue or does I/O) run on
// the server's blocking pool so they never hold a network thread; Inline is for handlers that
// only build an answer from memory.
enum class Execution { Blocking, Inline };

// Method-and-path routing. A pattern is an absolute path whose segments are literals or
// ":name" parameters that match one non-empty segment. Paths match exactly (a trailing slash
// is a different path). Where several patterns match a path, the one whose first differing
// segment is a literal wins, whatever the method: "/api/messages/clear" beats
// "/api/messages/:id". A GET route also answers HEAD.
class Router {
 public:
  struct Route {
    Method method;
    Handler handler;
    Execution execution;
  };

  struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed, BadPath };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;  // when Found
    std::string_view pattern;      // the matched path pattern, when the path matched
    PathParams params;             // when Found
    std::string allow;             // the path's methods for the Allow header, when the path matched
  };

  // Throws pelorin::Error for a malformed pattern, a method given twice for one pattern, or a
  // pattern that clashes with another one (same shape, other parameter names).
  void add(Method method, std::string_view pattern, Handler handler,
           Execution execution = Execution::Blocking);

  // `path` is the request path without the query, still percent-encoded; parameters come
  // back decoded (BadPath when a parameter's percent-encoding is invalid).
  Match match(Method method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool parameter;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Route> routes;
    std::string allow;
  };

  std::vector<PathEntry> paths_;
};

}  // namespace pelorin::api
