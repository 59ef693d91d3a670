// The program entry: relay mode, decided before anything else, or the
// application, which first checks the embedded device catalog. For now the
// application opens the data store and reports its state in one line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "browser/relay.h"
#include "db/db.h"
#include "fingerprint/larkspire/catalog.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// WRENMOOR_DATA_DIR, else the application-support directory
// ($XDG_DATA_HOME/Wrenmoor, else ~/.local/share/Wrenmoor).
std::string DataDir() {
  if (auto dir = Env("WRENMOOR_DATA_DIR"); !dir.empty()) return dir;
  return wrenmoor::base::AppSupportDir().string();
}

std::string OneLine(std::string text) {
  for (std::size_t p; (p = text.find('\n')) != std::string::npos;) text.replace(p, 1, "; ");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Relay mode: exactly one argument, the switch with the configuration path.
  if (constexpr auto kRelaySwitch = wrenmoor::browser::kLarkspireRelaySwitch;
      argc == 2 && std::string_view(argv[1]).starts_with(kRelaySwitch)) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string config_path(std::string_view(argv[1]).substr(kRelaySwitch.size()));
    if (auto err = wrenmoor::browser::RunLarkspireProxyRelay(config_path)) {
      wrenmoor::base::log::Error(wrenmoor::base::Sprintf("Larkspire 代理转发进程退出: %v", err.message()));
      return 1;
    }
    return 0;
  }

  // The relay never generates fingerprints; the application checks the
  // device catalog before it does anything else.
  if (const auto& catalog = wrenmoor::fingerprint::larkspire::LoadCatalog(); !catalog) {
    std::fprintf(stderr, "invalid embedded fingerprint catalog: %s\n", catalog.error().message().c_str());
    return 1;
  }
  const std::string dir = DataDir();
  auto db = wrenmoor::db::DB::Open(dir);
  if (!db) {
    std::fprintf(stderr, "wrenmoor: cannot open the database in %s: %s\n", dir.c_str(),
                 OneLine(db.error().message()).c_str());
    return 1;
  }
  auto profiles = (*db)->WithConn([](wrenmoor::db::Conn& c) { return c.QueryInt64("SELECT COUNT(*) FROM profiles"); });
  auto closed = (*db)->Close();
  if (!profiles || !closed.ok()) {
    std::fprintf(stderr, "wrenmoor: database %s: %s\n", (*db)->path().c_str(),
                 OneLine(profiles ? closed.message() : profiles.error().message()).c_str());
    return 1;
  }
  std::printf("Wrenmoor 0.1.0: database %s verified (schema %d, %lld profiles)\n", (*db)->path().c_str(),
              wrenmoor::db::kSchemaVersion, static_cast<long long>(profiles->value_or(0)));
  return 0;
}
