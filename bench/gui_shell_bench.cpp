// bench-deps: gui
// The main window's first frame (report): the App made on a fresh data
// directory, the window built, shown and drawn once, on Qt's offscreen
// platform and without a session bus.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDBusConnection>
#include <cstdlib>
#include <filesystem>

#include "gui/app.h"
#include "gui/main_window.h"

namespace {

using namespace wrenmoor::gui;

QApplication& Application() {
  static int argc = 1;
  static char name[] = "gui_shell_bench";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

void BM_MainWindowFirstFrame(benchmark::State& state) {
  Application();
  char pattern[] = "/tmp/wrenmoor-shell-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  for (auto _ : state) {
    AppOptions options;
    options.bus = QDBusConnection(QStringLiteral("wrenmoor-bench-no-bus"));
    App app(Services{.data_dir = dir}, "", std::move(options));
    MainWindow window(app);
    app.Attach(&window);
    window.resize(1200, 800);
    window.show();
    window.Refresh();
    window.repaint();
    QApplication::processEvents();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MainWindowFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
