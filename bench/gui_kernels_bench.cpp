// bench-deps: gui
// The kernels page's first paint with 60 catalog rows (two installed, one
// with an update): the loads answered at once by a stand-in backend, the
// page built from its models, laid out and drawn once, on Qt's offscreen
// platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "gui/kernels/kernels_host.h"
#include "gui/kernels/kernels_views.h"
#include "gui/shell/app.h"
#include "gui_application.h"

namespace {

using namespace wrenmoor;
using namespace wrenmoor::gui;

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

class Catalog60 : public kernels::KernelBackend {
 public:
  Catalog60() {
    catalog_.platform = {"linux", "amd64"};
    for (int i = 0; i < 60; ++i) {
      services::LarkspireKernelVersion v;
      v.version = std::to_string(200 - i);
      v.size = 150 * 1048576;
      v.release_date = 20260422;
      v.latest_version = "20260501";
      v.release_notes.en = "1. Faster start\n2. Security fixes";
      v.installed = i < 2;
      v.revision_known = i < 2;
      v.current_version = i < 2 ? "20260422" : "";
      v.update_available = i == 1;
      catalog_.versions.push_back(v);
    }
  }
  base::Result<services::LarkspireKernels> GetLarkspireKernels() override {
    return services::LarkspireKernels{.kernels = {"199", "200"}, .roots = {"/tmp"}};
  }
  base::Result<services::LarkspireKernelCatalog> GetAvailableLarkspireKernels() override { return catalog_; }

 private:
  services::LarkspireKernelCatalog catalog_;
};

void BM_KernelsPageFirstPaint60(benchmark::State& state) {
  Application();
  for (auto _ : state) {
    KernelsHost host(Services{}, nullptr, nullptr, std::make_unique<Catalog60>());
    KernelsPageView view(&host);
    host.section().Shown();
    host.WaitForJobs();
    QApplication::processEvents();  // the loads' completions
    view.resize(1200, 800);
    view.Restyle(KitStyle{});
    view.show();
    view.repaint();
    QApplication::processEvents();
    benchmark::DoNotOptimize(view.findChild<QWidget*>("versions-list"));
  }
}
BENCHMARK(BM_KernelsPageFirstPaint60)->Unit(benchmark::kMillisecond);

}  // namespace
