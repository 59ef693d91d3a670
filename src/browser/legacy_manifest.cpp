/*
 * Turns a remote kernel archive into a list of the files and links that its installation would
 * leave, and shares such lists between callers. Building one finds the directory that holds the
 * kernel executable, then checks and filters the archive's entries relative to it, reading content
 * only for link targets. The cache looks for a finished manifest first, then for a running build
 * of the same key, and starts a build only if there is neither. Its mutex guards the maps and the
 * state of each build but is released while an archive is read. Successful results are kept up to
 * a fixed number; failures go only to the callers waiting at the time.
 */
#include "browser/legacy_manifest.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/archive.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/vendor_markers.h"

namespace wrenmoor::browser {

namespace kf = kernelfiles;

namespace {

// Where the kernel tree starts in the archive: "" (the archive root) or a
// top-level directory and "/".
base::Result<std::string> KernelTreePrefix(const std::vector<kf::ZipEntry>& files, std::string_view executable) {
  // Unset means not found, which differs from "", an executable at the archive root. For the
  // executable "larkspire", the entry "k/larkspire" gives "k/", while "a/b/larkspire" gives
  // nothing, because only the first component is cut off.
  std::optional<std::string> prefix;
  for (const auto& entry : files) {
    // Names are checked before anything is skipped, so one unsafe path refuses the archive even if
    // it lies outside the kernel tree.
    WRENMOOR_ASSIGN_OR_RETURN(auto name, SafeLarkspireArchiveName(entry.name));
    if (!S_ISREG(entry.Mode()) || entry.uncompressed_size == 0 || executable.empty()) continue;
    std::optional<std::string> candidate;
    if (name == executable) {
      candidate = "";
    } else if (auto slash = name.find('/'); slash != std::string::npos && name.substr(slash + 1) == executable) {
      candidate = name.substr(0, slash + 1);
    }
    if (!candidate) continue;
    if (prefix) return base::Fail(base::Error::New("安装包存在多个浏览器可执行文件目录"));
    prefix = std::move(candidate);
  }
  if (!prefix) return base::Fail(base::Error::New("安装包没有有效的浏览器可执行文件"));
  return *prefix;
}

}  // namespace

base::Result<std::string> ReadLarkspireLegacyArchiveEntry(ArchiveRangeReader& reader, const kf::ZipEntry& entry,
                                                          std::size_t limit) {
  WRENMOOR_ASSIGN_OR_RETURN(auto content, kf::ReadZipEntry(RangeReadAt(reader), entry, limit));
  if (content.size() > limit) return base::Fail(base::Error::New("安装包版本标记或链接内容超过长度限制"));
  return content;
}

base::Result<LegacyArchiveManifest> BuildLarkspireLegacyArchiveManifest(const base::CancelToken& ctx,
                                                                        const HttpClient& client,
                                                                        const kf::LarkspireDownload& row) {
  WRENMOOR_ASSIGN_OR_RETURN(auto archive, LoadLarkspireArchiveManifest(ctx, &client, row));
  LegacyArchiveManifest manifest;
  manifest.binary = std::string(kf::LarkspirePackageExecutable(row.platform));
  WRENMOOR_ASSIGN_OR_RETURN(auto prefix, KernelTreePrefix(archive.files, manifest.binary));
  const std::string prefix_dir = prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1);
  std::set<std::string> names;
  for (const auto& entry : archive.files) {
    WRENMOOR_ASSIGN_OR_RETURN(auto name, SafeLarkspireArchiveName(entry.name));
    // Compared after the name check and before filtering, so a repeated path is refused even where
    // it would have been ignored.
    if (!names.insert(name).second) return base::Fail(base::Errorf("安装包存在重复路径 %q", name));
    if (!name.starts_with(prefix) || name == prefix_dir || entry.IsDir()) continue;
    const std::string rel = name.substr(prefix.size());
    if (kf::IgnoredLarkspireLegacyPath(rel)) continue;
    if (manifest.entries.contains(rel)) return base::Fail(base::Errorf("安装包存在重复的内核文件 %q", rel));
    LegacyArchiveEntry out{entry.crc32, entry.uncompressed_size, entry.Mode(), {}};
    if (S_ISLNK(out.mode)) {
      // The declared size is checked first, so an overlong target is refused without being
      // fetched.
      if (entry.uncompressed_size > kMaxLinkTarget) {
        return base::Fail(base::Error::New("安装包符号链接超过长度限制"));
      }
      WRENMOOR_ASSIGN_OR_RETURN(out.link, ReadLarkspireLegacyArchiveEntry(*archive.reader, entry, kMaxLinkTarget));
    } else if (!S_ISREG(out.mode)) {
      // Directories were skipped above, so what arrives here is something like a FIFO or a device.
      return base::Fail(base::Error::New("安装包包含无法识别的内核文件类型"));
    }
    manifest.entries.emplace(rel, std::move(out));
  }
  return manifest;
}

