/*
 * Turns job reports into a table of fixed-width text columns and prints it to a stdio stream. Each
 * draw first takes a rate sample per report, then either redraws the whole frame in place with
 * terminal escapes or, in plain mode, prints just the rows whose text changed. Headers and rows of
 * both modes go through one line builder, which walks the columns a layout chose and pads the
 * cells. Between draws the object remembers the rate samples, the height of the last frame and the
 * last plain row per job, so one object must stay with one output for its whole life.
 */
#include "peers/jobmanager/LiveView.h"

#include <algorithm>
#include <cmath>

#include "jobclient/oxJobTypes.h"

namespace oxpeers {

namespace {

// Limits of the bar in characters. layoutFor counts the columns with the smallest bar and gives it
// what room is left, up to the largest.
constexpr int kMinBar = 5;
constexpr int kMaxBar = 24;
// The bar's brackets and " 100%".
constexpr int kBarExtra = 7;

// The values index kColumns and are what Layout::columns holds, so a new column needs its place in
// both lists and a case in cell().
enum Column {
  kJob,
  kClient,
  kType,
  kState,
  kPhase,
  kProgress,
  kFiles,
  kBytes,
  kRate,
  kEta,
  kStreams
};

struct ColumnSpec {
  const char* title;
  int width;     // with its separating blank; the progress column's without the bar
  int dropRank;  // which goes first when the terminal is narrow (1 first); 0 never
};

// Left to right.
constexpr ColumnSpec kColumns[] = {
    {"JOB", 6, 0},      {"CLIENT", 11, 1},
    {"TYPE", 10, 3},    {"STATE", 22, 0},  // "success with warnings"
    {"PHASE", 8, 6},    {"PROGRESS", kBarExtra + 1, 0},
    {"FILES", 12, 5},   {"BYTES", 22, 2},
    {"RATE", 11, 8},  // "999.9 KB/s"
    {"ETA", 7, 7},    // "59m59s"
    {"STREAMS", 14, 4},
};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

// Gives exactly `width` bytes: short text is padded, long text ends in "~", so "abcdef" at width 4
// becomes "abc~". Width 0 returns first because width - 1 would wrap around.
std::string fit(std::string text, size_t width) {
  if (width == 0) return std::string();
  if (text.size() > width) text = text.substr(0, width - 1) + "~";
  return text + std::string(width - text.size(), ' ');
}

// Bytes decide before files, and files before the reported progress, which serves when neither
// total is known. A finished job with status 1 shows 100 even if its counters fell short of the
// totals.
int percentOf(const JobReport& r) {
  if (!r.running && r.status == 1) return 100;
  if (r.bytesToXfer > 0)
    return static_cast<int>(std::min<int64_t>(100, r.bytesXferred * 100 / r.bytesToXfer));
  if (r.filesToXfer > 0)
    return static_cast<int>(std::min<int64_t>(100, r.filesXferred * 100 / r.filesToXfer));
  return std::max(0, std::min(100, r.progress));
}

std::string cell(const JobReport& r, Column column, double rate, int barWidth) {
  switch (column) {
    case kJob:
      return std::to_string(r.jobId);
    case kClient:
      return r.client;
    case kType:
      return jobTypeName(r.jobType);
    case kState:
      return jobStateText(r);
    case kPhase:
      return jobPhaseName(r);
    case kProgress: {
      const int percent = percentOf(r);
      // Rounds down, so the bar is full at 100 percent and not before: 99 percent of 24 gives 23.
      const int filled = percent * barWidth / 100;
      char pct[8];
      std::snprintf(pct, sizeof pct, " %3d%%", percent);
      return "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(barWidth - filled), '-') + "]" + pct;
    }
    case kFiles:
      return std::to_string(r.filesXferred) + "/" + std::to_string(r.filesToXfer);
    case kBytes:
      return humanBytes(static_cast<double>(r.bytesXferred)) + " / " +
             humanBytes(static_cast<double>(r.bytesToXfer));
    case kRate:
      return r.running && rate > 0 ? humanBytes(rate) + "/s" : "-";
    case kEta: {
      const int64_t left = r.bytesToXfer - r.bytesXferred;
      if (!r.running || rate <= 0 || left <= 0) return "-";
      return humanDuration(static_cast<double>(left) / rate);
    }
    case kStreams:
      // A held stream outranks waiting, and waiting outranks an earlier release. Streams 3 and 7
      // read "holds #3 #7".
      if (!r.heldStreams.empty()) {
        std::string streams = "holds";
        for (int64_t s : r.heldStreams) streams += " #" + std::to_string(s);
        return streams;
      }
      if (r.waitingForStream()) return "waiting";
      return r.streamReleases > 0 ? "released" : "-";
  }
  return std::string();
}

// `r` may be null for a header; a row dereferences it.
std::string line(const LiveView::Layout& layout, bool header, const JobReport* r, double rate) {
  std::string text;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    const Column c = static_cast<Column>(layout.columns[i]);
    // The table's width includes the separating blank, so the cell gets one less: JOB has 6, which
    // is five characters and a blank.
    const int width = kColumns[c].width + (c == kProgress ? layout.barWidth : 0);
    const std::string value = header ? kColumns[c].title : cell(*r, c, rate, layout.barWidth);
    // The last column is not padded: a line ends where its text does.
    text +=
        i + 1 == layout.columns.size() ? value : fit(value, static_cast<size_t>(width - 1)) + " ";
  }
  return text;
}

}  // namespace

