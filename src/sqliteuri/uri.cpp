#include "sqliteuri/uri.h"

namespace wrenmoor::sqliteuri {

namespace {

bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string FromPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  if (!path.empty() && path.front() == '/') out += "//";
  // SQLite takes the name ":memory:" for an in-memory database, also from a
  // URI; "./:memory:" is the file.
  if (path == ":memory:") out += "./";
  out.reserve(out.size() + path.size());
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace wrenmoor::sqliteuri
