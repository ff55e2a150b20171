// The short form of the soak (bench/bench_soak runs it for a minute with 200
// agents): every call an agent saw succeed reached its peer, and the agents
// leave no descriptor behind.

#include <gtest/gtest.h>

#include "support/SoakRun.h"

namespace oxtest {
namespace {

TEST(Soak, TwentyAgentsForFiveSecondsLoseNothing) {
  oxpeers::LocalInstallation inst;
  ASSERT_TRUE(inst.ok()) << inst.error();
  SoakOptions opt;
  opt.agents = 20;
  opt.seconds = 5;
  opt.streamsPerJobType = 10;
  const SoakResult r = runSoak(inst, opt);
  for (const SoakCount& c : r.counts) {
    EXPECT_EQ(c.client, c.peer) << c.what;
    EXPECT_GT(c.client, 0u) << c.what;
  }
  EXPECT_EQ(r.failedCalls, 0u);
  EXPECT_LE(r.descriptorsAfter, r.descriptorsBefore);
}

}  // namespace
}  // namespace oxtest
