// SQLite URI filenames for plain file paths.
#pragma once

#include <string>
#include <string_view>

namespace wrenmoor::sqliteuri {

// The SQLite URI filename naming `path`: "file:" (plus an empty authority,
// "//", for an absolute path) and the path percent-encoded, so that any
// byte of the path survives SQLite's URI parsing. The caller appends the
// query ("?mode=ro", "?mode=ro&immutable=1").
std::string FromPath(std::string_view path);

}  // namespace wrenmoor::sqliteuri
