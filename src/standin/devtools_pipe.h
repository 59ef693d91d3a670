// Chromium's DevTools over the pipe of "--remote-debugging-pipe": messages
// are JSON texts ended by a NUL byte, Chromium reading on its descriptor 3
// and writing on 4. One thread drives it: Send queues a command, Read
// dispatches replies to their callbacks and events to the event filter,
// then to the event handler.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "jsonutil/json.h"

namespace wrenmoor::standin {

using Json = jsonutil::Json;

class DevToolsPipe {
 public:
  // The reply's "result", or its "error" object with `failed` set.
  using Reply = std::function<void(const Json& result, bool failed)>;
  using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session)>;
  // Sees every event first, whole; an event it takes goes no further.
  using EventFilter = std::function<bool(Json& message)>;
  // A whole reply, for a message sent whole.
  using MessageReply = std::function<void(Json& message)>;

  DevToolsPipe(int write_fd, int read_fd);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  void OnEvent(EventHandler handler) { on_event_ = std::move(handler); }
  void FilterEvents(EventFilter filter) { filter_ = std::move(filter); }
  void Send(const std::string& method, Json params = Json::object(), const std::string& session = {}, Reply reply = {});
  // Sends `message` (method, params, sessionId and whatever else it holds)
  // under an id of the pipe's own in place of its "id".
  void SendMessage(Json message, MessageReply reply);

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  bool wants_write() const { return !outgoing_.empty(); }
  bool closed() const { return closed_; }
  // Reads what is there and dispatches it; false once Chromium closed the
  // pipe.
  bool Read();
  // Writes what the pipe takes.
  void Write();

 private:
  void Dispatch(const std::string& text);

  int write_fd_;
  int read_fd_;
  bool closed_ = false;
  int next_id_ = 1;
  std::string incoming_;
  std::string outgoing_;
  std::map<int, Reply> replies_;
  std::map<int, MessageReply> message_replies_;
  EventFilter filter_;
  EventHandler on_event_;
};

}  // namespace wrenmoor::standin
