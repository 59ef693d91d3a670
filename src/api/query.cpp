#include "api/query.h"

#include "base/hex.h"
#include "base/strings.h"

namespace wrenmoor::api {

namespace {

bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }

// Query unescaping: "+" is a blank, "%XX" a byte; a malformed escape fails.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      if (!IsHex(in[i + 1]) || !IsHex(in[i + 2])) return false;
      out.push_back(static_cast<char>(base::HexDigitValue(in[i + 1]) * 16 + base::HexDigitValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

}  // namespace

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  if (raw.empty()) return out;
  for (const auto& part : base::Split(raw, "&")) {
    if (part.find(';') != std::string::npos) {
      out.failed = true;
      continue;
    }
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key;
    std::string value;
    if (!QueryUnescape(std::string_view(part).substr(0, eq), key) ||
        !QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1), value)) {
      out.failed = true;
      continue;
    }
    out.values[key].push_back(std::move(value));
  }
  return out;
}

}  // namespace wrenmoor::api
