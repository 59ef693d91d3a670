// The checked move to the system trash that removed kernels, FFmpeg
// runtimes and GeoLite files go through: it succeeds only when the item is
// gone afterwards, whatever the trash function answered.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace wrenmoor::services {

using TrashFunc = std::function<base::Error(const std::filesystem::path&)>;

// The freedesktop trash of the item's own file system (a rename, never a
// copy).
base::Error NativeTrashItem(const std::filesystem::path& path);

// Refuses a relative path and a file-system root, then hands `path` to
// `trash` and checks that it is gone.
base::Error MoveToTrashWith(const std::filesystem::path& path, const TrashFunc& trash);
// MoveToTrashWith with NativeTrashItem.
base::Error MoveToSystemTrash(const std::filesystem::path& path);

}  // namespace wrenmoor::services
