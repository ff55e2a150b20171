#pragma once
// The console's live view: a table of jobs with a progress bar, files, bytes,
// throughput, phase and streams, redrawn in place on a terminal. Without a
// terminal (or asked to be plain) it prints a job's row only when the row
// changed, so a log of it stays readable.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "peers/jobmanager/JobReport.h"

namespace oxpeers {

class LiveView {
 public:
  LiveView(std::FILE* out, bool redraw) : out_(out), redraw_(redraw) {}
  // A redrawn line longer than the terminal would wrap and throw the redraw
  // off by a line: lines are cut to `columns` (0: not cut).
  void setColumns(int columns) { columns_ = columns; }

  // Draws the reports as seen at `nowMs` (any steady clock in ms).
  void draw(const std::vector<JobReport>& reports, int64_t nowMs);

  // One row as drawn, throughput given; for the plain view and its tests.
  static std::string row(const JobReport& report, double bytesPerSecond, int barWidth = 24);
  static std::string header(int barWidth = 24);

 private:
  struct Sample {
    int64_t bytes = 0;
    int64_t atMs = 0;
    double rate = 0;
  };
  double rateOf(const JobReport& report, int64_t nowMs);

  std::FILE* out_;
  bool redraw_;
  int columns_ = 0;
  int linesDrawn_ = 0;
  std::map<int64_t, Sample> samples_;
  std::map<int64_t, std::string> lastRows_;
};

// "12.5 MB", "980 KB", "17 B".
std::string humanBytes(double bytes);

}  // namespace oxpeers
