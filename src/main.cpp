// The program entry: the proxy relay child of a profile's kernel when
// started with the relay switch as its only argument, else the application.
// The program links only what the relay needs; the application (start-up,
// migration, the store, the services, the REST API, the desktop shell and
// the GUI) lives in modules it loads, which the relay never maps.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/module.h"
#include "base/sprintf.h"
#include "browser/relay.h"
#include "startup/application.h"

namespace {

// Every REST client, running profile, relay and download holds descriptors;
// the usual soft limit of 1,024 is far below what the system lets this
// process have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    wrenmoor::base::log::Warn("open-file limit stays as it is", {{"soft", static_cast<std::int64_t>(soft)}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = wrenmoor::base;
  RaiseOpenFileLimit();
  namespace browser = wrenmoor::browser;
  namespace startup = wrenmoor::startup;
  if (argc == 2 && std::string_view(argv[1]).starts_with(browser::kLarkspireRelaySwitch)) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view config_path = std::string_view(argv[1]).substr(browser::kLarkspireRelaySwitch.size());
    if (auto err = browser::RunLarkspireProxyRelay(std::string(config_path))) {
      base::log::Error(base::Sprintf("Larkspire 代理转发进程退出: %v", err));
      return 1;
    }
    return 0;
  }
  auto application = base::ModuleEntries<startup::ApplicationEntries>(startup::kApplicationLibrary,
                                                                      startup::kApplicationEntriesSymbol);
  if (!application) {
    base::log::Error(base::Sprintf("运行 Wrenmoor: %v", application.error()));
    return 1;
  }
  return (*application)->run(std::vector<std::string>(argv, argv + argc));
}
