/*
 * Checks that two processes sharing nothing but names and a key can pass a word each way. The
 * parent creates both semaphores and the memory before it forks, so the child finds them in place.
 * The word lies at offset 0 and the reply at offset 8, and each side posts a semaphore only after
 * its write, so the other never reads too early.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "support/SingleThread.h"
#include "sync_fixture.h"

namespace {

using synctest::InstanceTest;
using HandshakeTest = InstanceTest;

// The child's side, by names and key only, as a peer process would do it.
// Exit codes tell the parent which step failed.
int answer(key_t key) {
  int error = 0;
  if (!OXSemaphorUtil::waitForResource("hs_request", 10000, error)) return 10;
  void* area = OXSharedMemUtil::getSharedMemory(key, error);
  if (area == nullptr) return 11;
  int64_t word = 0;
  memcpy(&word, area, sizeof word);
  const int64_t reply = word * 2 + 1;
  memcpy(static_cast<char*>(area) + 8, &reply, sizeof reply);
  // The child lets go of the area before it posts the answer, so the parent's own delete comes
  // after this one.
  if (!OXSharedMemUtil::deleteSharedMemory(area, error, 0)) return 12;
  if (!OXSemaphorUtil::releaseResource("hs_answer", error)) return 13;
  return 0;
}

TEST_F(HandshakeTest, TwoProcessesExchangeAWordThroughSemaphoresAndSharedMemory) {
  const key_t key = testKey("handshake");
  OXSemaphoreHandle request = nullptr, reply = nullptr;
  int handle = 0, error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(request, "hs_request", error, 1));
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(reply, "hs_answer", error, 1));
  void* area = OXSharedMemUtil::createSharedMemory(key, handle, 1320, error);
  ASSERT_NE(area, nullptr);

  ASSERT_EQ(0u, oxtest::otherThreads()) << "the child below runs library code";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from returning into GoogleTest, running the remaining tests or flushing
  // output buffers copied from the parent.
  if (child == 0) _exit(answer(key));

  // The child must be blocked on the request, not racing ahead.
  EXPECT_FALSE(OXSemaphorUtil::waitForResource(reply, 100, error));
  // 110 is ETIMEDOUT on Linux.
  EXPECT_EQ(error, 110);

  // The value needs more than 32 bits, so a truncated copy would show. The expected reply is
  // 0x2468ACF121.
  const int64_t word = 0x1234567890LL;
  memcpy(area, &word, sizeof word);
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(request, error));
  EXPECT_TRUE(OXSemaphorUtil::waitForResource(reply, 10000, error)) << error;
  int64_t got = 0;
  memcpy(&got, static_cast<char*>(area) + 8, sizeof got);
  EXPECT_EQ(got, word * 2 + 1);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(OXSharedMemUtil::deleteSharedMemory(area, error, handle));
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(request));
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(reply));
}

}  // namespace
