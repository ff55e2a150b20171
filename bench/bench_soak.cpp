// Soak: many agents against the reference peers for a while (default 200
// agents for 60 s; bench_soak AGENTS SECONDS), with periodic and acknowledged
// updates, running checks, stream requests and releases, and stops through
// OXD. Prints what the agents counted beside what the peers received, and
// descriptors and resident memory before and after. Exits 1 when anything was
// lost or a descriptor stayed behind.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/SoakRun.h"

int main(int argc, char** argv) {
  oxtest::SoakOptions opt;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) continue;  // options of the benchmark runner
    (positional++ == 0 ? opt.agents : opt.seconds) = std::atoi(argv[i]);
  }
  if (opt.agents < 1 || opt.seconds < 1) {
    std::fprintf(stderr, "usage: %s [AGENTS [SECONDS]]\n", argv[0]);
    return 2;
  }
  oxpeers::LocalInstallation inst;
  if (!inst.ok()) {
    std::fprintf(stderr, "installation: %s\n", inst.error().c_str());
    return 1;
  }
  std::printf("soak: %d agents for %d s\n", opt.agents, opt.seconds);
  const oxtest::SoakResult r = oxtest::runSoak(inst, opt);
  std::printf("%-26s %12s %12s\n", "", "agents", "peers");
  for (const oxtest::SoakCount& c : r.counts)
    std::printf("%-26s %12llu %12llu%s\n", c.what, static_cast<unsigned long long>(c.client),
                static_cast<unsigned long long>(c.peer), c.client == c.peer ? "" : "  LOST");
  std::printf("failed calls %llu, stream requests refused by the pool %llu\n",
              static_cast<unsigned long long>(r.failedCalls),
              static_cast<unsigned long long>(r.refusedStreams));
  std::printf("descriptors %zu -> %zu, resident memory %ld kB -> %ld kB\n", r.descriptorsBefore,
              r.descriptorsAfter, r.rssKbBefore, r.rssKbAfter);
  return r.lossless() && r.failedCalls == 0 && r.descriptorsAfter <= r.descriptorsBefore ? 0 : 1;
}
