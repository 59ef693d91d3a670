// Routes with named segments ("/profiles/{id}/launch"), matched on the
// escaped path. At each segment a fixed text wins over a parameter. A path
// that matches a route but not its method is "method not allowed".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace wrenmoor::api {

class Router {
 public:
  // Registers `handler` wrapped by `middlewares` (the first outermost).
  void Handle(std::string method, std::string pattern, Handler handler, std::vector<Middleware> middlewares = {});
  void NotFound(Handler h) { not_found_ = std::move(h); }
  void MethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

  struct Match {
    bool path_matched = false;    // some route has this path
    const void* route = nullptr;  // the route for this method, if any
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The route of `method` and `path`, without running it.
  Match Find(std::string_view method, std::string_view path) const;

  // Routes the request: fills its route pattern and parameters and runs
  // the route's handler, or the not-found or method-not-allowed answer.
  void Serve(Request& req, Response& res) const;

  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
};

}  // namespace wrenmoor::api
