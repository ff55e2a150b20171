#pragma once
// The console reporter every benchmark program prints through: the usual
// table, then a summary that sets each library figure beside the baseline
// measured in the same run and prints their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oxbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Summary = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(Summary summary) : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the medians stand for the runs; a single run stands
    // for itself. Runs are kept by name without the aggregate's suffix.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && (r.repetitions > 1 || r.iterations == 0)) continue;
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
      cpuTimes_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    if (summary_) summary_(*this);
  }

  // The real time of a benchmark by its run name ("BM_X/real_time"), in the
  // benchmark's own unit; 0 when it did not run.
  double time(const std::string& runName) const {
    auto it = times_.find(runName);
    return it == times_.end() ? 0.0 : it->second;
  }

  // The calling thread's CPU time of a benchmark, as time() gives its real time.
  double cpu(const std::string& runName) const {
    auto it = cpuTimes_.find(runName);
    return it == cpuTimes_.end() ? 0.0 : it->second;
  }

  // Prints `numerator / denominator` as a ratio line when both ran.
  static void printRatio(const char* what, double numerator, double denominator, const char* aim) {
    if (numerator > 0 && denominator > 0)
      std::printf("%-58s %.2fx (%s)\n", what, numerator / denominator, aim);
  }

 private:
  Summary summary_;
  std::map<std::string, double> times_;
  std::map<std::string, double> cpuTimes_;
};

}  // namespace oxbench
