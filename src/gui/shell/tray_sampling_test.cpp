#include "gui/shell/tray_sampling.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui {
namespace {

using std::chrono::milliseconds;

TEST(TraySamplingTest, FiguresAsThePanelPrintsThem) {
  struct Rate {
    std::int64_t bytes;
    std::string text;
  };
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const Rate rates[] = {
      {0, "0 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {200 * 1024, "200 KB/s"},
      {100 * 1024 - 1, "100.0 KB/s"},  // 99.999 still takes a decimal
      {100 * 1024, "100 KB/s"},
      {5 * 1024 * 1024, "5.0 MB/s"},
      {3 * kGiB, "3.0 GB/s"},
      {2048 * kGiB, "2048 GB/s"},  // beyond 1024 GiB/s it stays in GB/s
  };
  for (const Rate& r : rates) EXPECT_EQ(TrayRateText(r.bytes), r.text) << r.bytes;

  struct Cpu {
    double percent;
    bool ready;
    std::string text;
  };
  const Cpu cpus[] = {{0, true, "0%"},       {0.04, true, "0.0%"},  {3.26, true, "3.3%"},
                      {9.96, true, "10.0%"}, {9.99, true, "10.0%"}, {10, true, "10%"},
                      {12.4, true, "12%"},   {57.6, true, "58%"},   {12, false, "—"}};
  for (const Cpu& c : cpus) EXPECT_EQ(TrayCPUText(c.percent, c.ready), c.text) << c.percent;

  EXPECT_EQ(TrayMemoryText(512ull << 20, true), "512 MB");
  EXPECT_EQ(TrayMemoryText((1ull << 30) - 1, true), "1024 MB");
  EXPECT_EQ(TrayMemoryText(1ull << 30, true), "1.0 GB");
  EXPECT_EQ(TrayMemoryText(3ull << 29, true), "1.5 GB");
  EXPECT_EQ(TrayMemoryText(1ull << 40, false), "—");

  EXPECT_EQ(TrayRate(std::nullopt, true), "—");
  const services::ProxyTrafficStats stats{.rate_rx = 1536, .rate_tx = 10};
  EXPECT_EQ(TrayRate(stats, true), "1.5 KB/s");
  EXPECT_EQ(TrayRate(stats, false), "10 B/s");

  EXPECT_EQ(CPUTile("12%").value, "12");
  EXPECT_EQ(CPUTile("12%").unit, "%");
  EXPECT_EQ(CPUTile("—").unit, "");
  EXPECT_EQ(MemoryTile("1.5 GB").value, "1.5");
  EXPECT_EQ(MemoryTile("1.5 GB").unit, "GB");
  EXPECT_EQ(MemoryTile("—").value, "—");
}

TEST(TraySamplingTest, TotalsCountOnlyRunningProfilesAndReadyWhenAnyIs) {
  TraySample sample;
  sample.resources["a"] = {.CPUPercent = 2.5, .MemoryBytes = 100, .CPUReady = false, .MemoryReady = true};
  sample.resources["b"] = {.CPUPercent = 4, .MemoryBytes = 50, .CPUReady = true, .MemoryReady = false};
  sample.resources["stopped"] = {.CPUPercent = 90, .MemoryBytes = 1000, .CPUReady = true, .MemoryReady = true};
  const std::vector<std::string> running{"a", "b", "missing"};
  const TrayTotals totals = SumTray(sample, running);
  EXPECT_DOUBLE_EQ(totals.cpu, 6.5);
  EXPECT_EQ(totals.memory, 150u);
  EXPECT_TRUE(totals.cpu_ready);
  EXPECT_TRUE(totals.memory_ready);
  const TrayTotals none = SumTray(sample, std::vector<std::string>{});
  EXPECT_FALSE(none.cpu_ready || none.memory_ready);
}

TEST(TraySamplingTest, AnOpenPanelSamplesAtOnceAfterHalfASecondThenEveryTwo) {
  TraySampling s;
  const auto t0 = TraySampling::Clock::now();
  EXPECT_FALSE(s.Begin(t0)) << "no panel";
  s.Attach(true);
  const std::uint64_t first_generation = s.generation();
  ASSERT_TRUE(s.Begin(t0));
  EXPECT_TRUE(s.first_pass());
  EXPECT_EQ(s.RedrawAfterStart(), milliseconds(500));
  EXPECT_FALSE(s.Begin(t0 + milliseconds(5000))) << "one pass at a time";
  EXPECT_EQ(s.RedrawAfterRefusal(t0 + milliseconds(100)), milliseconds(2000)) << "in flight: the whole interval";
  ASSERT_TRUE(s.Apply(first_generation, TraySample{}));
  EXPECT_EQ(s.samples(), 1);

  // One result: the next pass 500 ms after the first started.
  EXPECT_FALSE(s.Begin(t0 + milliseconds(499)));
  EXPECT_EQ(s.RedrawAfterRefusal(t0 + milliseconds(200)), milliseconds(300));
  EXPECT_EQ(s.RedrawAfterRefusal(t0 + milliseconds(499) + std::chrono::microseconds(900)), milliseconds(1));
  ASSERT_TRUE(s.Begin(t0 + milliseconds(500)));
  EXPECT_FALSE(s.first_pass());
  EXPECT_EQ(s.RedrawAfterStart(), milliseconds(2000));
  ASSERT_TRUE(s.Apply(first_generation, TraySample{}));

  // Then every 2 s.
  EXPECT_FALSE(s.Begin(t0 + milliseconds(2499)));
  ASSERT_TRUE(s.Begin(t0 + milliseconds(2500)));

  // A pass still running when the panel closes and opens again is dropped;
  // the new panel starts with a fresh reset and an immediate pass.
  s.Attach(false);
  EXPECT_FALSE(s.open());
  s.Attach(true);
  EXPECT_NE(s.generation(), first_generation);
  TraySample late;
  late.resources["x"] = {.CPUReady = true};
  EXPECT_FALSE(s.Apply(first_generation, late));
  EXPECT_TRUE(s.sample().resources.empty());
  ASSERT_TRUE(s.Begin(t0 + milliseconds(2600)));
  EXPECT_TRUE(s.first_pass());
  const base::Context::Ptr ctx = s.context();
  s.Attach(false);
  EXPECT_TRUE(ctx->Done()) << "closing cancels the pass";
  EXPECT_FALSE(s.Apply(s.generation(), late));
}

}  // namespace
}  // namespace wrenmoor::gui
