/*
 * Checks the sampler first against a scripted process table and clock, then against a real kernel
 * process. The scripted tests change CPU time, memory or failure flags between samples and advance
 * the clock by hand, which makes the expected percentages exact arithmetic. The last test uses the
 * native source and the real clock, so it checks only readiness and loose bounds.
 */
#include "browser/resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::browser {
namespace {

using Clock = std::chrono::steady_clock;

// A scripted machine: processes with a parent, a start mark, CPU seconds
// and resident bytes that the test changes between samples.
struct ScriptedMachine {
  struct Proc {
    std::int32_t parent = 0;
    std::uint64_t created = 1;
    double cpu = 0;
    std::uint64_t memory = 0;
    bool cpu_ok = true;
    bool memory_ok = true;
  };
  std::map<std::int32_t, Proc> procs;
  Clock::time_point now{};
  bool fail = false;

  // The callbacks hold a pointer to this machine, so it must stay in place and outlive the
  // sampler.
  ResourceSampler Sampler(int cores) {
    return ResourceSampler(
        [this]() -> base::Result<std::vector<ResourceProcess>> {
          if (fail) return base::Fail(base::Error::New("listing failed"));
          std::vector<ResourceProcess> out;
          for (const auto& [pid, p] : procs) {
            out.push_back({pid, p.parent, [this, pid = pid] {
                             // Looked up when the sampler reads, not when the listing is built;
                             // at() throws if the pid has been removed from the script.
                             const Proc& q = procs.at(pid);
                             return ResourceReading{q.created, q.cpu, q.memory, q.cpu_ok, q.memory_ok};
                           }});
          }
          return out;
        },
        [this] { return now; }, cores);
  }
  void Advance(double seconds) { now += std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)); }
};

TEST(ResourceSampler, MemoryAtOnceCpuFromTheSecondSample) {
  ScriptedMachine m;
  m.procs = {{100, {1, 1, 10, 1000}}, {101, {100, 1, 1, 200}}, {102, {101, 1, 1, 30}}, {200, {1, 1, 0, 5}}};
  auto sampler = m.Sampler(8);
  const std::map<std::string, std::int32_t> request = {{"p", 100}, {"missing", 999}, {"zero", 0}};
  auto first = sampler.Sample(request);
  // Pid 999 is not listed and pid 0 is not positive, so neither profile gets an entry, not even an
  // empty one.
  ASSERT_EQ(first.size(), 1u);
  // 1000 + 200 + 30 bytes from the tree under pid 100; pid 200 is a sibling and stays out.
  EXPECT_EQ(first["p"], (ProfileResources{0, 1230, false, true}));

  // 8 cores, 4 CPU seconds in 1 s over the tree: 50 percent.
  m.Advance(1);
  m.procs[100].cpu += 2;
  m.procs[101].cpu += 1;
  m.procs[102].cpu += 1;
  auto second = sampler.Sample(request);
  EXPECT_TRUE(second["p"].CPUReady);
  EXPECT_DOUBLE_EQ(second["p"].CPUPercent, 50);

  // The same clock reading gives no CPU figure.
  auto same_time = sampler.Sample(request);
  // Elapsed time is zero here, and the sampler skips the division.
  EXPECT_FALSE(same_time["p"].CPUReady);
  EXPECT_TRUE(same_time["p"].MemoryReady);
}

TEST(ResourceSampler, RestartedPidsAndNewChildrenStartFreshBaselines) {
  ScriptedMachine m;
  m.procs = {{100, {1, 1, 10, 1}}, {101, {100, 1, 5, 1}}};
  auto sampler = m.Sampler(1);
  const std::map<std::string, std::int32_t> request = {{"p", 100}};
  sampler.Sample(request);
  m.Advance(1);
  m.procs[100].cpu += 0.5;
  m.procs[101] = {100, 2, 0.1, 1};  // restarted under the same pid
  m.procs[102] = {101, 1, 0.3, 7};  // a new renderer
  auto second = sampler.Sample(request);
  // 0.5 CPU seconds over 1 second on one core. Pid 101 has a new start mark and pid 102 has no
  // baseline yet.
  EXPECT_DOUBLE_EQ(second["p"].CPUPercent, 50);  // only pid 100 counts
  EXPECT_EQ(second["p"].MemoryBytes, 9u);
  m.Advance(1);
  m.procs[102].cpu += 0.2;
  auto third = sampler.Sample(request);
  // Only pid 102 grew, by 0.2 seconds in 1 second. The tolerance covers rounding in 0.3 + 0.2 -
  // 0.3.
  EXPECT_NEAR(third["p"].CPUPercent, 20, 1e-9);  // the renderer from the third sample
}

TEST(ResourceSampler, CyclesFailuresAndResetsForgetHistory) {
  ScriptedMachine m;
  m.procs = {{100, {101, 1, 1, 1}}, {101, {100, 1, 1, 2}}};  // a cycle in the listing
  auto sampler = m.Sampler(1);
  const std::map<std::string, std::int32_t> request = {{"p", 100}};
  // Each process is the other's parent, yet each is counted once: 1 + 2 bytes.
  EXPECT_EQ(sampler.Sample(request)["p"].MemoryBytes, 3u);

  // Takes a baseline, runs the step that should drop it, then adds CPU time and moves the clock.
  // Without the drop, that growth would produce a CPU figure, so a false flag shows the history is
  // gone.
  auto check_forgotten = [&](auto&& forget) {
    sampler.Sample(request);
    forget();
    m.Advance(1);
    m.procs[100].cpu += 1;
    EXPECT_FALSE(sampler.Sample(request)["p"].CPUReady);
  };
  check_forgotten([&] { sampler.Reset(); });
  // A sample with no profiles replaces the baselines with an empty set.
  check_forgotten([&] { EXPECT_TRUE(sampler.Sample({}).empty()); });
  check_forgotten([&] {
    m.fail = true;
    EXPECT_TRUE(sampler.Sample(request).empty());
    m.fail = false;
  });

  // Readers that fail clear only their ready flag; CPU time going back gives none.
  sampler.Sample(request);
  m.Advance(1);
  m.procs[100].memory_ok = m.procs[101].memory_ok = false;
  // Pid 100 is rejected because its CPU time fell, and pid 101 because its CPU reading failed, so
  // nothing in the tree sets the flag.
  m.procs[100].cpu -= 0.5;
  m.procs[101].cpu_ok = false;
  auto figures = sampler.Sample(request)["p"];
  EXPECT_FALSE(figures.MemoryReady);
  EXPECT_FALSE(figures.CPUReady);
}

TEST(ResourceSampler, ChromiumTreeShowsMemoryAtOnceAndCpuFromSampleTwo) {
  base::testing::TempDir dir;
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(standin->executable, dir / "profile", testing::ChromiumHeadlessSwitches(), &error)) << error;
  ResourceSampler sampler;
  const std::map<std::string, std::int32_t> request = {{"p", kernel.pid()}};
  auto first = sampler.Sample(request);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first["p"].MemoryReady);
  // At least 10 MiB, a loose floor for the summed resident memory.
  EXPECT_GT(first["p"].MemoryBytes, 10u << 20);
  EXPECT_FALSE(first["p"].CPUReady);
  ::usleep(100'000);
  auto second = sampler.Sample(request);
  EXPECT_TRUE(second["p"].CPUReady);
  // Zero is allowed: CPU time that has not moved between samples still counts as a valid figure.
  EXPECT_GE(second["p"].CPUPercent, 0);
}

}  // namespace
}  // namespace wrenmoor::browser