std::string humanBytes(double bytes) {
  char text[32];
  return std::string(text, humanBytesTo(text, bytes));
}

std::string humanDuration(double seconds) {
  // Written as a negation so that NaN is turned away along with negative values. The cap also
  // keeps the longest text, "99h00m", within the ETA column.
  if (!(seconds >= 0) || seconds > 99.0 * 3600) return "-";
  // Rounds up before the unit is chosen: 0.2 seconds reads "1s" and 59.4 reads "1m00s", never
  // "60s".
  const long total = std::lround(std::ceil(seconds));
  char text[48];
  if (total < 60)
    std::snprintf(text, sizeof text, "%lds", total);
  else if (total < 3600)
    std::snprintf(text, sizeof text, "%ldm%02lds", total / 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ldh%02ldm", total / 3600, total % 3600 / 60);
  return text;
}

LiveView::Layout LiveView::layoutFor(int columns) {
  Layout layout;
  std::vector<bool> shown(kColumnCount, true);
  if (columns > 0) {
    // A line as long as the terminal is wide would wrap on some terminals.
    const int room = columns - 1;
    auto width = [&] {
      int sum = kMinBar;
      for (int c = 0; c < kColumnCount; ++c)
        if (shown[c]) sum += kColumns[c].width;
      return sum;
    };
    // Drops one rank at a time until the rest fits. At 80 columns the room is 79 and the full
    // table needs 136; without client, bytes, type and streams it needs 79, so the bar stays at 5.
    for (int rank = 1; width() > room && rank <= kColumnCount; ++rank)
      for (int c = 0; c < kColumnCount; ++c)
        if (kColumns[c].dropRank == rank) shown[c] = false;
    // At 120 columns client and bytes go, 103 of 119 are used and the bar grows to 21. If even the
    // fixed columns do not fit, the difference is negative, the bar stays at its floor and draw()
    // cuts the lines.
    layout.barWidth = std::max(kMinBar, std::min(kMaxBar, kMinBar + room - width()));
  }
  for (int c = 0; c < kColumnCount; ++c)
    if (shown[c]) layout.columns.push_back(c);
  return layout;
}

std::string LiveView::header(const Layout& layout) { return line(layout, true, nullptr, 0); }

std::string LiveView::row(const JobReport& r, double bytesPerSecond, const Layout& layout) {
  return line(layout, false, &r, bytesPerSecond);
}

std::string LiveView::header(int barWidth) {
  Layout layout = layoutFor(0);
  layout.barWidth = barWidth;
  return header(layout);
}

std::string LiveView::row(const JobReport& r, double bytesPerSecond, int barWidth) {
  Layout layout = layoutFor(0);
  layout.barWidth = barWidth;
  return row(r, bytesPerSecond, layout);
}

void LiveView::setTerminalSize(int columns, int rows) {
  if (columns == columns_ && rows == rows_) return;
  columns_ = columns;
  rows_ = rows;
  // With no frame drawn yet there is nothing to clear, and the output above the table is left
  // alone.
  clearNext_ = linesDrawn_ > 0;
}

double LiveView::rateOf(const JobReport& r, int64_t nowMs) {
  auto it = samples_.find(r.jobId);
  if (it == samples_.end() || it->second.attempt != r.attempt ||
      r.bytesXferred < it->second.bytes) {
    samples_[r.jobId] = {r.attempt, r.bytesXferred, nowMs, 0};
    return 0;
  }
  Sample& s = it->second;
  const int64_t elapsed = nowMs - s.atMs;
  // Closer samples keep the old baseline, so short gaps add up until they are long enough to
  // measure. This also keeps a zero interval out of the division.
  if (elapsed >= 250) {
    // 5,000,000 bytes in 500 ms give 10,000,000 bytes/s; after an earlier rate of 5,000,000 the
    // smoothed figure is 7,000,000.
    const double instant =
        static_cast<double>(r.bytesXferred - s.bytes) * 1000.0 / static_cast<double>(elapsed);
    // Smoothed so the figure does not jump with every update the agent sends.
    s.rate = s.rate == 0 ? instant : 0.6 * s.rate + 0.4 * instant;
    s.bytes = r.bytesXferred;
    s.atMs = nowMs;
  }
  return s.rate;
}

void LiveView::draw(const std::vector<JobReport>& reports, int64_t nowMs) {
  std::vector<double> rates;
  rates.reserve(reports.size());
  for (const JobReport& r : reports) rates.push_back(rateOf(r, nowMs));
  if (redraw_) {
    const Layout layout = layoutFor(columns_);
    std::vector<std::string> lines{header(layout)};
    // The last line of the terminal stays free: a frame that filled it would
    // scroll the screen by a line and the next redraw would start too low.
    const size_t room = rows_ > 2 ? static_cast<size_t>(rows_ - 2) : reports.size();
    // When not all fit, one row is given up for the "more" line. 24 terminal rows leave room for
    // 22: of 30 jobs 21 are drawn, then "9 more", which with the header makes 23 lines.
    const size_t shown = reports.size() <= room ? reports.size() : room - 1;
    for (size_t i = 0; i < shown; ++i) lines.push_back(row(reports[i], rates[i], layout));
    if (shown < reports.size()) lines.push_back(std::to_string(reports.size() - shown) + " more");
    const auto cut = [this](std::string text) {
      if (columns_ > 1 && text.size() >= static_cast<size_t>(columns_))
        text.resize(static_cast<size_t>(columns_ - 1));
      return text;
    };
    // Clearing also moves the cursor home, so the step back over the old frame must not follow it.
    if (clearNext_) {
      std::fprintf(out_, "\033[H\033[2J");
      clearNext_ = false;
    } else if (linesDrawn_ > 0) {
      // Back to the top of the last frame, then overwrite it line by line.
      std::fprintf(out_, "\033[%dA", linesDrawn_);
    }
    for (const std::string& text : lines) std::fprintf(out_, "\r\033[2K%s\n", cut(text).c_str());
    // Erases what a taller previous frame left below this one.
    std::fprintf(out_, "\033[J");
    linesDrawn_ = static_cast<int>(lines.size());
  } else {
    if (lastRows_.empty() && !reports.empty()) std::fprintf(out_, "%s\n", header().c_str());
    for (size_t i = 0; i < reports.size(); ++i) {
      // The rate changes with every sample; a plain log shows the row again
      // only when the job itself moved.
      const std::string key = row(reports[i], 0);
      // A job seen for the first time gets an empty entry here, which no row equals, so its first
      // row is printed.
      std::string& last = lastRows_[reports[i].jobId];
      if (key != last) {
        std::fprintf(out_, "%s\n", row(reports[i], rates[i]).c_str());
        last = key;
      }
    }
  }
  std::fflush(out_);
}

}  // namespace oxpeers