LegacyManifestCache& LegacyManifestCache::Process() {
  static LegacyManifestCache cache;
  return cache;
}

std::size_t LegacyManifestCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::shared_ptr<const LegacyArchiveManifest> LegacyManifestCache::Lookup(const std::string& key) const {
  auto it = manifests_.find(key);
  return it == manifests_.end() ? nullptr : it->second;
}

void LegacyManifestCache::Insert(const std::string& key, std::shared_ptr<const LegacyArchiveManifest> manifest) {
  // Each key must appear once in `order_`; a second copy would later evict a manifest too early.
  // Lookups do not move a key, so eviction follows the order of building and not of use.
  if (manifests_.contains(key)) return;
  while (order_.size() >= kLegacyManifestCacheSize) {
    manifests_.erase(order_.front());
    order_.pop_front();
  }
  manifests_.emplace(key, std::move(manifest));
  order_.push_back(key);
}

base::Result<std::shared_ptr<const LegacyArchiveManifest>> LegacyManifestCache::Get(const base::CancelToken& ctx,
                                                                                    const HttpClient& client,
                                                                                    const kf::LarkspireDownload& row) {
  // Checked before the lookup, so a cancelled caller gets its error even when the manifest is
  // cached.
  if (auto err = ctx.Err()) return base::Fail(err);
  const std::string key = row.url + "/" + base::ToLower(row.md5);
  std::shared_ptr<Build> build;
  bool starter = false;
  {
    std::lock_guard lock(mu_);
    if (auto hit = Lookup(key)) return hit;
    // A missing key gets a null slot here, which marks this caller as the one who builds.
    auto& slot = running_[key];
    if (!slot) {
      slot = std::make_shared<Build>();
      starter = true;
      ++builds_;
    }
    // Each caller keeps its own reference, because the entry in `running_` is erased when the
    // build ends, while waiters still have to read the result.
    build = slot;
  }
  if (starter) {
    // The starting caller builds on its own thread with its own token: when
    // that token is cancelled, the build fails with its error for everyone
    // waiting on the key.
    auto built = BuildLarkspireLegacyArchiveManifest(ctx, client, row);
    std::lock_guard lock(mu_);
    if (built) {
      build->manifest = std::make_shared<const LegacyArchiveManifest>(std::move(*built));
      // Storing the manifest and erasing the running entry happen under one lock, so no caller can
      // find neither of them and build again.
      Insert(key, build->manifest);
    } else {
      // The error is not cached: once the running entry is erased, the next call starts a new
      // build.
      build->error = built.error();
    }
    build->done = true;
    running_.erase(key);
    done_.notify_all();
  } else {
    std::unique_lock lock(mu_);
    while (!build->done) {
      if (auto err = ctx.Err()) return base::Fail(err);
      // Cancelling a token does not wake this condition variable, so the wait is cut into 20 ms
      // slices to notice it. A waiter that gives up leaves the build running for the others.
      done_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // Read without the lock: a waiter has seen `done` under it, and nothing changes the build after
  // that.
  if (build->error) return base::Fail(build->error);
  return build->manifest;
}

}  // namespace wrenmoor::browser
