#include "api/body.h"

#include <algorithm>
#include <set>

#include "api/query.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace wrenmoor::api {

namespace {

bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// The media type of a Content-Type value, lower-cased, or none when the
// value does not parse (type/subtype, then ";"-separated parameters).
std::optional<std::string> MediaType(std::string_view value) {
  const auto semi = value.find(';');
  const std::string type = base::ToLower(base::TrimSpace(value.substr(0, semi)));
  const auto slash = type.find('/');
  if (slash == std::string::npos || !IsToken(std::string_view(type).substr(0, slash)) ||
      !IsToken(std::string_view(type).substr(slash + 1))) {
    return std::nullopt;
  }
  if (semi == std::string_view::npos) return type;
  for (const auto& param : base::Split(value.substr(semi + 1), ";")) {
    const std::string_view p = base::TrimSpace(param);
    if (p.empty()) continue;
    const auto eq = p.find('=');
    if (eq == std::string_view::npos || !IsToken(base::TrimSpace(p.substr(0, eq)))) return std::nullopt;
    const std::string_view v = base::TrimSpace(p.substr(eq + 1));
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && !IsToken(v)) return std::nullopt;
  }
  return type;
}

std::set<std::string, std::less<>> Names(std::string_view list) {
  std::set<std::string, std::less<>> out;
  for (const auto& n : base::Split(list, " ")) {
    if (!n.empty()) out.insert(n);
  }
  return out;
}

}  // namespace

void FailInvalidJSON(Response& res, const Request& req) {
  Fail(res, req, 400, "invalid_json", "Expected one JSON object with supported fields and types");
}

std::optional<jsonutil::Json> DecodeBodyObject(Response& res, const Request& req) {
  auto type = MediaType(req.headers.Get("Content-Type"));
  if (!type || *type != "application/json") {
    Fail(res, req, 415, "unsupported_media_type", "Use Content-Type: application/json");
    return std::nullopt;
  }
  if (!req.body) {
    FailInvalidJSON(res, req);
    return std::nullopt;
  }
  auto text = req.body->ReadAll(kMaxBodyBytes);
  if (!text) {
    if (text.error().Is(ErrBodyTooLarge)) {
      Fail(res, req, 413, "body_too_large", "JSON body must not exceed 10 MiB");
    } else {
      FailInvalidJSON(res, req);
    }
    return std::nullopt;
  }
  // The JSON reader would take an invalid byte for U+FFFD and store it so.
  if (!base::utf8::Valid(*text)) {
    FailInvalidJSON(res, req);
    return std::nullopt;
  }
  auto leading = jsonutil::ParseLeading(*text, {.max_bytes = kMaxBodyBytes});
  if (!leading || !base::TrimSpace(leading->rest).empty() || !leading->value.is_object()) {
    FailInvalidJSON(res, req);
    return std::nullopt;
  }
  return jsonutil::ToSorted(leading->value);
}

std::optional<RawMembers> Object(Response& res, const Request& req, std::string_view allowed) {
  auto object = DecodeBodyObject(res, req);
  if (!object) return std::nullopt;
  if (object->empty()) {
    Fail(res, req, 400, "invalid_json", "A nonempty JSON object is required");
    return std::nullopt;
  }
  const auto names = Names(allowed);
  RawMembers out;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (!names.contains(it.key())) {
      Fail(res, req, 400, "unknown_field", "Request contains an unknown or read-only field");
      return std::nullopt;
    }
    out.emplace(it.key(), it.value());
  }
  return out;
}

base::Error ValidateNulls(const RawMembers& members, std::string_view nullable) {
  const auto names = Names(nullable);
  for (const auto& [k, v] : members) {
    if (v.is_null() && !names.contains(k)) {
      return APIError{422, "invalid_input", "Only association IDs may be null"}.AsError();
    }
  }
  return {};
}

base::Result<Pagination> ReadPagination(const Request& req, std::string_view extra) {
  auto names = Names(extra);
  names.insert({"page", "page_size", "q"});
  const auto query = ParseQuery(req.raw_query);
  for (const auto& [k, v] : query.values) {
    if (!names.contains(k) || v.size() != 1) {
      return base::Fail(APIError{422, "invalid_input", "Unsupported or repeated query parameter"}.AsError());
    }
  }
  const APIError range{422, "invalid_input", "page must be 1..1000000 and page_size must be 1..200"};
  Pagination p;
  auto read = [&](const char* name, int max, int& out) {
    auto it = query.values.find(name);
    if (it == query.values.end()) return true;
    auto n = base::Atoi(it->second.front());
    if (!n || *n < 1 || *n > max) return false;
    out = static_cast<int>(*n);
    return true;
  };
  if (!read("page", 1000000, p.page) || !read("page_size", 200, p.page_size)) return base::Fail(range.AsError());
  return p;
}

base::Error ValidateIDs(const std::vector<std::string>& ids, std::size_t limit) {
  if (ids.empty() || ids.size() > limit) {
    return APIError{422, "invalid_input", "ID list is empty or exceeds the operation limit"}.AsError();
  }
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (base::TrimSpace(id).empty() || !seen.insert(id).second) {
      return APIError{422, "invalid_input", "IDs must be nonempty and distinct"}.AsError();
    }
  }
  return {};
}

std::pair<std::size_t, std::size_t> PageRange(std::size_t total, const Pagination& p) {
  const std::size_t offset =
      std::min(total, static_cast<std::size_t>(p.page_size) * static_cast<std::size_t>(p.page - 1));
  return {offset, std::min(total, offset + static_cast<std::size_t>(p.page_size))};
}

void WritePageItems(Response& res, const std::vector<std::string>& page_items, std::size_t total, const Pagination& p) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page_items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += page_items[i];
  }
  out += "],\"page\":" + std::to_string(p.page) + ",\"page_size\":" + std::to_string(p.page_size) +
         ",\"total\":" + std::to_string(total) + "}";
  WriteJSON(res, 200, out);
}

void WritePage(Response& res, const std::vector<std::string>& encoded_items, const Pagination& p) {
  const auto [begin, end] = PageRange(encoded_items.size(), p);
  WritePageItems(res,
                 std::vector<std::string>(encoded_items.begin() + static_cast<std::ptrdiff_t>(begin),
                                          encoded_items.begin() + static_cast<std::ptrdiff_t>(end)),
                 encoded_items.size(), p);
}

bool EmptyAction(Response& res, const Request& req) {
  if (req.content_length && *req.content_length == 0) return true;
  auto object = DecodeBodyObject(res, req);
  if (!object) return false;
  if (!object->empty()) {
    Fail(res, req, 422, "invalid_input", "This action accepts an empty body or {}");
    return false;
  }
  return true;
}

}  // namespace wrenmoor::api
