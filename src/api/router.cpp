#include "api/router.h"

#include "base/strings.h"

namespace wrenmoor::api {

namespace {

bool IsParam(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The segments after the leading "/"; "" splits into one empty segment.
std::vector<std::string> Segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::Split(path, "/");
}

// Fixed segments rank above parameters, position by position.
bool Better(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool pa = IsParam(a[i]);
    const bool pb = IsParam(b[i]);
    if (pa != pb) return !pa;
  }
  return false;
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler, std::vector<Middleware> middlewares) {
  Route r;
  r.method = std::move(method);
  r.segments = Segments(pattern);
  r.pattern = std::move(pattern);
  r.handler = Chain(middlewares, std::move(handler));
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;
  const auto segs = Segments(path);
  const Route* best_path = nullptr;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      ok = IsParam(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
    }
    if (!ok) continue;
    if (!best_path || Better(r.segments, best_path->segments)) best_path = &r;
    if (r.method == method && (!best || Better(r.segments, best->segments))) best = &r;
  }
  m.path_matched = best_path != nullptr;
  if (!best) return m;
  m.route = best;
  m.pattern = best->pattern;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (IsParam(best->segments[i])) {
      m.params.emplace_back(best->segments[i].substr(1, best->segments[i].size() - 2), segs[i]);
    }
  }
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  auto m = Find(req.method, req.path);
  if (!m.route) {
    const Handler& h = m.path_matched ? method_not_allowed_ : not_found_;
    if (h) {
      h(req, res);
    } else {
      res.WriteHeader(m.path_matched ? 405 : 404);
    }
    return;
  }
  req.route_pattern = m.pattern;
  req.route_params = std::move(m.params);
  static_cast<const Route*>(m.route)->handler(req, res);
}

}  // namespace wrenmoor::api
