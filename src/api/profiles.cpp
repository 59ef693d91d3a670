#include "api/profiles.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "api/errors.h"
#include "api/lookups.h"
#include "api/redaction.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "db/profile_json.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::api {

namespace {

using jsonutil::Json;

constexpr std::string_view kProfilesLocation = "/api/v1/profiles/";

// The profile as the identity model types it: reading a request into it
// refuses unknown keys and wrong types at every depth, which the stored
// record's JSON texts would let through.
struct ProfileDocument {
  std::string id;
  std::int64_t display_id = 0;
  std::optional<db::DeviceDetails> device_details;
  std::string name;
  std::string kernel_family;
  std::optional<std::string> group_id;
  std::optional<std::string> proxy_id;
  std::optional<std::string> extension_group_id;
  std::optional<std::vector<std::string>> extension_ids;
  chromium::Fingerprint fingerprint;
  chromium::LaunchSettings kernel_settings;
  std::string cookies;
  std::optional<std::vector<std::string>> open_urls;
  std::optional<std::vector<std::string>> tags;
  std::string platform;
  std::optional<chromium::ProxyEndpoint> proxy;
  std::optional<std::vector<std::string>> launch_args;
  std::string notes;
  std::string status;
  base::Time created_at;
  base::Time updated_at;
};

constexpr auto JsonFields(jsonutil::Tag<ProfileDocument>) {
  using jsonutil::Field;
  using R = ProfileDocument;
  return std::tuple{Field("id", &R::id),
                    Field("display_id", &R::display_id),
                    Field("device_details", &R::device_details),
                    Field("name", &R::name),
                    Field("kernel_family", &R::kernel_family),
                    Field("group_id", &R::group_id),
                    Field("proxy_id", &R::proxy_id),
                    Field("extension_group_id", &R::extension_group_id),
                    Field("extension_ids", &R::extension_ids),
                    Field("fingerprint", &R::fingerprint),
                    Field("kernel_settings", &R::kernel_settings),
                    Field("cookies", &R::cookies),
                    Field("open_urls", &R::open_urls),
                    Field("tags", &R::tags),
                    Field("platform", &R::platform),
                    Field("proxy", &R::proxy),
                    Field("launch_args", &R::launch_args),
                    Field("notes", &R::notes),
                    Field("status", &R::status),
                    Field("created_at", &R::created_at),
                    Field("updated_at", &R::updated_at)};
}

base::Error FieldTypesInvalid() { return APIError{422, "invalid_input", "Request field types are invalid"}.AsError(); }

base::Error StopFirst() {
  return APIError{409, "profile_running", "Stop the browser before changing this resource"}.AsError();
}

base::Error NameLength() { return APIError{422, "invalid_input", "name must contain 1..200 bytes"}.AsError(); }

base::Error DecodeProfileStrictly(const Json& object, db::Profile& out) {
  ProfileDocument typed;
  if (jsonutil::DecodeFrom(object, typed, {.disallow_unknown = true})) return FieldTypesInvalid();
  db::Profile record;
  if (jsonutil::DecodeFrom(object, record, {.disallow_unknown = true})) return FieldTypesInvalid();
  out = std::move(record);
  return {};
}

void MergeObjects(Json& dst, const Json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    if (it->is_null()) {
      dst.erase(it.key());
    } else if (it->is_object()) {
      auto existing = dst.find(it.key());
      Json child = existing != dst.end() && existing->is_object() ? *existing : Json::object();
      MergeObjects(child, *it);
      dst[it.key()] = std::move(child);
    } else {
      dst[it.key()] = *it;
    }
  }
}

void WriteProfile(Response& res, int status, const db::Profile& profile) {
  WriteJSON(res, status, jsonutil::Encode(RedactProfile(profile)));
}

