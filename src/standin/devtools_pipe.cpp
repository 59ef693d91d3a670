#include "standin/devtools_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wrenmoor::standin {

DevToolsPipe::DevToolsPipe(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
}

DevToolsPipe::~DevToolsPipe() {
  ::close(write_fd_);
  ::close(read_fd_);
}

void DevToolsPipe::Send(const std::string& method, Json params, const std::string& session, Reply reply) {
  const int id = next_id_++;
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  if (reply) replies_[id] = std::move(reply);
  outgoing_ += message.dump();
  outgoing_.push_back('\0');
  Write();
}

void DevToolsPipe::SendMessage(Json message, MessageReply reply) {
  const int id = next_id_++;
  message["id"] = id;
  message_replies_[id] = std::move(reply);
  outgoing_ += message.dump();
  outgoing_.push_back('\0');
  Write();
}

void DevToolsPipe::Write() {
  while (!outgoing_.empty() && !closed_) {
    const ssize_t n = ::write(write_fd_, outgoing_.data(), outgoing_.size());
    if (n > 0) {
      outgoing_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN) closed_ = true;
      return;
    }
  }
}

bool DevToolsPipe::Read() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n > 0) {
      incoming_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) closed_ = true;
    break;
  }
  for (std::size_t end; (end = incoming_.find('\0')) != std::string::npos;) {
    std::string text = incoming_.substr(0, end);
    incoming_.erase(0, end + 1);
    Dispatch(text);
  }
  return !closed_;
}

void DevToolsPipe::Dispatch(const std::string& text) {
  // Numbers exact, as they are passed on to the port's clients; replies
  // may carry whole pages, screenshots and traces.
  auto parsed = jsonutil::Parse(text, {.max_bytes = std::size_t{1} << 30});
  if (!parsed || !parsed->is_object()) return;
  Json& message = *parsed;
  if (const auto id = message.find("id"); id != message.end() && id->is_number()) {
    if (const auto whole = message_replies_.find(id->get<int>()); whole != message_replies_.end()) {
      MessageReply reply = std::move(whole->second);
      message_replies_.erase(whole);
      reply(message);
      return;
    }
    const auto it = replies_.find(id->get<int>());
    if (it == replies_.end()) return;
    Reply reply = std::move(it->second);
    replies_.erase(it);
    if (const auto error = message.find("error"); error != message.end()) {
      reply(*error, true);
    } else {
      reply(message.value("result", Json::object()), false);
    }
    return;
  }
  if (filter_ && filter_(message)) return;
  if (!on_event_) return;
  const std::string method = message.value("method", "");
  if (method.empty()) return;
  on_event_(method, message.value("params", Json::object()), message.value("sessionId", ""));
}

}  // namespace wrenmoor::standin
