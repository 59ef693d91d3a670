#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The kernel's Base64 alphabet: the same 64 symbols in an order of ours.
constexpr std::string_view kKernelAlphabet = "YdmU-qAvn8KrTDZNsLXb92Mzu1p7WB0y_4cJkeal6GxPCS3FQjEOwI5iVohgRfHt";

static_assert(kKernelAlphabet.size() == 64);

constexpr std::array<char, 256> Translation(std::string_view from, std::string_view to) {
  std::array<char, 256> table{};
  for (std::size_t i = 0; i < from.size(); ++i) table[static_cast<unsigned char>(from[i])] = to[i];
  table[static_cast<unsigned char>('=')] = '=';
  return table;
}

constexpr auto kToKernel = Translation(kStandardAlphabet, kKernelAlphabet);
constexpr auto kFromKernel = Translation(kKernelAlphabet, kStandardAlphabet);

base::Error RejectSymlinkParents(const fs::path& dir) {
  for (fs::path p = dir; p != p.root_path() && !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Errorf("inspect profile directory: %w", base::PathError("lstat", p, errno));
    }
    if (S_ISLNK(st.st_mode)) return Invalid("环境目录不能经过符号链接，请使用解析后的绝对路径");
  }
  return {};
}

struct ConfigurationFile {
  std::string name;
  std::string data;
};

}  // namespace

std::optional<std::string> DecodeKernelBase64(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    const char mapped = kFromKernel[static_cast<unsigned char>(c)];
    if (mapped == 0) return std::nullopt;
    c = mapped;
  }
  return base::DecodeBase64(standard, base::Base64Alphabet::kStandard, true);
}

base::Result<std::string> Encode(const Json& value) {
  auto compact = jsonutil::Marshal(value);
  if (!compact) return base::Fail(base::Errorf("encode Larkspire configuration: %w", compact.error()));
  std::string text = base::EncodeBase64(*compact, base::Base64Alphabet::kStandard, true);
  for (char& c : text) c = kToKernel[static_cast<unsigned char>(c)];
  return text;
}

base::Error RejectSymlinkFile(int root_fd, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(root_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("inspect configuration file: %w", base::PathError("lstat", n, errno));
  }
  if (S_ISLNK(st.st_mode)) return Invalid("拒绝写入符号链接配置文件 %s", n);
  if (!S_ISREG(st.st_mode)) return Invalid("配置文件路径必须是普通文件 %s", n);
  return {};
}

// Replaced whole through a temporary file, not synced: every launch writes
// the file again before the kernel reads it, so a crash loses nothing.
base::Error WritePrivate(int root_fd, std::string_view name, std::string_view data) {
  const std::string final_name(name);
  const std::string temp = "." + final_name + "." + base::RandomHex(12) + ".tmp";
  base::UniqueFd fd(::openat(root_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Errorf("open configuration file: %w", base::PathError("open", temp, errno));
  struct RemoveTemp {
    int dir;
    const std::string& name;
    ~RemoveTemp() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_temp{root_fd, temp};
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::Errorf("protect configuration file: %w", base::PathError("chmod", temp, errno));
  }
  std::vector<base::Error> failures;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failures.push_back(base::PathError("write", temp, errno));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) failures.push_back(base::PathError("close", temp, errno));
  if (!failures.empty()) return base::Errorf("write configuration file: %w", base::Join(std::move(failures)));
  WRENMOOR_RETURN_IF_ERROR(RejectSymlinkFile(root_fd, final_name));
  if (::renameat(root_fd, temp.c_str(), root_fd, final_name.c_str()) != 0) {
    return base::Errorf("replace configuration file: %w", base::PathError("rename", final_name, errno));
  }
  return {};
}

base::Result<std::string> Write(std::string_view dir_text, Config& config) {
  if (config.profile_dir().empty() || base::CleanSlashPath(dir_text) != config.profile_dir()) {
    return base::Fail(Invalid("配置输出目录与当前环境不一致"));
  }
  const fs::path dir(config.profile_dir());
  WRENMOOR_RETURN_IF_ERROR(RejectSymlinkParents(dir));
  if (auto err = base::MakeDirs(dir); err)
    return base::Fail(base::Errorf("create profile configuration directory: %w", err));
  base::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    return base::Fail(base::Errorf("open profile configuration directory: %w", base::PathError("open", dir, errno)));
  }

  Json extended = config.extended;
  extended["CustomIcon"] = (dir / "custom-icon.png").string();
  for (const auto& [key, value] : config.artifacts.items()) {
    if (key != "WebGLFP" && key != "CookiesFile") return base::Fail(Invalid("未知配置产物 %q", key));
  }
  std::vector<ConfigurationFile> files;
  for (const auto& [key, name] :
       {std::pair{"WebGLFP", "webglfp.json"}, std::pair{"CookiesFile", "cookies-import.json"}}) {
    const Json* value = Lookup(config.artifacts, key);
    if (value == nullptr) continue;
    auto compact = jsonutil::Marshal(*value);
    if (!compact) return base::Fail(base::Errorf("encode %s: %w", std::string(key), compact.error()));
    files.push_back({name, std::move(*compact)});
    extended[key] = (dir / name).string();
  }
  for (const auto& [key, map, base_name] : {std::tuple{"StaticConfig", &config.static_config, "staticconfig"},
                                            std::tuple{"DynamicConfig", &config.dynamic, "dynamicconfig"}}) {
    WRENMOOR_ASSIGN_OR_RETURN(std::string encoded, Encode(*map));
    auto readable = jsonutil::Marshal(*map);
    if (!readable) return base::Fail(base::Errorf("format %s: %w", std::string(key), readable.error()));
    files.push_back({std::string(base_name) + ".encoded", std::move(encoded)});
    files.push_back({std::string(base_name) + ".json", jsonutil::Indent(*map)});
    extended[key] = (dir / (std::string(base_name) + ".encoded")).string();
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string result, Encode(extended));
  if (auto check = jsonutil::Marshal(extended); !check) {
    return base::Fail(base::Errorf("format extended parameters: %w", check.error()));
  }
  const std::string readable_extended = jsonutil::Indent(extended);
  files.push_back({"extended_parameters.json", readable_extended});
  files.push_back({"extended-parameters.json", readable_extended});

  for (const auto& file : files) WRENMOOR_RETURN_IF_ERROR(RejectSymlinkFile(root.get(), file.name));
  WRENMOOR_RETURN_IF_ERROR(WriteCustomIcon(root.get(), ScalarText(Lookup(extended, "UserId")),
                                           ScalarText(Lookup(extended, "Platform")), config.icon_theme()));
  for (const auto& file : files) WRENMOOR_RETURN_IF_ERROR(WritePrivate(root.get(), file.name, file.data));
  for (const auto& [key, value] : extended.items()) config.extended[key] = value;
  return result;
}

}  // namespace wrenmoor::browser::larkconfig
