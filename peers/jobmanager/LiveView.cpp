#include "peers/jobmanager/LiveView.h"

#include <algorithm>
#include <cmath>

namespace oxpeers {

namespace {

std::string fit(std::string text, size_t width) {
  if (text.size() > width) text = text.substr(0, width - 1) + "~";
  return text + std::string(width - text.size(), ' ');
}

int percentOf(const JobReport& r) {
  if (!r.running && r.status == 1) return 100;
  if (r.bytesToXfer > 0)
    return static_cast<int>(std::min<int64_t>(100, r.bytesXferred * 100 / r.bytesToXfer));
  if (r.filesToXfer > 0)
    return static_cast<int>(std::min<int64_t>(100, r.filesXferred * 100 / r.filesToXfer));
  return std::max(0, std::min(100, r.progress));
}

}  // namespace

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string LiveView::header(int barWidth) {
  return fit("JOB", 5) + fit("CLIENT", 10) + fit("STATE", 21) + fit("PHASE", 8) +
         fit("PROGRESS", static_cast<size_t>(barWidth) + 9) + fit("FILES", 12) + fit("BYTES", 22) +
         fit("RATE", 12) + "STREAMS";
}

std::string LiveView::row(const JobReport& r, double bytesPerSecond, int barWidth) {
  const int percent = percentOf(r);
  const int filled = percent * barWidth / 100;
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(barWidth - filled), '-') + "]";
  char pct[8];
  std::snprintf(pct, sizeof pct, " %3d%%", percent);
  const std::string files = std::to_string(r.filesXferred) + "/" + std::to_string(r.filesToXfer);
  const std::string bytes = humanBytes(static_cast<double>(r.bytesXferred)) + " / " +
                            humanBytes(static_cast<double>(r.bytesToXfer));
  const std::string rate =
      r.running && bytesPerSecond > 0 ? humanBytes(bytesPerSecond) + "/s" : "-";
  std::string streams;
  if (!r.heldStreams.empty()) {
    streams = "holds";
    for (int64_t s : r.heldStreams) streams += " #" + std::to_string(s);
  } else if (r.waitingForStream()) {
    streams = "waiting";
  } else {
    streams = r.streamReleases > 0 ? "released" : "-";
  }
  return fit(std::to_string(r.jobId), 5) + fit(r.client, 10) + fit(jobStateText(r), 21) +
         fit(jobPhaseName(r), 8) + fit(bar + pct, static_cast<size_t>(barWidth) + 9) +
         fit(files, 12) + fit(bytes, 22) + fit(rate, 12) + streams;
}

double LiveView::rateOf(const JobReport& r, int64_t nowMs) {
  auto it = samples_.find(r.jobId);
  if (it == samples_.end()) {
    samples_[r.jobId] = {r.bytesXferred, nowMs, 0};
    return 0;
  }
  Sample& s = it->second;
  const int64_t elapsed = nowMs - s.atMs;
  if (elapsed >= 250) {
    const double instant = static_cast<double>(std::max<int64_t>(0, r.bytesXferred - s.bytes)) *
                           1000.0 / static_cast<double>(elapsed);
    // Smoothed so the figure does not jump with every update the agent sends.
    s.rate = s.rate == 0 ? instant : 0.6 * s.rate + 0.4 * instant;
    s.bytes = r.bytesXferred;
    s.atMs = nowMs;
  }
  return s.rate;
}

void LiveView::draw(const std::vector<JobReport>& reports, int64_t nowMs) {
  std::vector<std::string> rows;
  rows.reserve(reports.size());
  for (const JobReport& r : reports) rows.push_back(row(r, rateOf(r, nowMs)));
  if (redraw_) {
    const auto cut = [this](std::string line) {
      if (columns_ > 1 && line.size() >= static_cast<size_t>(columns_))
        line.resize(static_cast<size_t>(columns_ - 1));
      return line;
    };
    // Back to the top of the last frame, then overwrite it line by line.
    if (linesDrawn_ > 0) std::fprintf(out_, "\033[%dA", linesDrawn_);
    std::fprintf(out_, "\r\033[2K%s\n", cut(header()).c_str());
    for (const std::string& line : rows) std::fprintf(out_, "\r\033[2K%s\n", cut(line).c_str());
    std::fprintf(out_, "\033[J");
    linesDrawn_ = static_cast<int>(rows.size()) + 1;
  } else {
    if (lastRows_.empty() && !rows.empty()) std::fprintf(out_, "%s\n", header().c_str());
    for (size_t i = 0; i < reports.size(); ++i) {
      // The rate changes with every sample; a plain log shows the row again
      // only when the job itself moved.
      const std::string key = row(reports[i], 0);
      std::string& last = lastRows_[reports[i].jobId];
      if (key != last) {
        std::fprintf(out_, "%s\n", rows[i].c_str());
        last = key;
      }
    }
  }
  std::fflush(out_);
}

}  // namespace oxpeers
