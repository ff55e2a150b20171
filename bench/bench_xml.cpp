// Serialise + unserialise of the XML messages the job clients send most,
// beside a baseline that builds and parses the same text with pugixml
// directly. Prints the library/baseline ratio of each pair at the end.

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "RatioReporter.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

using JobManager::JobInfoReq;
using JobManager::QueryInfo;

// Both bulk benchmarks build this many entries, and the 100 in their names repeats it, so a change
// here also touches those names and printSummary.
constexpr int kBulkEntries = 100;
constexpr uint32_t kUpd = JMArchCheckJobUpdate::kTagId;
constexpr uint32_t kBulk = JMArchCheckJobUpdateBulk::kTagId;

// Puts one QueryInfo inside one JobInfoReq. BM_JobInfoReq_Pugixml writes the same values by hand
// (2 for the request, then 1, the job id and 17 for the query), so a change here has to be made
// there as well.
JobInfoReq makeJobInfoReq(int64_t jobId) {
  JobInfoReq req;
  req.setint64(1, JobInfoReq::kTagId, JobManager::key::kRequestKind, 2);
  QueryInfo q;
  q.setint64(1, QueryInfo::kTagId, JobManager::key::kQueryKind, 1);
  q.setint64(2, QueryInfo::kTagId, JobManager::key::kJobId, jobId);
  q.setint64(3, QueryInfo::kTagId, JobManager::key::kSubclientId, 17);
  // The last argument is true where a list is filled and is left out where one is read back after
  // unserialize. The push moves q, so q must not be used afterwards.
  req.getlistobject(2, JobInfoReq::kTagId, JobManager::key::kQueryInfo, true)
      ->push_back(std::move(q));
  return req;
}

// The entries of one batch report: one per stream, as the archive-check
// client builds them.
JMArchCheckJobUpdateBulk makeBulk(int64_t jobId) {
  JMArchCheckJobUpdateBulk bulk;
  bulk.setint64(1, 1, kBulk, JobManager::key::kJobId, jobId);
  bulk.setstring(3, 3, kBulk, JobManager::key::kJobToken, "0123456789abcdef0123456789abcdef");
  bulk.setint64(2, 2, kBulk, JobManager::key::kReserved, 0);
  CNMessageList* list = bulk.getlistobject(4, kBulk, JobManager::key::kUpdates, true);
  list->reserve(kBulkEntries);
  // Values vary with n as they would between streams: for n = 57 the copy id is 1 + 57 / 10 = 6,
  // the source stream 58 and the source rcid 5057.
  for (int n = 0; n < kBulkEntries; ++n) {
    JMArchCheckJobUpdate u;
    u.setint64(1, 1, kUpd, JobManager::key::kUpdateFlags, 0x84);
    u.setint64(2, 2, kUpd, JobManager::key::kJobId, jobId);
    u.setint64(4, 7, kUpd, JobManager::key::kPercentDone, 42);
    u.setint64(6, 12, kUpd, JobManager::key::kCopyId, 1 + n / 10);
    u.setint64(8, 14, kUpd, JobManager::key::kDataProcessed, 1000000LL * n);
    u.setint64(10, 16, kUpd, JobManager::key::kMediaUsageTime, 3600 + n);
    u.setstring(11, 17, kUpd, JobManager::key::kJobToken, "0123456789abcdef0123456789abcdef");
    u.setint64(12, 21, kUpd, JobManager::key::kSourceStream, n + 1);
    u.setint64(13, 22, kUpd, JobManager::key::kSourceRcid, 5000 + n);
    // LL keeps the product in 64 bits: from n = 18 on, 123456789 * n = 2222222202 no longer fits a
    // signed 32-bit int.
    u.setint64(15, 24, kUpd, JobManager::key::kStreamDataProcessed, 123456789LL * n);
    u.setint64(16, 25, kUpd, JobManager::key::kStreamMediaUsageTime, 60 * n);
    list->push_back(std::move(u));
  }
  return bulk;
}

// Each pass builds the request, writes it as text, parses that text and reads one job id back, so
// building the message is part of the time.
void BM_JobInfoReq_Library(benchmark::State& state) {
  // The benchmark library may enter this function several times while it settles the iteration
  // count, so this call is repeated; standing before the loop, it is not timed.
  JobManager::RegisterSubsystem();
  int64_t sum = 0;
  for (auto _ : state) {
    const std::string text = makeJobInfoReq(4711).serialize();
    JobInfoReq back;
    if (!back.unserialize(text)) state.SkipWithError("unserialize failed");
    sum += back.getlistobject(2, JobInfoReq::kTagId, JobManager::key::kQueryInfo)
               ->front()
               .getint64(2, QueryInfo::kTagId, JobManager::key::kJobId);
  }
  // sum gathers what was parsed and is handed over here, so the compiler cannot drop the reads as
  // unused.
  benchmark::DoNotOptimize(sum);
}

