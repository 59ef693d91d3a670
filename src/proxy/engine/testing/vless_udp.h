// What the loopback VLESS servers that carry UDP share: the request's head
// as they read it from a blocking socket (version 0, the user's 16-byte id,
// the add-ons), their length-prefixed fields, and the datagrams they relay
// to loopback ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wrenmoor::proxy::engine::testing {

// `data` behind its two-byte length.
std::string LengthPrefixed(std::string_view data);

// The add-ons; nothing when the connection ended or the version is
// another, or when the id is not `uuid` (`wrong_id` then set).
std::optional<std::string> ReadVlessHead(int fd, std::string_view uuid, bool& wrong_id);

// A UDP socket that sends to ports of 127.0.0.1 and writes every answer,
// from any port, to the stream `fd` as `frame` makes it of its source port
// and data. Its thread stops at destruction.
class LoopbackDatagrams {
 public:
  using Frame = std::function<std::string(std::uint16_t from_port, std::string_view data)>;
  LoopbackDatagrams(int fd, Frame frame);
  ~LoopbackDatagrams();
  LoopbackDatagrams(const LoopbackDatagrams&) = delete;
  LoopbackDatagrams& operator=(const LoopbackDatagrams&) = delete;
  void SendTo(std::uint16_t port, std::string_view payload);

 private:
  int fd_;
  int udp_;
  Frame frame_;
  std::atomic<bool> done_{false};
  std::thread answers_;
};

}  // namespace wrenmoor::proxy::engine::testing
