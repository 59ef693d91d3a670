// A GCC plugin that loads AFL++'s instrumentation pass into a compiler
// whose build differs from the one the pass was built against only in its
// configuration text (Debian's "--with-pkgversion=" grows with each point
// release of the same GCC). The pass refuses such a compiler outright, so
// this plugin hands it the compiler's version with the configuration text
// the pass carries; the release, date stamp, phase and revision stay the
// compiler's own, and the pass still checks them itself.
//
// Build: g++ -shared -fPIC -fno-rtti -I"$(gcc -print-file-name=plugin)/include"
//        -DAFL_GCC_PASS='"/usr/lib/afl/afl-gcc-pass.so"' gcc_pass_shim.cpp
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "gcc-plugin.h"
#include "plugin-version.h"

int plugin_is_GPL_compatible;

namespace {

// The configuration text embedded in the pass: the one NUL-terminated
// string that holds "--with-pkgversion=".
std::string EmbeddedConfiguration(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "--with-pkgversion=";
  std::size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) return {};
  std::size_t begin = bytes.rfind('\0', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = bytes.find('\0', at);
  if (end == std::string::npos) return {};
  return bytes.substr(begin, end - begin);
}

}  // namespace

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  if (!plugin_default_version_check(version, &gcc_version)) {
    std::fprintf(stderr, "afl shim: built for another GCC (%s)\n", gcc_version.basever);
    return 1;
  }
  static std::string configuration = EmbeddedConfiguration(AFL_GCC_PASS);
  if (configuration.empty()) {
    std::fprintf(stderr, "afl shim: no configuration text in %s\n", AFL_GCC_PASS);
    return 1;
  }
  void* pass = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
  if (pass == nullptr) {
    std::fprintf(stderr, "afl shim: %s\n", dlerror());
    return 1;
  }
  using Init = int (*)(struct plugin_name_args*, struct plugin_gcc_version*);
  auto init = reinterpret_cast<Init>(dlsym(pass, "plugin_init"));
  if (init == nullptr) {
    std::fprintf(stderr, "afl shim: %s has no plugin_init\n", AFL_GCC_PASS);
    return 1;
  }
  static plugin_gcc_version as_built = *version;
  as_built.configuration_arguments = configuration.c_str();
  return init(info, &as_built);
}
