// Real CRX3 packages for tests: Debian's chromium packs an unpacked
// extension directory with a fresh key (`chromium --pack-extension`).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace wrenmoor::extension::testing {

// Packs `source` into "<source>.crx" beside it. Chromium's profile and
// temporary files go to `work_dir`; its processes are gone on return.
base::Result<std::filesystem::path> PackWithChromium(const std::filesystem::path& source,
                                                     const std::filesystem::path& work_dir);

}  // namespace wrenmoor::extension::testing
