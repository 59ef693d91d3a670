#include "startup/startup_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "startup/text_logger.h"

namespace wrenmoor::startup {

namespace fs = std::filesystem;

namespace {

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

base::Error WriteStartupFailureLog(const std::string& path, std::string_view bytes) {
  const fs::path parent = fs::path(path).parent_path();
  // Every missing folder on the way is made 0700; existing ones (also
  // links to folders) are left to the check below.
  fs::path partial;
  for (const auto& part : parent) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", partial, errno);
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return base::PathError("lstat", parent, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("启动日志目录必须是普通目录");
  if (::chmod(parent.c_str(), 0700) != 0) return base::PathError("chmod", parent, errno);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Error::New("启动日志必须是普通文件");
  } else if (errno != ENOENT) {
    return base::PathError("lstat", path, errno);
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  base::Error err;
  if (::fchmod(fd.get(), 0600) != 0) err = base::PathError("chmod", path, errno);
  for (std::size_t done = 0; done < bytes.size() && !err;) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) err = base::Join({err, base::PathError("close", path, errno)});
  return err;
}

std::string FallbackStartupFailureLog(std::string_view bytes, const base::Error& cause, base::Error& err) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "Wrenmoor-startup-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    err = base::Join({cause, base::PathError("mkdtemp", tmpl, errno)});
    return "";
  }
  const std::string path = (fs::path(tmpl) / "startup.log").string();
  if (auto write_err = WriteStartupFailureLog(path, bytes)) {
    fs::remove_all(tmpl, ec);
    err = base::Join({cause, write_err});
    return "";
  }
  return path;
}

std::string SaveStartupLog(const std::string& data_dir, std::string_view bytes, base::Error& err) {
  if (data_dir.empty()) return FallbackStartupFailureLog(bytes, {}, err);
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(data_dir) / "logs" / "startup.log", ec);
  base::Error cause = ec ? base::PathError("abs", data_dir, ec.value()) : WriteStartupFailureLog(path.string(), bytes);
  if (!cause) return path.string();
  return FallbackStartupFailureLog(bytes, cause, err);
}

std::string RecordStartupFailure(const std::string& data_dir, const base::Error& failure) {
  base::log::Error(base::Sprintf("%s: %v", "Wrenmoor 启动失败", failure));
  const std::string entry = base::Sprintf("%s Wrenmoor startup failed (%s/%s)\n%v\n\n", base::FormatRFC3339(LocalNow()),
                                          "linux", Arch(), failure);
  base::Error err;
  const std::string path = SaveStartupLog(data_dir, entry, err);
  if (path.empty()) {
    base::log::Error(base::Sprintf("保存启动错误日志失败: %v", err));
  } else {
    base::log::Info(base::Sprintf("启动错误日志: %s", path));
  }
  return path;
}

}  // namespace wrenmoor::startup
