// Encode plus decode of the 560-byte backup progress record: the library's
// descriptor-driven codec beside libtirpc's xdr_* routines for the same
// fields (written the way rpcgen would), and beside a plain 560-byte copy.
// The ratio library : tirpc is printed at the end.

#include <benchmark/benchmark.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/BackupRecords.h"

namespace {

// These are writable arrays because the record's text members are plain char pointers, which a
// string literal does not convert to. Static storage keeps the pointers valid in each record that
// sampleRecord returns by value.
char kPhaseParams[] = "phase=backup;stream=2";
char kRestart[] = "a:b:5:restart-checkpoint";
char kMediaAgent[] = "ma01.example.net";
char kMedia[] = "V_000123";
char kActive[] = "/data/projects/report-2024.docx";
char kIndexing[] = "idx:4:12";

// The texts are borrowed from the arrays above, so a sample record must not go through a free
// routine; only decoded records do. Members not set here stay zero or null through the r{}
// initialiser, so both codecs also meet absent texts.
JMNWBkpJobUpdate111 sampleRecord() {
  JMNWBkpJobUpdate111 r{};
  r.jobId = 123456789;
  r.streamNumber = 2;
  r.flags = 0x3fff;
  for (int i = 0; i < 7; ++i) {
    // Gives startTime the values 2024 to 2030 and endTime 0, 11, up to 66, so neighbouring
    // elements differ.
    r.startTime[i] = 2024 + i;
    r.endTime[i] = 11 * i;
  }
  r.phaseParams = kPhaseParams;
  r.restartString = kRestart;
  r.uncompBytesToXfer = 1ll << 40;
  r.filesToXfer = 100000;
  r.uncompBytes = 1ll << 33;
  r.compBytes = 1ll << 32;
  r.filesXferred = 4242;
  r.bkpLevel = 1;
  r.mediaAgentName = kMediaAgent;
  r.mediaName = kMedia;
  r.mediaNumber = 7;
  r.referenceTime = 1700000000;
  r.activeFile = kActive;
  r.indexingInfo = kIndexing;
  // The token sits in an array inside the record, not behind a pointer; its 32 characters and the
  // terminator are copied in.
  std::strcpy(r.jobToken, "0123456789abcdef0123456789abcdef");
  r.numStreams = 4;
  r.readBytes = 99;
  return r;
}

// Writes a presence flag before the text because xdr_string cannot encode a null pointer. When
// decoding, the flag from the wire replaces the local one, and an absent text leaves *p untouched,
// so the caller must have zeroed the record first. A present text is allocated by xdr_string when
// *p is null.
bool_t xdrText(XDR* x, char** p) {
  bool_t present = *p != nullptr;
  if (!xdr_bool(x, &present)) return FALSE;
  if (!present) return TRUE;
  return xdr_string(x, p, ~0u);
}

// Passes the address of the local pointer, which already points at the array in the record. Since
// it is not null, decoding fills that array in place and allocates nothing.
bool_t xdrFixed(XDR* x, char* field, u_int width) { return xdr_string(x, &field, width); }

// The fields in layout order, padding left out, as rpcgen would emit them.
bool_t xdrBkpJobUpdate111(XDR* x, JMNWBkpJobUpdate111* r) {
  return xdr_u_int(x, &r->reserved0) && xdr_int64_t(x, &r->jobId) && xdr_int(x, &r->streamNumber) &&
         xdr_uint64_t(x, &r->flags) &&
         xdr_vector(x, reinterpret_cast<char*>(r->startTime), 7, sizeof(int),
                    reinterpret_cast<xdrproc_t>(xdr_int)) &&
         xdr_vector(x, reinterpret_cast<char*>(r->endTime), 7, sizeof(int),
                    reinterpret_cast<xdrproc_t>(xdr_int)) &&
         xdrText(x, &r->phaseParams) && xdr_int(x, &r->phaseParamsAction) &&
         xdrText(x, &r->restartString) && xdr_int64_t(x, &r->uncompBytesToXfer) &&
         xdr_int64_t(x, &r->filesToXfer) && xdr_int64_t(x, &r->uncompBytes) &&
         xdr_int64_t(x, &r->compBytes) && xdr_int64_t(x, &r->filesXferred) &&
         xdr_int(x, &r->bkpLevel) && xdrText(x, &r->mediaAgentName) && xdrText(x, &r->mediaName) &&
         xdr_int(x, &r->mediaNumber) && xdr_int64_t(x, &r->referenceTime) &&
         xdr_int(x, &r->subPhase) && xdr_int64_t(x, &r->scanFileFailures) &&
         xdr_int64_t(x, &r->scanFolderFailures) && xdr_int64_t(x, &r->backupFileFailures) &&
         xdr_int64_t(x, &r->backupFolderFailures) && xdrText(x, &r->shadowCopyId) &&
         xdr_u_int(x, &r->vssBackup) && xdr_int64_t(x, &r->bkpAttributes) &&
         xdrText(x, &r->oraBackupParameters) && xdr_int64_t(x, &r->mediaUsageTime) &&
         xdr_uint64_t(x, &r->flagsEx) && xdrText(x, &r->activeFile) &&
         xdr_int64_t(x, &r->foldersXferred) && xdr_uint64_t(x, &r->numStreams) &&
         xdrFixed(x, r->jobToken, 64) && xdr_int(x, &r->scanType) &&
         xdr_u_int(x, &r->reserved376) && xdr_uint64_t(x, &r->reserved384) &&
         xdr_int64_t(x, &r->embeddedObjects) && xdr_int64_t(x, &r->skippedItems) &&
         xdrText(x, &r->referenceTimeBlob) && xdr_int64_t(x, &r->searchedItems) &&
         xdr_int64_t(x, &r->nwTransBytes) && xdrText(x, &r->indexingInfo) &&
         xdr_int64_t(x, &r->stubSize) && xdrText(x, &r->proxyHostName) &&
         xdr_u_int(x, &r->mysqlProxyStatus) && xdr_uint64_t(x, &r->flagsEx2) &&
         xdr_int64_t(x, &r->uncompAppDataSize) && xdr_int64_t(x, &r->compAppDataSize) &&
         xdr_int64_t(x, &r->committedFiles) && xdr_int64_t(x, &r->committedFolders) &&
         xdr_int64_t(x, &r->readBytes) && xdr_int64_t(x, &r->readTime) &&
         xdr_int64_t(x, &r->physicalWriteBytes) && xdr_int64_t(x, &r->physicalWriteTime) &&
         xdr_int64_t(x, &r->nwTransTime) && xdr_int64_t(x, &r->sidbLookups) &&
         xdr_int64_t(x, &r->sidbLookupTime);
}

void countRecords(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LibraryEncodeDecode(benchmark::State& state) {
  const oxwire::RecordDesc* d = oxwire::findRecord(JMNWBkpJobUpdate111::kType);
  if (d == nullptr) {
    state.SkipWithError("no descriptor for JMNWBkpJobUpdate111");
    return;
  }
  JMNWBkpJobUpdate111 in = sampleRecord();
  std::vector<uint8_t> wire;
  wire.reserve(2048);
  JMNWBkpJobUpdate111 out;
  for (auto _ : state) {
    wire.clear();
    if (!oxwire::encodeRecord(*d, &in, sizeof in, wire, nullptr))
      state.SkipWithError("encode failed");
    if (!oxwire::decodeRecord(*d, wire.data(), wire.size(), &out, sizeof out, nullptr))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
    oxwire::freeRecordMembers(*d, &out);
  }
  countRecords(state);
}

void BM_TirpcEncodeDecode(benchmark::State& state) {
  JMNWBkpJobUpdate111 in = sampleRecord();
  std::vector<char> wire(2048);
  JMNWBkpJobUpdate111 out;
  for (auto _ : state) {
    XDR enc;
    xdrmem_create(&enc, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    if (!xdrBkpJobUpdate111(&enc, &in)) state.SkipWithError("xdr encode failed");
    u_int used = xdr_getpos(&enc);
    xdr_destroy(&enc);
    std::memset(&out, 0, sizeof out);
    XDR dec;
    xdrmem_create(&dec, wire.data(), used, XDR_DECODE);
    if (!xdrBkpJobUpdate111(&dec, &out)) state.SkipWithError("xdr decode failed");
    xdr_destroy(&dec);
    benchmark::DoNotOptimize(out);
    XDR fr;
    fr.x_op = XDR_FREE;  // the texts xdr_string allocated; jobToken lives in the record
    for (char** t : {&out.phaseParams, &out.restartString, &out.mediaAgentName, &out.mediaName,
                     &out.shadowCopyId, &out.oraBackupParameters, &out.activeFile,
                     &out.referenceTimeBlob, &out.indexingInfo, &out.proxyHostName}) {
      if (*t != nullptr) xdr_string(&fr, t, ~0u);
    }
  }
  countRecords(state);
}

// Copies the record's own bytes only: text pointers are copied, not the texts behind them. It
// therefore gives a floor for the cost, not an equal job.
void BM_RawCopy560(benchmark::State& state) {
  JMNWBkpJobUpdate111 in = sampleRecord();
  std::vector<uint8_t> wire(sizeof in);
  JMNWBkpJobUpdate111 out;
  for (auto _ : state) {
    std::memcpy(wire.data(), &in, sizeof in);
    // Makes the compiler treat the buffer as used, so it cannot merge or drop the two copies.
    benchmark::DoNotOptimize(wire.data());
    std::memcpy(&out, wire.data(), sizeof out);
    benchmark::DoNotOptimize(out);
  }
  countRecords(state);
}

// Registered without UseRealTime, so the reported names carry no suffix and match the keys looked
// up in Finalize.
BENCHMARK(BM_LibraryEncodeDecode);
BENCHMARK(BM_TirpcEncodeDecode);
BENCHMARK(BM_RawCopy560);

// Collects the time per iteration of each run so that the ratio can be printed.
void printSummary(const oxbench::RatioReporter& r) {
  const double lib = r.time("BM_LibraryEncodeDecode");
  const double rpc = r.time("BM_TirpcEncodeDecode");
  const double raw = r.time("BM_RawCopy560");
  if (lib > 0 && rpc > 0)
    std::printf(
        "JMNWBkpJobUpdate111 encode+decode: library %.1f ns, tirpc %.1f ns, memcpy %.1f ns\n", lib,
        rpc, raw);
  oxbench::RatioReporter::printRatio("speed-up over tirpc", rpc, lib, "aim: at least 3x");
  oxbench::RatioReporter::printRatio("library / memcpy", lib, raw, "time ratio");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