// GET /profiles
void ListProfiles(Server& server, Request& req, Response& res) {
  auto paging = ReadPagination(req, "group_id proxy_id status");
  if (!paging) return Answer(server, res, req, paging.error());
  const std::string status = QueryValue(req, "status");
  if (!status.empty() && status != db::kProfileStatusRunning && status != db::kProfileStatusStopped) {
    return Fail(res, req, 422, "invalid_input", "status must be running or stopped");
  }
  db::ProfilePageQuery query{.search = base::ToLower(QueryValue(req, "q")),
                             .group_id = QueryValue(req, "group_id"),
                             .proxy_id = QueryValue(req, "proxy_id")};
  // The live status is asked of the runtime: for every profile that the
  // other filters keep when it filters, else only for the page sent.
  if (!status.empty()) query.keep = StoredStatusIs(server, status);
  const auto [offset, end] = PageRange(std::numeric_limits<std::size_t>::max(), *paging);
  query.offset = offset;
  query.limit = end - offset;
  auto page = server.backend().Profiles->ListProfilePage(query);
  if (!page) return Answer(server, res, req, page.error());
  std::vector<std::string> items;
  items.reserve(page->items.size());
  for (db::Profile& p : page->items) {
    p.status = status.empty() ? StoredStatus(server, p.id) : status;
    items.push_back(jsonutil::Encode(RedactProfile(std::move(p))));
  }
  WritePageItems(res, items, page->total, *paging);
}

// GET /profiles/{id}
void GetProfile(Server& server, Request& req, Response& res) {
  auto profile = LookupProfile(server, req.Param("id"));
  if (!profile) return Answer(server, res, req, profile.error());
  profile->status = LiveStatus(server, profile->id);
  WriteProfile(res, 200, *profile);
}

// POST /profiles
void CreateProfile(Server& server, Request& req, Response& res) {
  auto members = Object(res, req, kProfileFields);
  if (!members) return;
  if (auto err = ValidateNulls(*members, kProfileNullable)) return Answer(server, res, req, err);
  Json object = Json::object();
  for (const auto& [k, v] : *members) object[k] = v;
  db::Profile profile;
  if (auto err = DecodeProfileStrictly(object, profile)) return Answer(server, res, req, err);
  if (!members->contains("fingerprint")) return Fail(res, req, 422, "invalid_input", "fingerprint is required");
  if (auto err = ValidateProfile(server, profile)) return Answer(server, res, req, err);
  auto created = server.backend().Profiles->CreateProfile(profile);
  if (!created) return Answer(server, res, req, created.error());
  SetLocation(res, kProfilesLocation, created->id);
  WriteProfile(res, 201, *created);
}

// PATCH /profiles/{id}
void UpdateProfile(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  auto stored = LookupProfile(server, id);
  if (!stored) return Answer(server, res, req, stored.error());
  if (server.runner()->IsProfileRunning(id)) return Answer(server, res, req, StopFirst());
  auto members = Object(res, req, kProfileFields);
  if (!members) return;
  if (auto err = ValidateNulls(*members, kProfileNullable)) return Answer(server, res, req, err);
  auto change = [&](db::Profile& profile) -> base::Error {
    auto merged = MergeProfile(profile, *members);
    if (!merged) return merged.error();
    if (auto err = ValidateProfile(server, *merged)) return err;
    profile = std::move(*merged);
    return {};
  };
  base::Result<db::Profile> updated;
  if (const auto& patch = server.backend().PatchProfile) {
    // The service re-reads the record inside its write guard.
    updated = patch(id, change);
  } else {
    db::Profile record = std::move(*stored);
    base::Error err = change(record);
    if (!err) err = server.backend().Profiles->UpdateProfile(record);
    if (err) return Answer(server, res, req, err);
    updated = LookupProfile(server, id);
  }
  if (!updated) return Answer(server, res, req, updated.error());
  updated->status = LiveStatus(server, id);
  WriteProfile(res, 200, *updated);
}

// DELETE /profiles/{id}
void DeleteProfile(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto stored = LookupProfile(server, id); !stored) return Answer(server, res, req, stored.error());
  if (server.runner()->IsProfileRunning(id)) return Answer(server, res, req, StopFirst());
  if (auto err = server.backend().Profiles->DeleteProfile(id)) return Answer(server, res, req, err);
  res.WriteHeader(204);
}

struct DuplicateBody {
  std::string name;
};
constexpr auto JsonFields(jsonutil::Tag<DuplicateBody>) {
  return std::tuple{jsonutil::Field("name", &DuplicateBody::name)};
}

