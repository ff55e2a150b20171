// The sample archive's block path, beside the one it replaced, on the same
// data in the same run: compressing and checksumming a 1 MiB block with zstd
// (as the backup agent writes it) against the former LZ with a bytewise
// CRC-32, and the restore side (zstd decompression with its checksum check
// against LZ decompression and CRC-32). The data is the text of the system's
// C headers and the bytes of its shared libraries, up to 16 MiB each. Sizes
// and the speed ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "examples/archive.h"

namespace {

// ---- the former block path (archive version 1), the baseline --------------

// LZ with a 16-bit window and a hash of the next three bytes; greedy matching
// keeps it simple and fast enough for an example.
void lzCompress(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  constexpr size_t kHashBits = 15;
  std::vector<int64_t> head(size_t(1) << kHashBits, -1);
  size_t literalStart = 0;
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      size_t run = end - literalStart < 128 ? end - literalStart : 128;
      out.push_back(static_cast<uint8_t>(run - 1));
      out.insert(out.end(), in + literalStart, in + literalStart + run);
      literalStart += run;
    }
  };
  size_t i = 0;
  while (i + 3 <= n) {
    const uint32_t h =
        ((uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2]) * 2654435761u) >>
        (32 - kHashBits);
    const int64_t candidate = head[h];
    head[h] = static_cast<int64_t>(i);
    if (candidate >= 0 && i - static_cast<size_t>(candidate) <= 65535) {
      const size_t from = static_cast<size_t>(candidate);
      size_t length = 0;
      while (length < 130 && i + length < n && in[from + length] == in[i + length]) ++length;
      if (length >= 3) {
        flushLiterals(i);
        out.push_back(static_cast<uint8_t>(0x80 | (length - 3)));
        const size_t distance = i - from;
        out.push_back(static_cast<uint8_t>(distance & 0xFF));
        out.push_back(static_cast<uint8_t>(distance >> 8));
        i += length;
        literalStart = i;
        continue;
      }
    }
    ++i;
  }
  flushLiterals(n);
}

// ---- the data ---------------------------------------------------------------

constexpr size_t kCorpusLimit = 16u << 20;

