#include "standin/devtools_mux.h"

#include <algorithm>

namespace wrenmoor::standin {
namespace {

// Targets that are pieces of the browser itself, not pages a client opens.
constexpr std::string_view kHiddenTypes[] = {"browser", "tab", "browser_ui"};

std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& Member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

DevToolsMux::DevToolsMux(DevToolsPipe& pipe) : pipe_(pipe) {
  pipe_.FilterEvents([this](Json& message) { return TakeEvent(message); });
}

void DevToolsMux::SetClients(Send send, Drop drop) {
  send_ = std::move(send);
  drop_ = std::move(drop);
}

void DevToolsMux::Start(Ready ready) {
  pipe_.SendMessage(Json{{"method", "Target.attachToBrowserTarget"}}, [this, ready](Json& reply) {
    own_session_ = Text(Member(reply, "result"), "sessionId");
    if (own_session_.empty()) {
      ready(Member(reply, "error"), true);
      return;
    }
    Command("Target.setDiscoverTargets", Json{{"discover", true}}, [this, ready](const Json& result, bool failed) {
      if (failed) {
        ready(result, true);
        return;
      }
      Command("Browser.getVersion", Json::object(), ready);
    });
  });
}

void DevToolsMux::Command(const std::string& method, Json params, DevToolsPipe::Reply reply) {
  pipe_.Send(method, std::move(params), own_session_, std::move(reply));
}

void DevToolsMux::Open(int client, const std::string& target, std::function<void(bool opened)> opened) {
  clients_[client] = Client{};
  const std::string method = target.empty() ? "Target.attachToBrowserTarget" : "Target.attachToTarget";
  Json params = target.empty() ? Json::object() : Json{{"targetId", target}, {"flatten", true}};
  Command(method, std::move(params), [this, client, opened](const Json& result, bool failed) {
    const std::string session = failed ? std::string() : Text(result, "sessionId");
    const auto it = clients_.find(client);
    if (it == clients_.end()) {
      // It left while its session was being opened.
      if (!session.empty()) Command("Target.detachFromTarget", Json{{"sessionId", session}}, {});
      return;
    }
    if (session.empty()) {
      clients_.erase(it);
      opened(false);
      return;
    }
    it->second.primary = session;
    it->second.sessions.insert(session);
    owners_[session] = client;
    opened(true);
  });
}

void DevToolsMux::Refuse(int client, const Json& id, const std::string& session, int code, const std::string& text) {
  Json reply = Json::object();
  if (!id.is_null()) reply["id"] = id;
  reply["error"] = Json{{"code", code}, {"message", text}};
  if (!session.empty()) reply["sessionId"] = session;
  send_(client, Dump(reply));
}

void DevToolsMux::Receive(int client, std::string_view text) {
  const auto it = clients_.find(client);
  if (it == clients_.end() || it->second.primary.empty()) return;
  auto parsed = jsonutil::Parse(text, {.max_bytes = std::size_t{1} << 30});
  if (!parsed || !parsed->is_object()) {
    Refuse(client, nullptr, {}, -32700, "Message must be a valid JSON");
    return;
  }
  Json message = std::move(*parsed);
  const Json id = Member(message, "id");
  if (!id.is_number_integer()) {
    Refuse(client, nullptr, {}, -32600, "Message must have integer 'id' property");
    return;
  }
  const Json& given = Member(message, "sessionId");
  const std::string session = given.is_null() ? it->second.primary : Text(message, "sessionId");
  if (!Member(message, "method").is_string()) {
    Refuse(client, id, given.is_string() ? session : std::string(), -32600,
           "Message must have string 'method' property");
    return;
  }
  if (!it->second.sessions.contains(session)) {
    Refuse(client, id, session, -32001, "Session with given id not found.");
    return;
  }
  message["sessionId"] = session;
  pipe_.SendMessage(std::move(message), [this, client, id, primary = it->second.primary](Json& reply) {
    if (!clients_.contains(client)) return;
    reply["id"] = id;
    if (Text(reply, "sessionId") == primary) reply.erase("sessionId");
    send_(client, Dump(reply));
  });
}

void DevToolsMux::Retire(const std::string& session) {
  owners_.erase(session);
  retired_.insert(session);
}

void DevToolsMux::Close(int client) {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  Client gone = std::move(it->second);
  clients_.erase(it);
  for (const auto& session : gone.sessions) Retire(session);
  // The sessions it attached through its own first, then its own.
  for (const auto& [child, parent] : gone.parents) {
    pipe_.SendMessage(
        Json{{"method", "Target.detachFromTarget"}, {"params", Json{{"sessionId", child}}}, {"sessionId", parent}},
        [](Json&) {});
  }
  if (!gone.primary.empty()) Command("Target.detachFromTarget", Json{{"sessionId", gone.primary}}, {});
}

bool DevToolsMux::TakeEvent(Json& message) {
  const std::string session = Text(message, "sessionId");
  const std::string method = Text(message, "method");
  const Json& params = Member(message, "params");
  if (session.empty()) {
    // The browser sessions opened for the port and its clients are
    // announced to the root session too; the stand-in opens none itself.
    return method == "Target.attachedToTarget" && Text(Member(params, "targetInfo"), "type") == "browser";
  }
  if (session == own_session_) {
    OnOwnEvent(method, params);
    return true;
  }
  if (method == "Target.detachedFromTarget") retired_.erase(Text(params, "sessionId"));
  if (retired_.contains(session)) return true;
  const auto owner = owners_.find(session);
  if (owner == owners_.end()) return false;
  const int client = owner->second;
  Client& state = clients_.at(client);
  if (method == "Target.attachedToTarget") {
    const std::string child = Text(params, "sessionId");
    if (!child.empty()) {
      state.sessions.insert(child);
      state.parents[child] = session;
      owners_[child] = client;
    }
  } else if (method == "Target.detachedFromTarget") {
    const std::string child = Text(params, "sessionId");
    if (child != state.primary && state.sessions.erase(child) > 0) {
      state.parents.erase(child);
      owners_.erase(child);
    }
  }
  if (session == state.primary) message.erase("sessionId");
  send_(client, Dump(message));
  return true;
}

void DevToolsMux::OnOwnEvent(const std::string& method, const Json& params) {
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const Json& info = Member(params, "targetInfo");
    const std::string id = Text(info, "targetId");
    if (id.empty()) return;
    auto [it, added] = targets_.try_emplace(id);
    if (added) it->second.order = next_order_++;
    it->second.info = info;
    return;
  }
  if (method == "Target.targetDestroyed") {
    targets_.erase(Text(params, "targetId"));
    return;
  }
  if (method != "Target.detachedFromTarget") return;
  // A page client's page has gone (closed, crashed): so has its connection.
  const std::string session = Text(params, "sessionId");
  retired_.erase(session);
  const auto owner = owners_.find(session);
  if (owner == owners_.end()) return;
  const int client = owner->second;
  const auto it = clients_.find(client);
  if (it == clients_.end() || it->second.primary != session) return;
  for (const auto& held : it->second.sessions) Retire(held);
  retired_.erase(session);
  clients_.erase(it);
  drop_(client);
}

void DevToolsMux::ListTargets(std::function<void(std::vector<Json> targets)> listed) {
  Command("Target.getTargets", Json::object(), [this, listed](const Json& result, bool failed) {
    std::vector<std::pair<long long, Json>> known;
    const Json& infos = failed ? Json() : Member(result, "targetInfos");
    for (const Json& info : infos.is_array() ? infos : Json::array()) {
      const std::string type = Text(info, "type");
      if (std::find(std::begin(kHiddenTypes), std::end(kHiddenTypes), type) != std::end(kHiddenTypes)) continue;
      // In the order the targets were created; one not announced yet is the newest.
      const auto seen = targets_.find(Text(info, "targetId"));
      known.emplace_back(seen == targets_.end() ? next_order_ : seen->second.order, info);
    }
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Json> out;
    for (auto& [order, info] : known) out.push_back(std::move(info));
    listed(std::move(out));
  });
}

Json DevToolsMux::Target(const std::string& id) const {
  const auto it = targets_.find(id);
  return it == targets_.end() ? Json() : it->second.info;
}

}  // namespace wrenmoor::standin
