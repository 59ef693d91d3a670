// The body and query rules every handler shares: one JSON object of at most
// 10 MiB declared as application/json, members matched exactly and unknown
// members refused, paging parameters, id lists and the list envelope.
// The readers answer the request themselves when they refuse it and return
// false (or none).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/http.h"
#include "base/error.h"
#include "base/result.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::api {

inline constexpr std::size_t kMaxBodyBytes = 10u << 20;

using RawMembers = std::map<std::string, jsonutil::Json>;

// Steps shared by every body: media type, size, exactly one JSON object.
std::optional<jsonutil::Json> DecodeBodyObject(Response& res, const Request& req);
void FailInvalidJSON(Response& res, const Request& req);

// A body that may hold no member: only {} decodes into it.
struct EmptyObject {};
constexpr auto JsonFields(jsonutil::Tag<EmptyObject>) { return std::tuple{}; }

// The body decoded into `target`, refusing members it does not have.
template <class T>
bool Decode(Response& res, const Request& req, T& target) {
  auto object = DecodeBodyObject(res, req);
  if (!object) return false;
  if (jsonutil::DecodeFrom(*object, target, {.disallow_unknown = true})) {
    FailInvalidJSON(res, req);
    return false;
  }
  return true;
}

// As Decode, with the member `name` taken out first and handed back raw
// (none when absent).
template <class T>
bool DecodeTaking(Response& res, const Request& req, T& target, std::string_view name,
                  std::optional<jsonutil::Json>& taken) {
  auto object = DecodeBodyObject(res, req);
  if (!object) return false;
  if (auto it = object->find(name); it != object->end()) {
    taken = std::move(*it);
    object->erase(it);
  }
  if (jsonutil::DecodeFrom(*object, target, {.disallow_unknown = true})) {
    FailInvalidJSON(res, req);
    return false;
  }
  return true;
}

// The request object as raw members: at least one, each named in `allowed`
// (space-separated).
std::optional<RawMembers> Object(Response& res, const Request& req, std::string_view allowed);

// A null member is allowed only when named in `nullable` (space-separated).
base::Error ValidateNulls(const RawMembers& members, std::string_view nullable);

// The members decoded into `target` (members not sent keep their values).
template <class T>
base::Error DecodeValues(const RawMembers& members, T& target) {
  jsonutil::Json object = jsonutil::Json::object();
  for (const auto& [k, v] : members) object[k] = v;
  if (jsonutil::DecodeFrom(object, target, {.disallow_unknown = true})) {
    return APIError{422, "invalid_input", "Request field types are invalid"}.AsError();
  }
  return {};
}

struct Pagination {
  int page = 1;
  int page_size = 50;
};

// "page", "page_size", "q" and the `extra` names (space-separated), each at
// most once.
base::Result<Pagination> ReadPagination(const Request& req, std::string_view extra);

base::Error ValidateIDs(const std::vector<std::string>& ids, std::size_t limit);

// The items [first, second) of a list of `total` items that one page holds.
std::pair<std::size_t, std::size_t> PageRange(std::size_t total, const Pagination& p);

// The list envelope around the already encoded items of one page.
void WritePageItems(Response& res, const std::vector<std::string>& page_items, std::size_t total, const Pagination& p);

// The list envelope for one page of already encoded items.
void WritePage(Response& res, const std::vector<std::string>& encoded_items, const Pagination& p);
template <class T>
void WritePageOf(Response& res, const std::vector<T>& items, const Pagination& p) {
  std::vector<std::string> encoded;
  encoded.reserve(items.size());
  for (const auto& item : items) encoded.push_back(jsonutil::Encode(item));
  WritePage(res, encoded, p);
}

// True for a declared empty body or {}; anything else is answered.
bool EmptyAction(Response& res, const Request& req);

}  // namespace wrenmoor::api
