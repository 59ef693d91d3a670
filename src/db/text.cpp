#include "db/text.h"

#include <cctype>
#include <cstring>

namespace wrenmoor::db::text {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return base::Error::New(std::move(msg));
}

}  // namespace wrenmoor::db::text
