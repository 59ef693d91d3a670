// The signals that ask the program to end (SIGTERM from a logout or a
// service manager, SIGINT from a terminal, SIGHUP when the session goes):
// while a QuitSignals lives they no longer end the process at once; each is
// noted, and the event loop's handler takes the orderly quit path.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace wrenmoor::desktop {

class QuitSignals {
 public:
  // Installs the handlers; the previous ones come back at destruction.
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Runs `quit` on the event loop of `context` for a signal, at the loop's
  // start when one came before. One handler at a time.
  void Handle(QObject* context, std::function<void()> quit);
  // Whether a signal has come.
  bool asked() const;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace wrenmoor::desktop
