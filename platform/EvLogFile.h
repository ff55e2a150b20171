#pragma once

// Appending whole lines to the log files, shared by every log and event
// writer of the process.

#include <string>

namespace oxplat {

// Appends `line` (which must end in '\n') with one write on a descriptor
// opened O_APPEND, so lines of several threads and processes never mix.
// Creates the folder (mode 0700) and the file (mode 0600) when missing, and
// opens the file again when it was removed or replaced. False when the line
// could not be written. Thread-safe.
bool appendLogLine(const std::string& path, const std::string& line);

// Closes the descriptor kept for `path`, so that the next line opens the path
// again (a server told to reopen its logs after a rotation).
void closeLogFile(const std::string& path);

// The text of a log line: trailing line ends dropped, others made blanks,
// cut to the line limit so that a line stays one write.
std::string logLineText(std::string text);

// One whole line of a debug log: "<pid>\t<thread id>\t<time>\t<job id>\t<tag>\t<text>\n"
// (docs/logging.md), the text made one line by logLineText.
std::string debugLogLine(long long jobId, const char* tag, const std::string& text);

// Text for one tab-separated field: backslash, tab, CR and LF escaped.
std::string escapeLogField(const std::string& text);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, and the kernel thread id.
std::string logTimestamp();
long logThreadId();

}  // namespace oxplat