void gather(const std::string& dir, bool (*wanted)(const std::string&), std::string& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (out.size() >= kCorpusLimit) return;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      gather(path, wanted, out);
    } else if (S_ISREG(st.st_mode) && wanted(name)) {
      std::ifstream in(path, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
}

bool isHeader(const std::string& n) {
  return n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0;
}
bool isSharedLibrary(const std::string& n) { return n.find(".so") != std::string::npos; }

const std::string& corpus(int which) {
  static const std::string text = [] {
    std::string s;
    gather("/usr/include", isHeader, s);
    s.resize(std::min(s.size(), kCorpusLimit));
    return s;
  }();
  static const std::string binary = [] {
    std::string s;
    gather("/usr/lib/x86_64-linux-gnu", isSharedLibrary, s);
    s.resize(std::min(s.size(), kCorpusLimit));
    return s;
  }();
  return which == 0 ? text : binary;
}
const char* corpusName(int which) { return which == 0 ? "text" : "binary"; }

template <class Fn>
void eachBlock(const std::string& data, Fn fn) {
  for (size_t at = 0; at + oxarchive::kBlockSize <= data.size(); at += oxarchive::kBlockSize)
    fn(reinterpret_cast<const uint8_t*>(data.data() + at), oxarchive::kBlockSize);
}

std::map<std::string, double> gStoredShare;  // "<path>/<corpus>" -> stored / original

// ---- writing ----------------------------------------------------------------

void BM_WriteZstd(benchmark::State& state) {
  const std::string& data = corpus(static_cast<int>(state.range(0)));
  std::unique_ptr<ZSTD_CCtx, oxarchive::FreeCCtx> cctx(ZSTD_createCCtx());
  std::vector<uint8_t> out;
  size_t stored = 0, original = 0;
  for (auto _ : state) {
    stored = original = 0;
    eachBlock(data, [&](const uint8_t* p, size_t n) {
      if (!oxarchive::zstdCompressBlock(cctx.get(), oxarchive::kZstdLevel, p, n, out))
        state.SkipWithError("zstd failed");
      stored += out.size();
      original += n;
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original));
  gStoredShare[std::string("zstd/") + corpusName(static_cast<int>(state.range(0)))] =
      double(stored) / double(original);
}

void BM_WriteLzCrc(benchmark::State& state) {
  const std::string& data = corpus(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out;
  size_t stored = 0, original = 0;
  uint32_t crc = 0;
  for (auto _ : state) {
    stored = original = 0;
    eachBlock(data, [&](const uint8_t* p, size_t n) {
      crc = oxarchive::crc32Update(crc, p, n);
      lzCompress(p, n, out);
      stored += out.size() < n ? out.size() : n;  // version 1 stored what LZ did not shrink
      original += n;
    });
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original));
  gStoredShare[std::string("lz/") + corpusName(static_cast<int>(state.range(0)))] =
      double(stored) / double(original);
}

// ---- reading ----------------------------------------------------------------

void BM_ReadZstd(benchmark::State& state) {
  const std::string& data = corpus(static_cast<int>(state.range(0)));
  std::unique_ptr<ZSTD_CCtx, oxarchive::FreeCCtx> cctx(ZSTD_createCCtx());
  std::unique_ptr<ZSTD_DCtx, oxarchive::FreeDCtx> dctx(ZSTD_createDCtx());
  std::vector<std::vector<uint8_t>> frames;
  eachBlock(data, [&](const uint8_t* p, size_t n) {
    frames.emplace_back();
    oxarchive::zstdCompressBlock(cctx.get(), oxarchive::kZstdLevel, p, n, frames.back());
  });
  std::vector<uint8_t> plain;
  for (auto _ : state) {
    for (const auto& f : frames)
      if (!oxarchive::zstdDecompressBlock(dctx.get(), f.data(), f.size(), oxarchive::kBlockSize,
                                          plain))
        state.SkipWithError("zstd block refused");
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * frames.size() * oxarchive::kBlockSize));
}

void BM_ReadLzCrc(benchmark::State& state) {
  const std::string& data = corpus(static_cast<int>(state.range(0)));
  std::vector<std::vector<uint8_t>> blocks;
  eachBlock(data, [&](const uint8_t* p, size_t n) {
    blocks.emplace_back();
    lzCompress(p, n, blocks.back());
  });
  std::vector<uint8_t> plain;
  uint32_t crc = 0;
  for (auto _ : state) {
    for (const auto& b : blocks) {
      if (!oxarchive::lzDecompress(b.data(), b.size(), oxarchive::kBlockSize, plain))
        state.SkipWithError("LZ block refused");
      crc = oxarchive::crc32Update(crc, plain.data(), plain.size());
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * blocks.size() * oxarchive::kBlockSize));
}

BENCHMARK(BM_WriteZstd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLzCrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadZstd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLzCrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void printSummary(const oxbench::RatioReporter& r) {
  for (int which = 0; which < 2; ++which) {
    const std::string arg = "/" + std::to_string(which);
    const double wz = r.time("BM_WriteZstd" + arg), wl = r.time("BM_WriteLzCrc" + arg);
    const double rz = r.time("BM_ReadZstd" + arg), rl = r.time("BM_ReadLzCrc" + arg);
    const char* name = corpusName(which);
    const double mib = double(corpus(which).size() / oxarchive::kBlockSize);
    if (wz <= 0 || wl <= 0 || rz <= 0 || rl <= 0) continue;
    // Adjusted times are in the unit set above: milliseconds for the whole corpus.
    std::printf("%s (%.0f MiB): write zstd %.0f MiB/s, LZ+CRC-32 %.0f MiB/s, %.2fx faster\n", name,
                mib, mib * 1000 / wz, mib * 1000 / wl, wl / wz);
    std::printf("%s: read zstd %.0f MiB/s, LZ+CRC-32 %.0f MiB/s, %.2fx faster\n", name,
                mib * 1000 / rz, mib * 1000 / rl, rl / rz);
    std::printf("%s: stored share zstd %.1f %%, LZ %.1f %%\n", name,
                100 * gStoredShare["zstd/" + std::string(name)],
                100 * gStoredShare["lz/" + std::string(name)]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