void BM_JobInfoReq_Pugixml(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    pugi::xml_document out;
    pugi::xml_node req = out.append_child("JobManager_JobInfoReq");
    req.append_attribute("requestKind").set_value(2);
    pugi::xml_node q = req.append_child("queryInfo").append_child("JobManager_QueryInfo");
    q.append_attribute("queryKind").set_value(1);
    q.append_attribute("jobId").set_value(4711LL);
    q.append_attribute("subclientId").set_value(17);
    std::string text;
    // pugixml hands its output over in pieces once it outgrows an internal buffer, so write
    // appends rather than assigns. The pointer s has no initial value and must be set before save.
    struct Sink : pugi::xml_writer {
      std::string* s;
      void write(const void* data, size_t size) override {
        s->append(static_cast<const char*>(data), size);
      }
    } sink;
    sink.s = &text;
    // Raw format without a declaration leaves out indentation, line breaks and the XML header.
    out.save(sink, "", pugi::format_raw | pugi::format_no_declaration);

    pugi::xml_document in;
    if (!in.load_buffer(text.data(), text.size())) state.SkipWithError("parse failed");
    pugi::xml_node back = in.child("JobManager_JobInfoReq");
    // Each attribute is looked up by name and converted to a number, which adds 2 + 1 + 4711 + 17
    // = 4731 to sum in a pass.
    sum += back.attribute("requestKind").as_llong();
    pugi::xml_node bq = back.child("queryInfo").child("JobManager_QueryInfo");
    sum += bq.attribute("queryKind").as_llong() + bq.attribute("jobId").as_llong() +
           bq.attribute("subclientId").as_llong();
  }
  benchmark::DoNotOptimize(sum);
}

void BM_ArchCheckBulk100_Library(benchmark::State& state) {
  // Built once before the loop, so a pass times serialize, unserialize and the count of entries,
  // which adds 100 to sum.
  const JMArchCheckJobUpdateBulk bulk = makeBulk(4711);
  int64_t sum = 0;
  for (auto _ : state) {
    const std::string text = bulk.serialize();
    JMArchCheckJobUpdateBulk back;
    if (!back.unserialize(text)) state.SkipWithError("unserialize failed");
    sum += static_cast<int64_t>(back.getlistobject(4, kBulk, JobManager::key::kUpdates)->size());
  }
  benchmark::DoNotOptimize(sum);
}

void BM_ArchCheckBulk100_Pugixml(benchmark::State& state) {
  struct Sink : pugi::xml_writer {
    std::string* s;
    void write(const void* data, size_t size) override {
      s->append(static_cast<const char*>(data), size);
    }
  };
  // These names pair by index with the values array in the loop below: both need the same order
  // and length, and the bound 10 on f must follow them.
  static const char* const kInts[] = {"updateFlags",         "jobId",
                                      "percentDone",         "copyId",
                                      "dataProcessed",       "mediaUsageTime",
                                      "sourceStream",        "sourceRcid",
                                      "streamDataProcessed", "streamMediaUsageTime"};
  int64_t sum = 0;
  for (auto _ : state) {
    pugi::xml_document out;
    pugi::xml_node bulk = out.append_child("JobManager_JMArchCheckJobUpdateBulk");
    bulk.append_attribute("jobId").set_value(4711LL);
    bulk.append_attribute("reserved").set_value(0);
    bulk.append_attribute("jobToken").set_value("0123456789abcdef0123456789abcdef");
    pugi::xml_node updates = bulk.append_child("updates");
    for (int n = 0; n < kBulkEntries; ++n) {
      pugi::xml_node u = updates.append_child("JobManager_JMArchCheckJobUpdate");
      const long long values[] = {0x84,     4711,  42,       1 + n / 10,      1000000LL * n,
                                  3600 + n, n + 1, 5000 + n, 123456789LL * n, 60LL * n};
      for (size_t f = 0; f < 10; ++f) {
        // Puts the token between mediaUsageTime and sourceStream, matching makeBulk, where it has
        // position 11 between 10 and 12.
        if (f == 6) u.append_attribute("jobToken").set_value("0123456789abcdef0123456789abcdef");
        u.append_attribute(kInts[f]).set_value(values[f]);
      }
    }
    std::string text;
    Sink sink;
    sink.s = &text;
    out.save(sink, "", pugi::format_raw | pugi::format_no_declaration);

    pugi::xml_document in;
    if (!in.load_buffer(text.data(), text.size())) state.SkipWithError("parse failed");
    pugi::xml_node back = in.child("JobManager_JMArchCheckJobUpdateBulk");
    sum += back.attribute("jobId").as_llong();
    std::string token = back.attribute("jobToken").value();
    for (pugi::xml_node u : back.child("updates").children()) {
      for (const char* name : kInts) sum += u.attribute(name).as_llong();
      token = u.attribute("jobToken").value();
    }
    // Only the last entry's token is still held here; its 32 characters add 32 to sum.
    sum += static_cast<int64_t>(token.size());
  }
  benchmark::DoNotOptimize(sum);
}

// printSummary puts these names together from a pair name and the ending _Library or _Pugixml, so
// a rename has to be made in both places.
BENCHMARK(BM_JobInfoReq_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobInfoReq_Pugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArchCheckBulk100_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArchCheckBulk100_Pugixml)->Unit(benchmark::kMicrosecond);

// Keeps the per-message time of each run so that the ratios can be printed.
void printSummary(const oxbench::RatioReporter& r) {
  for (const char* pair : {"JobInfoReq", "ArchCheckBulk100"}) {
    const double lib = r.time(std::string("BM_") + pair + "_Library");
    const double raw = r.time(std::string("BM_") + pair + "_Pugixml");
    // Leaves out a pair unless both times are positive, which also keeps the division below away
    // from zero.
    if (lib <= 0 || raw <= 0) continue;
    // A ratio above 1 means the library is slower: 30 us against 20 us gives 1.50.
    std::printf("%-18s library %.2f us/message, pugixml baseline %.2f us/message, ratio %.2f\n",
                pair, lib, raw, lib / raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