// POST /profiles/{id}/duplicate
void DuplicateProfile(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto stored = LookupProfile(server, id); !stored) return Answer(server, res, req, stored.error());
  DuplicateBody body;
  if (!Decode(res, req, body)) return;
  const std::string name(base::TrimSpace(body.name));
  if (name.empty() || name.size() > 200) return Answer(server, res, req, NameLength());
  auto copy = server.backend().Profiles->DuplicateProfile(id, name);
  if (!copy) return Answer(server, res, req, copy.error());
  SetLocation(res, kProfilesLocation, copy->id);
  WriteProfile(res, 201, *copy);
}

}  // namespace

base::Result<db::Profile> MergeProfile(const db::Profile& stored, const RawMembers& request) {
  auto parsed = jsonutil::Parse(jsonutil::Encode(stored));
  if (!parsed || !parsed->is_object()) return base::Fail(FieldTypesInvalid());
  Json merged = std::move(*parsed);
  for (const auto& [key, value] : request) {
    if (value.is_object()) {
      auto existing = merged.find(key);
      Json child = existing != merged.end() && existing->is_object() ? *existing : Json::object();
      MergeObjects(child, value);
      merged[key] = std::move(child);
    } else {
      merged[key] = value;
    }
  }
  db::Profile out;
  if (auto err = DecodeProfileStrictly(merged, out)) return base::Fail(err);
  return out;
}

base::Error ValidateProfile(Server& server, const db::Profile& profile) {
  if (base::TrimSpace(profile.name).empty() || profile.name.size() > 200) return NameLength();
  auto binding = LookupKernel(server, profile.kernel_family);
  if (!binding) return binding.error();
  const APIError invalid_saved{422, "invalid_configuration", "Invalid saved fingerprint"};
  auto fp = chromium::DecodeFingerprint(profile.fingerprint.json);
  if (!fp) return invalid_saved.AsError();
  if (fp->kernel.family != profile.kernel_family) {
    return APIError{422, "invalid_configuration", "fingerprint.kernel.family must match kernel_family"}.AsError();
  }
  std::string version = fp->kernel.selected_version;
  if (version.empty() && fp->kernel.major != 0) version = std::to_string(fp->kernel.major);
  if (auto err = ValidateFamilyKernelSupport(profile.kernel_family, version)) return err;
  if (binding->kernel && !binding->kernel->Supports(fp->kernel)) {
    return APIError{422, "invalid_configuration", "The selected kernel version is not supported by this family"}
        .AsError();
  }
  if (binding->validator && binding->validator->ValidateSaved(*fp)) return invalid_saved.AsError();
  const Backend& backend = server.backend();
  // A present id, the empty one included, must name its record.
  if (profile.group_id) {
    auto group = backend.Groups->GetGroup(*profile.group_id);
    if (!group) return group.error();
    if (!*group) return APIError{422, "invalid_input", "group_id does not refer to an existing group"}.AsError();
  }
  if (profile.proxy_id) {
    auto proxy = backend.Proxies->GetProxy(*profile.proxy_id);
    if (!proxy) return proxy.error();
    if (!*proxy) return APIError{422, "invalid_input", "proxy_id does not refer to an existing proxy"}.AsError();
  }
  if (profile.extension_group_id) {
    auto exists = server.ExtensionGroupExists(*profile.extension_group_id);
    if (!exists) return exists.error();
    if (!*exists) {
      return APIError{422, "invalid_input", "extension_group_id does not refer to an existing extension group"}
          .AsError();
    }
  }
  return {};
}

void AddProfileHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("GET", "/profiles")] = Bind(server, ListProfiles);
  handlers[RouteKey("POST", "/profiles")] = Bind(server, CreateProfile);
  handlers[RouteKey("GET", "/profiles/{id}")] = Bind(server, GetProfile);
  handlers[RouteKey("PATCH", "/profiles/{id}")] = Bind(server, UpdateProfile);
  handlers[RouteKey("DELETE", "/profiles/{id}")] = Bind(server, DeleteProfile);
  handlers[RouteKey("POST", "/profiles/{id}/duplicate")] = Bind(server, DuplicateProfile);
}

}  // namespace wrenmoor::api
