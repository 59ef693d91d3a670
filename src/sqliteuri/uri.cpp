#include "sqliteuri/uri.h"

#include "base/strings.h"

namespace wrenmoor::sqliteuri {

std::string FromPath(std::string_view path) {
  std::string out = "file:";
  if (!path.empty() && path.front() == '/') out += "//";
  // SQLite takes the name ":memory:" for an in-memory database, also from a
  // URI; "./:memory:" is the file.
  if (path == ":memory:") out += "./";
  base::AppendPercentEncoded(out, path, "-_.~$&+,/:;=@");
  return out;
}

}  // namespace wrenmoor::sqliteuri
