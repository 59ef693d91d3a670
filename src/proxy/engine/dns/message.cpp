#include "proxy/engine/dns/message.h"

#include "base/big_endian.h"

namespace wrenmoor::proxy::engine::dns {
namespace {

const base::Error ErrMalformed = base::Error::New("dns: malformed message");

using base::PutUint16;
using base::PutUint32;
std::uint16_t Get16(std::string_view m, std::size_t at) { return base::Uint16At(m, at); }
std::uint32_t Get32(std::string_view m, std::size_t at) { return base::Uint32At(m, at); }

// Skips a (possibly compressed) name; npos when malformed.
std::size_t SkipName(std::string_view m, std::size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return std::string_view::npos;
    auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) return at + 1;
    if ((len & 0xc0) == 0xc0) return at + 2 <= m.size() ? at + 2 : std::string_view::npos;
    if (len & 0xc0) return std::string_view::npos;
    at += 1 + len;
  }
  return std::string_view::npos;
}

}  // namespace

std::string BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string out;
  PutUint16(out, id);
  PutUint16(out, 0x0100);  // recursion desired
  PutUint16(out, 1);
  PutUint16(out, 0);
  PutUint16(out, 0);
  PutUint16(out, 0);
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(start, std::min<std::size_t>(dot - start, 63));
    if (!label.empty()) {
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
    }
    start = dot + 1;
  }
  out.push_back('\0');
  PutUint16(out, type);
  PutUint16(out, 1);  // IN
  return out;
}

std::uint16_t MessageId(std::string_view message) { return message.size() >= 2 ? Get16(message, 0) : 0; }

void SetMessageId(std::string& message, std::uint16_t id) {
  if (message.size() < 2) return;
  message[0] = static_cast<char>(id >> 8);
  message[1] = static_cast<char>(id & 0xff);
}

base::Result<Question> ParseQuestion(std::string_view m) {
  if (m.size() < 12 || Get16(m, 4) == 0) return base::Fail(ErrMalformed);
  Question q;
  q.id = Get16(m, 0);
  std::size_t at = 12;
  for (int labels = 0;; ++labels) {
    if (at >= m.size() || labels > 127) return base::Fail(ErrMalformed);
    auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) {
      ++at;
      break;
    }
    if (len & 0xc0 || at + 1 + len > m.size()) return base::Fail(ErrMalformed);
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(m.substr(at + 1, len));
    at += 1 + len;
  }
  if (at + 4 > m.size()) return base::Fail(ErrMalformed);
  q.type = Get16(m, at);
  return q;
}

base::Result<Answer> ParseAnswer(std::string_view m) {
  if (m.size() < 12) return base::Fail(ErrMalformed);
  Answer answer;
  answer.rcode = Get16(m, 2) & 0x000f;
  std::uint16_t questions = Get16(m, 4);
  std::uint16_t answers = Get16(m, 6);
  std::size_t at = 12;
  for (int i = 0; i < questions; ++i) {
    at = SkipName(m, at);
    if (at == std::string_view::npos || at + 4 > m.size()) return base::Fail(ErrMalformed);
    at += 4;
  }
  bool first = true;
  for (int i = 0; i < answers; ++i) {
    at = SkipName(m, at);
    if (at == std::string_view::npos || at + 10 > m.size()) return base::Fail(ErrMalformed);
    std::uint16_t type = Get16(m, at);
    std::uint32_t ttl = Get32(m, at + 4);
    std::uint16_t length = Get16(m, at + 8);
    at += 10;
    if (at + length > m.size()) return base::Fail(ErrMalformed);
    if (type == kTypeA && length == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      for (int b = 0; b < 4; ++b) bytes[b] = static_cast<unsigned char>(m[at + b]);
      answer.addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (type == kTypeAAAA && length == 16) {
      boost::asio::ip::address_v6::bytes_type bytes;
      for (int b = 0; b < 16; ++b) bytes[b] = static_cast<unsigned char>(m[at + b]);
      answer.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    } else if (type == kTypeHTTPS) {
      answer.https.emplace_back(m.substr(at, length));
    }
    if (first || ttl < answer.ttl) answer.ttl = ttl;
    first = false;
    at += length;
  }
  return answer;
}

std::string BuildAnswer(std::string_view query, std::uint16_t rcode, const Addresses& addresses, std::uint32_t ttl) {
  auto question = ParseQuestion(query);
  std::string out;
  PutUint16(out, question ? question->id : MessageId(query));
  PutUint16(out, static_cast<std::uint16_t>(0x8180 | (rcode & 0x0f)));  // response, RD, RA
  if (!question) {
    PutUint16(out, 0);
    PutUint16(out, 0);
    PutUint16(out, 0);
    PutUint16(out, 0);
    return out;
  }
  std::string records;
  std::uint16_t count = 0;
  for (const auto& address : addresses) {
    if (question->type == kTypeA && address.is_v4()) {
      PutUint16(records, 0xc00c);
      PutUint16(records, kTypeA);
      PutUint16(records, 1);
      PutUint32(records, ttl);
      PutUint16(records, 4);
      for (auto b : address.to_v4().to_bytes()) records.push_back(static_cast<char>(b));
      ++count;
    } else if (question->type == kTypeAAAA && address.is_v6()) {
      PutUint16(records, 0xc00c);
      PutUint16(records, kTypeAAAA);
      PutUint16(records, 1);
      PutUint32(records, ttl);
      PutUint16(records, 16);
      for (auto b : address.to_v6().to_bytes()) records.push_back(static_cast<char>(b));
      ++count;
    }
  }
  PutUint16(out, 1);
  PutUint16(out, count);
  PutUint16(out, 0);
  PutUint16(out, 0);
  std::size_t end = SkipName(query, 12);
  out.append(query.substr(12, end + 4 - 12));
  out += records;
  return out;
}

}  // namespace wrenmoor::proxy::engine::dns
