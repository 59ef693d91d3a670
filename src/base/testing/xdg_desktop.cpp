#include "base/testing/xdg_desktop.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace wrenmoor::base::testing {

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

XdgDesktop::XdgDesktop(const fs::path& dir) : record_(dir / "opened") {
  const fs::path config = dir / "xdg-config";
  const fs::path data = dir / "xdg-data";
  const fs::path handler = dir / "xdg-handler";
  WriteFile(handler,
            "#!/bin/sh\n"
            "held=\n"
            "if [ -n \"$XDG_TEST_WATCHED_FD\" ] && [ -e /proc/$$/fd/$XDG_TEST_WATCHED_FD ]; then held=' held'; fi\n"
            "printf '%s%s\\n' \"$1\" \"$held\" >> '" +
                record_.string() + "'\n");
  fs::permissions(handler, fs::perms::owner_all);
  WriteFile(data / "applications" / "wrenmoor-test-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                " %u\nMimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n");
  WriteFile(config / "mimeapps.list",
            "[Default Applications]\n"
            "inode/directory=wrenmoor-test-handler.desktop\n"
            "x-scheme-handler/http=wrenmoor-test-handler.desktop\n"
            "x-scheme-handler/https=wrenmoor-test-handler.desktop\n");
  Set("XDG_CONFIG_HOME", config.string());
  Set("XDG_CONFIG_DIRS", config.string());
  Set("XDG_DATA_HOME", data.string());
  Set("XDG_DATA_DIRS", data.string());
  // The generic desktop: xdg-open asks mimeapps.list rather than a
  // desktop's own opener, and with no handler it fails instead of trying
  // the browsers it knows.
  Set("XDG_CURRENT_DESKTOP", "X-Generic");
  Set("BROWSER", "false");
  // xdg-open hands files to desktop handlers only with a display.
  if (const char* display = ::getenv("DISPLAY"); display == nullptr || *display == '\0') Set("DISPLAY", ":0");
}

XdgDesktop::~XdgDesktop() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void XdgDesktop::Set(const char* name, const std::string& value) {
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name, value.c_str(), 1);
}

void XdgDesktop::WatchDescriptor(int fd) { Set("XDG_TEST_WATCHED_FD", std::to_string(fd)); }

std::vector<std::string> XdgDesktop::Opened(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace wrenmoor::base::testing
