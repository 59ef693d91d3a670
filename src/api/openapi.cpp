#include "api/openapi.h"

#include "base/strings.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {

std::vector<db::RequestLogEndpoint> OpenAPIEndpoints() {
  std::vector<db::RequestLogEndpoint> out;
  auto doc = jsonutil::Parse(OpenAPIDocument());
  if (!doc || !doc->is_object()) return out;
  auto paths = doc->find("paths");
  if (paths == doc->end() || !paths->is_object()) return out;
  for (auto p = paths->begin(); p != paths->end(); ++p) {
    if (!p->is_object()) continue;
    for (auto op = p->begin(); op != p->end(); ++op) {
      if (!op->is_object()) continue;
      auto text = [&](const char* key) {
        auto it = op->find(key);
        return it != op->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      out.push_back({base::ToUpper(op.key()), p.key(), base::ToLower(text("summary") + " " + text("x-summary-en"))});
    }
  }
  return out;
}

}  // namespace wrenmoor::api
