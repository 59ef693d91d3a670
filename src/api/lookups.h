// The lookups and checks the resource handlers share: a stored record by
// id (absent is the store's "not found"), a kernel family's binding and the
// kernel versions a family accepts, the live status of a profile, and the
// one way a service error or refusal is answered.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/body.h"
#include "api/http.h"
#include "base/error.h"
#include "base/result.h"
#include "chromium/registry.h"
#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"

namespace wrenmoor::api {

class Server;

base::Result<db::Profile> LookupProfile(Server& server, const std::string& id);
base::Result<db::Proxy> LookupProxy(Server& server, const std::string& id);
base::Result<db::Group> LookupGroup(Server& server, const std::string& id);

// 503 without a registry, 422 "unknown_kernel_family" for an unregistered
// family; any other failure as the registry reports it.
base::Result<chromium::Binding> LookupKernel(Server& server, const std::string& family);

// The Larkspire family accepts an empty version or a valid one of major 140
// or more; other families accept every version.
base::Error ValidateFamilyKernelSupport(std::string_view family, std::string_view version);

// "running" or "stopped", as the launcher reports it now.
std::string LiveStatus(Server& server, const std::string& profile_id);
// LiveStatus of a profile just read from the store: only the launcher's
// runtime is asked, the store is not.
std::string StoredStatus(Server& server, const std::string& profile_id);
// Whether StoredStatus of a profile would be `status`, as a test to ask of
// many profiles in a row: the launcher's running profiles are taken once
// when it can tell them.
std::function<bool(const std::string& profile_id)> StoredStatusIs(Server& server, const std::string& status);

// 503 "service_unavailable" "This API service is not ready": the slot a
// handler needs is absent.
base::Error ServiceNotReady();

// A resource handler bound to its server.
using ResourceHandler = void (*)(Server&, Request&, Response&);
Handler Bind(Server& server, ResourceHandler handler);

// Answers the error through the server's error path.
void Answer(Server& server, Response& res, const Request& req, const base::Error& err);

// Sets "Location" to `prefix` + id.
void SetLocation(Response& res, std::string_view prefix, std::string_view id);

// The first value of a query parameter, empty when absent.
std::string QueryValue(const Request& req, std::string_view name);

// The request object's members (at most those `allowed`, none null)
// decoded onto `record`, then `check(record)`; a failure is answered.
template <class T, class Check>
bool ReadMembersOnto(Server& server, Request& req, Response& res, std::string_view allowed, T& record, Check check) {
  auto members = Object(res, req, allowed);
  if (!members) return false;
  base::Error err = ValidateNulls(*members, "");
  if (!err) err = DecodeValues(*members, record);
  if (!err) err = check(record);
  if (err) {
    Answer(server, res, req, err);
    return false;
  }
  return true;
}

// One page of the items that `keep` accepts, in the order of `before`,
// each as `encode` writes it; `total` counts every kept item.
template <class T, class Keep, class Before, class Encode>
void WriteListPage(Response& res, const Pagination& paging, std::vector<T>& all, Keep keep, Before before,
                   Encode encode) {
  std::vector<T*> kept;
  kept.reserve(all.size());
  for (auto& item : all) {
    if (keep(item)) kept.push_back(&item);
  }
  std::sort(kept.begin(), kept.end(), [&](const T* a, const T* b) { return before(*a, *b); });
  const auto [begin, end] = PageRange(kept.size(), paging);
  std::vector<std::string> items;
  items.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) items.push_back(encode(*kept[i]));
  WritePageItems(res, items, kept.size(), paging);
}

}  // namespace wrenmoor::api
