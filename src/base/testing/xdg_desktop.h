// A desktop of its own for xdg-open (Debian's xdg-utils): configuration
// and data folders whose mimeapps.list hands folders and http(s) links to
// one handler, a script that writes each argument it is given to a file.
// While the value lives, the process's environment points xdg-open there,
// so what a test opens is recorded and nothing on the machine is opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wrenmoor::base::testing {

class XdgDesktop {
 public:
  // The folders and the handler are made in `dir`.
  explicit XdgDesktop(const std::filesystem::path& dir);
  // Restores the environment it changed.
  ~XdgDesktop();
  XdgDesktop(const XdgDesktop&) = delete;
  XdgDesktop& operator=(const XdgDesktop&) = delete;

  // The arguments the handler was given so far, one per call, once at
  // least `count` arrived or `timeout` passed.
  std::vector<std::string> Opened(std::size_t count = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The handler also notes " held" after the argument when the file
  // descriptor `fd` of the process is open in it.
  void WatchDescriptor(int fd);

 private:
  void Set(const char* name, const std::string& value);

  std::filesystem::path record_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace wrenmoor::base::testing
