#include "base/strings.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace wrenmoor::base {

bool IsSpace(char32_t r) noexcept {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = utf8::DecodeRune(s.substr(start));
    if (d.size == 1 && d.rune == utf8::kRuneError) break;
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t back = 1;
    while (back < 4 && end - back > start && (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) {
      ++back;
    }
    auto d = utf8::DecodeRune(s.substr(end - back, back));
    if (d.size != back) {  // not one valid sequence: a single bad byte
      break;
    }
    if (!IsSpace(d.rune)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    auto d = utf8::DecodeRune(s.substr(i));
    utf8::AppendRune(out, d.rune == utf8::kRuneError ? d.rune : map(d.rune));
    i += d.size;
  }
  return out;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, Lower); }
std::string ToUpper(std::string_view s) { return MapRunes(s, Upper); }

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto da = utf8::DecodeRune(a.substr(i));
    auto db = utf8::DecodeRune(b.substr(j));
    i += da.size;
    j += db.size;
    if (da.rune == db.rune) continue;
    if (Fold(da.rune) != Fold(db.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    std::size_t i = 0;
    while (i < s.size()) {
      auto d = utf8::DecodeRune(s.substr(i));
      out.emplace_back(s.substr(i, d.size));
      i += d.size;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, field_start = std::string_view::npos;
  while (i < s.size()) {
    auto d = utf8::DecodeRune(s.substr(i));
    bool space = !(d.size == 1 && d.rune == utf8::kRuneError) && IsSpace(d.rune);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.size;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (const auto& element : Split(path, "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(element);
  }
  std::string joined = Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + s.size());
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace wrenmoor::base
