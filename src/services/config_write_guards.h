// The guards every write of a stored profile's configuration runs under:
// the profile's browser is closed, its first-time setup is not running and
// no other process edits it. The change runs at most once with every lock
// held and its error comes back unchanged; a guard error means it did not
// run.
//
// Lock order: the kernel lock, then per profile in ascending id order the
// setup lock file and the profile's data lock. The file locks never wait.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::services {

class BrowserService;

// "环境正在运行，请先关闭浏览器后再修改配置": the profile's kernel runs or
// holds its data.
extern const base::Error ErrProfileRunning;

using ConfigChange = std::function<base::Error()>;

// Nil for a real directory; the file-system error when `path` cannot be
// examined (missing included), "路径必须是实际目录" for a link or a file.
base::Error CheckProfileDataDirectory(const std::filesystem::path& path);

// Runs `change` for one profile. With a service the kernel lock is taken and
// a profile the runtime reports running is refused; a caller that holds the
// kernel lock already passes no service (the lock is not re-entrant).
base::Error WithLarkspireConfigWrite(BrowserService* service, const std::filesystem::path& data_dir,
                                     std::string_view profile_id, const ConfigChange& change);

// Runs `change` for a set of profiles (any order, repeats allowed, may be
// empty) with the kernel lock and every profile's locks held together.
base::Error WithProfileConfigWrites(BrowserService* service, std::span<const std::string> profile_ids,
                                    const ConfigChange& change);

}  // namespace wrenmoor::services
