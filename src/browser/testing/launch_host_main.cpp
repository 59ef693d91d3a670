// A stand-in for the application in the re-attachment tests: it runs a
// manager, launches one profile with the fake kernel, prints the kernel's
// pid and waits to be killed.
//
//   larkspire_launch_host <data dir> <kernel root> <profile id> <relay program> [extra kernel arguments...]
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/launch_fixture.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace wrenmoor::browser;
  if (argc < 5) return 2;
  const fs::path data = argv[1];
  SetLarkspireRelayProgram(argv[4]);
  LarkspireManager manager(data);
  auto options = testing::FakeLaunchOptions(argv[3], data / "profiles" / argv[3], argv[2]);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 3;
  }
  for (int i = 5; i < argc; ++i) options->extra_args.emplace_back(argv[i]);
  auto pid = manager.Start(std::move(*options));
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().message().c_str());
    return 4;
  }
  std::printf("%lld\n", static_cast<long long>(*pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
