#include "api/groups.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "api/body.h"
#include "api/errors.h"
#include "api/lookups.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "jsonutil/record.h"

namespace wrenmoor::api {

namespace {

constexpr std::string_view kGroupFields = "name color icon";
constexpr std::string_view kGroupsLocation = "/api/v1/groups/";
constexpr std::size_t kMaxAssignedProfiles = 100;

bool IsHexColor(std::string_view color) {
  return color.size() == 7 && color[0] == '#' &&
         std::all_of(color.begin() + 1, color.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool ReadGroup(Server& server, Request& req, Response& res, db::Group& group, std::string_view kept_color) {
  return ReadMembersOnto(server, req, res, kGroupFields, group,
                         [kept_color](db::Group& g) { return ValidateGroup(g, kept_color); });
}

// GET /groups
void ListGroups(Server& server, Request& req, Response& res) {
  auto paging = ReadPagination(req, "");
  if (!paging) return Answer(server, res, req, paging.error());
  const std::string q = base::ToLower(QueryValue(req, "q"));
  auto all = server.backend().Groups->ListGroups();
  if (!all) return Answer(server, res, req, all.error());
  WriteListPage(
      res, *paging, *all,
      [&](const db::Group& g) { return q.empty() || base::ToLower(g.Name).find(q) != std::string::npos; },
      [](const db::Group& a, const db::Group& b) {
        return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
      },
      [](const db::Group& g) { return jsonutil::Encode(g); });
}

// GET /groups/{id}
void GetGroup(Server& server, Request& req, Response& res) {
  auto group = LookupGroup(server, req.Param("id"));
  if (!group) return Answer(server, res, req, group.error());
  WriteJSON(res, 200, jsonutil::Encode(*group));
}

// POST /groups
void CreateGroup(Server& server, Request& req, Response& res) {
  db::Group group;
  if (!ReadGroup(server, req, res, group, "")) return;
  auto created = server.backend().Groups->CreateGroup(group);
  if (!created) return Answer(server, res, req, created.error());
  SetLocation(res, kGroupsLocation, created->ID);
  WriteJSON(res, 201, jsonutil::Encode(*created));
}

// PATCH /groups/{id}
void UpdateGroup(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  auto group = LookupGroup(server, id);
  if (!group) return Answer(server, res, req, group.error());
  const std::string kept_color = group->Color;
  if (!ReadGroup(server, req, res, *group, kept_color)) return;
  if (auto err = server.backend().Groups->UpdateGroup(*group)) return Answer(server, res, req, err);
  auto fresh = LookupGroup(server, id);
  if (!fresh) return Answer(server, res, req, fresh.error());
  WriteJSON(res, 200, jsonutil::Encode(*fresh));
}

// DELETE /groups/{id}
void DeleteGroup(Server& server, Request& req, Response& res) {
  const std::string id = req.Param("id");
  if (auto group = LookupGroup(server, id); !group) return Answer(server, res, req, group.error());
  if (auto err = server.backend().Groups->DeleteGroup(id)) return Answer(server, res, req, err);
  res.WriteHeader(204);
}

struct AssignBody {
  std::vector<std::string> profile_ids;
};
constexpr auto JsonFields(jsonutil::Tag<AssignBody>) {
  return std::tuple{jsonutil::Field("profile_ids", &AssignBody::profile_ids)};
}

// POST /groups/{id}/profiles: every profile is checked before anything is
// written.
void AssignGroup(Server& server, Request& req, Response& res) {
  auto group = LookupGroup(server, req.Param("id"));
  if (!group) return Answer(server, res, req, group.error());
  AssignBody body;
  if (!Decode(res, req, body)) return;
  if (auto err = ValidateIDs(body.profile_ids, kMaxAssignedProfiles)) return Answer(server, res, req, err);
  for (const auto& id : body.profile_ids) {
    if (auto profile = LookupProfile(server, id); !profile) return Answer(server, res, req, profile.error());
    if (server.runner()->IsProfileRunning(id)) {
      return Fail(res, req, 409, "profile_running", "Stop the browser before changing this resource");
    }
  }
  if (auto err = server.backend().Groups->AssignProfilesToGroup(group->ID, body.profile_ids)) {
    return Answer(server, res, req, err);
  }
  WriteJSON(res, 200, R"({"count":)" + std::to_string(body.profile_ids.size()) + R"(,"status":"assigned"})");
}

}  // namespace

base::Error ValidateGroup(db::Group& group, std::string_view kept_color) {
  group.Name = std::string(base::TrimSpace(group.Name));
  if (group.Name.empty() || group.Name.size() > 200) {
    return APIError{422, "invalid_input", "name must contain 1..200 bytes"}.AsError();
  }
  if (group.Name.find('\0') != std::string::npos) {
    return APIError{422, "invalid_input", "name must not contain a NUL character"}.AsError();
  }
  if (!group.Color.empty() && group.Color != kept_color && !IsHexColor(group.Color)) {
    return APIError{422, "invalid_input", "color must be a six-digit hex color, for example #6366f1"}.AsError();
  }
  auto icon = db::NormalizeGroupIcon(group.Icon);
  if (!icon) {
    return APIError{422, "invalid_input",
                    "icon must be a supported preset or a PNG, JPEG or WebP data image up to 128 KiB"}
        .AsError();
  }
  group.Icon = std::move(*icon);
  return {};
}

void AddGroupHandlers(Server& server, std::map<std::string, Handler>& handlers) {
  handlers[RouteKey("GET", "/groups")] = Bind(server, ListGroups);
  handlers[RouteKey("POST", "/groups")] = Bind(server, CreateGroup);
  handlers[RouteKey("GET", "/groups/{id}")] = Bind(server, GetGroup);
  handlers[RouteKey("PATCH", "/groups/{id}")] = Bind(server, UpdateGroup);
  handlers[RouteKey("DELETE", "/groups/{id}")] = Bind(server, DeleteGroup);
  handlers[RouteKey("POST", "/groups/{id}/profiles")] = Bind(server, AssignGroup);
}

}  // namespace wrenmoor::api
