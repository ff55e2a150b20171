#pragma once
// How the backup agent hands its reports of the backup phase to the Job
// Manager: directly through the job client (the worker waits for each call,
// for as long as the library's retry schedule runs when the Job Manager is
// away), or with --async through an OXBkpJobReporter, whose thread makes the
// calls while the worker goes on with the next file, and whose outbox keeps
// the restart strings and completions across a Job Manager restart.
//
// While the reporter runs, the client is its thread's: every use of it goes
// through here.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXJobReporter.h"

class AgentReports {
 public:
  explicit AgentReports(OXBkpJobClient& job) : job_(job) {}

  // From here on the reports go through a reporter. `retryMs` (0: the
  // library's schedule) is the wait between two attempts while the Job
  // Manager is away.
  void startAsync(uint64_t retryMs) {
    OXJobReporterOptions options;
    if (retryMs > 0) options.retryWaitsMs = {retryMs};
    reporter_ = std::make_unique<OXBkpJobReporter>(job_, options);
  }
  bool async() const { return reporter_ != nullptr; }

  // Runs `f` on the client: at once, or in order on the reporter's thread
  // (so `f` must hold copies, not references to the worker's variables).
  template <typename F>
  void set(F f) {
    if (reporter_)
      reporter_->set(std::move(f));
    else
      f(job_);
  }
  bool updateInfo(bool critical) {
    return reporter_ ? reporter_->updateInfo(critical) : job_.updateInfo(critical);
  }
  void setRestartString(const std::string& text) {
    if (reporter_)
      reporter_->setRestartString(text.c_str());
    else
      job_.setRestartString(text.c_str());
  }
  // With a reporter: true once queued; finish() says whether it went out.
  bool complete(OXJobStatus status, OXJobStatusFor statusFor) {
    return reporter_ ? reporter_->complete(status, statusFor) : job_.complete(status, statusFor);
  }

  // Waits up to `waitMs` for the reporter to send what it holds and ends
  // it; what is still unsent stays in its outbox for the next run of the
  // job. True when everything went out (always without a reporter).
  bool finish(uint64_t waitMs, long long jobId) {
    if (!reporter_) return true;
    const bool sent = reporter_->flush(waitMs);
    const OXJobReporterCounters c = reporter_->counters();
    std::printf(
        "backup_agent: job %lld: reports queued %llu, sent %llu, retried %llu, coalesced %llu,"
        " unsent %llu\n",
        jobId, static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.sent),
        static_cast<unsigned long long>(c.retried), static_cast<unsigned long long>(c.coalesced),
        static_cast<unsigned long long>(c.pending));
    std::fflush(stdout);
    reporter_.reset();
    return sent;
  }

 private:
  OXBkpJobClient& job_;
  std::unique_ptr<OXBkpJobReporter> reporter_;
};
