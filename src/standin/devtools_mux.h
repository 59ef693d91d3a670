// The clients of the kernel's DevTools port over Chromium's one pipe. Each
// client is a session of its own, as it would be on a connection of its
// own: a browser client gets a browser session (Target.attachToBrowserTarget),
// a page client the page's (Target.attachToTarget, flattened). What a client
// sends goes out on its session under an id of the pipe's; replies and
// events come back to the client whose session they belong to, with its
// own id, and its own session's id taken off. A client drives only the
// sessions it opened, never the stand-in's own. Lives on the thread that
// drives the pipe.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "standin/devtools_pipe.h"

namespace wrenmoor::standin {

class DevToolsMux {
 public:
  // To a client: a message, or the end of its connection.
  using Send = std::function<void(int client, std::string text)>;
  using Drop = std::function<void(int client)>;

  explicit DevToolsMux(DevToolsPipe& pipe);
  DevToolsMux(const DevToolsMux&) = delete;
  DevToolsMux& operator=(const DevToolsMux&) = delete;

  void SetClients(Send send, Drop drop);

  // Opens the session of the port's own and learns the targets; `ready`
  // once it can serve clients, with Browser.getVersion's result (or the
  // refusal, `failed` set).
  using Ready = DevToolsPipe::Reply;
  void Start(Ready ready);

  // Opens `client`'s session: the browser's when `target` is empty, else
  // the target's; false when there is no such target.
  void Open(int client, const std::string& target, std::function<void(bool opened)> opened);
  void Receive(int client, std::string_view text);
  // The client has gone: its sessions are detached.
  void Close(int client);

  // A command on the port's own session, for the HTTP endpoints.
  void Command(const std::string& method, Json params, DevToolsPipe::Reply reply);
  // The targets a client may open, newest first, as Target.getTargets
  // describes them now (titles change without an event).
  void ListTargets(std::function<void(std::vector<Json> targets)> listed);
  Json Target(const std::string& id) const;

 private:
  struct Client {
    std::string primary;                         // the session a message without "sessionId" goes to
    std::set<std::string> sessions;              // primary and every session attached through it
    std::map<std::string, std::string> parents;  // each attached session to the one it was attached through
  };

  bool TakeEvent(Json& message);
  void OnOwnEvent(const std::string& method, const Json& params);
  void Refuse(int client, const Json& id, const std::string& session, int code, const std::string& text);
  void Retire(const std::string& session);

  DevToolsPipe& pipe_;
  Send send_;
  Drop drop_;
  std::string own_session_;
  std::map<int, Client> clients_;
  std::map<std::string, int> owners_;  // session to the client it belongs to
  std::set<std::string> retired_;      // sessions of clients that have gone, until Chromium detaches them
  struct KnownTarget {
    long long order = 0;
    Json info;
  };
  std::map<std::string, KnownTarget> targets_;
  long long next_order_ = 0;
};

}  // namespace wrenmoor::standin
