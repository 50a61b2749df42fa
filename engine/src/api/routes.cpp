/*
 * Builds the API's router from a fixed table of patterns. Each handler left empty is replaced by a
 * stub answering 501, so every route is still registered and a wrong method still gets 405 with a
 * full Allow list. Only /livez runs inline; every other route takes the default Blocking
 * execution.
 */
#include "api/routes.h"

#include "api/health.h"

namespace pelorin::api {
namespace {

Handler or_not_implemented(Handler handler) {
  if (handler) return handler;
  // A stub that ignores the request and always answers 501.
  return [](const Request&) { return status_response(501); };
}

}  // namespace

Router make_router(RouteHandlers handlers) {
  Router router;
  router.add(Method::Get, "/livez", health, Execution::Inline);
  router.add(Method::Get, "/readyz", or_not_implemented(std::move(handlers.ready)));
  router.add(Method::Get, "/api/messages", or_not_implemented(std::move(handlers.list_messages)));
  router.add(Method::Post, "/api/messages/clear",
             or_not_implemented(std::move(handlers.clear_messages)));
  // This GET and the DELETE below share one path entry, whose Allow list becomes "GET, HEAD,
  // DELETE". The literal "clear" route wins over ":id" whatever the order of adding.
  router.add(Method::Get, "/api/messages/:id", or_not_implemented(std::move(handlers.get_message)));
  router.add(Method::Post, "/api/messages/:id/retry",
             or_not_implemented(std::move(handlers.retry_message)));
  router.add(Method::Delete, "/api/messages/:id",
             or_not_implemented(std::move(handlers.cancel_message)));
  router.add(Method::Get, "/api/stats", or_not_implemented(std::move(handlers.get_stats)));
  router.add(Method::Get, "/api/config", or_not_implemented(std::move(handlers.get_config)));
  router.add(Method::Get, "/metrics", or_not_implemented(std::move(handlers.prometheus_metrics)));
  return router;
}

}  // namespace pelorin::api
