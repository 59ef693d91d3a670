// URL query texts: "a=1&b=x+y", "+" as a blank and "%XX" escapes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::api {

struct ParsedQuery {
  // Every name with its values in order of appearance.
  std::map<std::string, std::vector<std::string>> values;
  // Some pair could not be read (a bad escape or a ";") and was dropped.
  bool failed = false;
};

ParsedQuery ParseQuery(std::string_view raw);

}  // namespace wrenmoor::api
