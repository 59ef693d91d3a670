#include "desktop/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QTimer>
#include <array>
#include <atomic>
#include <cerrno>

#include "base/log.h"

namespace wrenmoor::desktop {

namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes to; only async-signal-safe calls touch it there.
std::array<int, 2> g_pipe = {-1, -1};
std::atomic<bool> g_asked{false};
std::array<struct sigaction, kQuitSignals.size()> g_previous{};

void OnQuitSignal(int) {
  const int saved = errno;
  g_asked.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() {
  if (::pipe2(g_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    base::log::Warn("Wrenmoor cannot take the quit signals: no pipe for them");
    g_pipe = {-1, -1};
    return;
  }
  g_asked.store(false);
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &action, &g_previous[i]);
}

QuitSignals::~QuitSignals() {
  notifier_.reset();
  if (g_pipe[0] < 0) return;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe = {-1, -1};
}

bool QuitSignals::asked() const { return g_asked.load(); }

void QuitSignals::Handle(QObject* context, std::function<void()> quit) {
  notifier_.reset();
  if (g_pipe[0] < 0 || context == nullptr) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context, [quit] {
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    quit();
  });
}

}  // namespace wrenmoor::desktop
