#pragma once
// The console's live view: a table of jobs with state, phase, a progress
// bar, files, bytes, the running attempt's throughput and the time left,
// redrawn in place on a terminal. Without a terminal (or asked to be plain)
// it prints a job's row only when the row changed, so a log of it stays
// readable.
//
// On a terminal the table fits it: the bar shrinks (to a floor) before
// columns go, the less important columns go first (client, bytes, type,
// streams, files, phase, time left, rate; never the job, its state or its
// progress), and no more rows are drawn than the terminal has, the rest
// summed up as "N more".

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
  // The terminal's size (0: not limited). A change makes the next frame
  // start on a cleared screen: lines drawn for the old width may have been
  // wrapped or cut by the terminal, so going back over them would miss.
  void setTerminalSize(int columns, int rows);
  // Kept for callers that know the width only.
  void setColumns(int columns) { setTerminalSize(columns, rows_); }

  // Draws the reports as seen at `nowMs` (any steady clock in ms).
  void draw(const std::vector<JobReport>& reports, int64_t nowMs);

  // The columns drawn at a width (0: every column, the widest bar).
  struct Layout {
    std::vector<int> columns;  // indexes into the column table, left to right
    int barWidth = 24;
  };
  static Layout layoutFor(int columns);
  static std::string header(const Layout& layout);
  // One row as drawn, with the running attempt's rate given (bytes/s).
  static std::string row(const JobReport& report, double bytesPerSecond, const Layout& layout);
  // Every column, the bar `barWidth` wide; for the plain view and tests.
  static std::string row(const JobReport& report, double bytesPerSecond, int barWidth = 24);
  static std::string header(int barWidth = 24);

 private:
  struct Sample {
    uint32_t attempt = 0;
    int64_t bytes = 0;
    int64_t atMs = 0;
    double rate = 0;
  };
  // The rate of the job's running attempt: a new attempt, or counters that
  // went back, start the measurement again.
  double rateOf(const JobReport& report, int64_t nowMs);

  std::FILE* out_;
  bool redraw_;
  int columns_ = 0;
  int rows_ = 0;
  bool clearNext_ = false;
  int linesDrawn_ = 0;
  std::map<int64_t, Sample> samples_;
  std::map<int64_t, std::string> lastRows_;
};

// "12.5 MB", "980 KB", "17 B".
std::string humanBytes(double bytes);
// "45s", "12m05s", "3h20m"; "-" when not known.
std::string humanDuration(double seconds);

}  // namespace oxpeers
