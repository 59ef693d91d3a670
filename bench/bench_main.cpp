// The main of every benchmark program: the rows run as Google Benchmark
// runs them, shown by its own reporter for the chosen format, and the
// program exits non-zero when any row could not measure (a row that called
// SkipWithError), after every row has run, naming those rows.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shows what the default reporter shows and remembers the rows in error.
class FailureRecordingReporter final : public benchmark::BenchmarkReporter {
 public:
  explicit FailureRecordingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

  const std::vector<std::string>& failed() const { return failed_; }

 private:
  benchmark::BenchmarkReporter* display_;
  std::vector<std::string> failed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
  FailureRecordingReporter reporter(display.get());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed().empty()) return 0;
  std::cerr << reporter.failed().size() << " benchmark row(s) could not measure:\n";
  for (const std::string& row : reporter.failed()) std::cerr << "  " << row << "\n";
  return 1;
}
