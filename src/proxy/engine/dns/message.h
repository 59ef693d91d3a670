// The few pieces of the DNS wire format the engine needs: questions, the
// addresses and HTTPS records of an answer, and answers built for a
// question.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/engine/dns/transport.h"

namespace wrenmoor::proxy::engine::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kRcodeNoError = 0;
inline constexpr std::uint16_t kRcodeServFail = 2;
inline constexpr std::uint16_t kRcodeNameError = 3;
inline constexpr std::uint16_t kRcodeRefused = 5;

struct Question {
  std::uint16_t id = 0;
  std::string name;  // without the trailing dot
  std::uint16_t type = 0;
};

// A recursive query for one name and type.
std::string BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

// The first question of a message.
base::Result<Question> ParseQuestion(std::string_view message);

// The message's id.
std::uint16_t MessageId(std::string_view message);
void SetMessageId(std::string& message, std::uint16_t id);

struct Answer {
  std::uint16_t rcode = 0;
  Addresses addresses;             // the A and AAAA records of the answer section
  std::vector<std::string> https;  // the data of its HTTPS records
  std::uint32_t ttl = 0;
};
base::Result<Answer> ParseAnswer(std::string_view message);

// An answer to `query` with the given code and records (A or AAAA, by the
// question's type; others are left out).
std::string BuildAnswer(std::string_view query, std::uint16_t rcode, const Addresses& addresses, std::uint32_t ttl);

}  // namespace wrenmoor::proxy::engine::dns
