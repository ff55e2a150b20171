// OXD as the granting side: the request id parser and the delivery of a
// grant into an agent's shared memory and semaphore, including the requests
// it must refuse without writing anything.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "peers/common/PeerLog.h"
#include "peers/oxd/OxdGrant.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "streams/StreamTestSupport.h"

namespace oxtest {
namespace {

// The two largest values that fit are used on purpose: 4294967295 is the top of 32 unsigned bits
// and 2147483647 the top of 31 bits. One more in either place is refused in the next test. The
// semaphore name is the text before the dollar sign, so the key is not part of it.
TEST(StreamRequestIdTest, ParsesTheFourNumbers) {
  oxpeers::StreamRequestId id;
  const char text[] = "42_1234_4294967295_WAIT$2147483647";
  ASSERT_TRUE(oxpeers::parseStreamRequestId(text, sizeof text, id));
  EXPECT_EQ(id.jobId, 42);
  EXPECT_EQ(id.processId, 1234);
  EXPECT_EQ(id.number, 4294967295u);
  EXPECT_EQ(id.key, 2147483647);
  EXPECT_EQ(id.semaphoreName, "42_1234_4294967295_WAIT");
}

TEST(StreamRequestIdTest, RefusesMalformedIds) {
  const char* cases[] = {
      "",
      "42_1234_7_WAIT",             // no key
      "42_1234_7_WAIT$",            // empty key
      "42_1234_7_WAIT$0",           // key 0 is never drawn
      "42_1234_7_WAIT$2147483648",  // key beyond 31 bits
      "42_1234_7_WAIT$12x",         // something after the key
      "42_1234_7_WAIT$-5",
      "-42_1234_7_WAIT$5",               // digits only
      "0_1234_7_WAIT$5",                 // no job 0
      "9223372036854775808_1_7_WAIT$5",  // job id beyond 64 bits
      "42_2147483648_7_WAIT$5",          // process id beyond 31 bits
      "42_0_7_WAIT$5",
      "42_1234_4294967296_WAIT$5",  // number beyond 32 bits
      "42_1234_7_wait$5",
      "42__7_WAIT$5",
      "42_1234_7_WAIT$5$6",
      "42_1234_../x_WAIT$5",
      "42_1234_7_WAIT 5",
  };
  for (const char* text : cases) {
    oxpeers::StreamRequestId id;
    std::string why;
    EXPECT_FALSE(oxpeers::parseStreamRequestId(text, std::strlen(text) + 1, id, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // Too long as a whole, and a field that is not terminated within its width.
  const std::string tooLong = "1_1_1_WAIT$1" + std::string(250, '0');
  oxpeers::StreamRequestId id;
  EXPECT_FALSE(oxpeers::parseStreamRequestId(tooLong.c_str(), tooLong.size() + 1, id));
  char unterminated[8];
  std::memcpy(unterminated, "1_1_1_WA", 8);
  EXPECT_FALSE(oxpeers::parseStreamRequestId(unterminated, sizeof unterminated, id));
  EXPECT_FALSE(oxpeers::parseStreamRequestId(nullptr, 10, id));
}

// An agent's request objects, made the way the library makes them.
class GrantTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    semaphoreName_ = "7_" + std::to_string(getpid()) + "_99_WAIT";
    int error = 0;
    ASSERT_TRUE(OXSemaphorUtil::createSemaphor(semaphore_, semaphoreName_.c_str(), error, 1));
    key_ = OXSharedMemUtil::keyForName(semaphoreName_.c_str());
    area_ = OXSharedMemUtil::createSharedMemory(key_, handle_,
                                                sizeof(JMNWAllocateStreamsResponse80), error);
    ASSERT_NE(area_, nullptr) << error;
    requestId_ = semaphoreName_ + "$" + std::to_string(key_);
  }
  void TearDown() override {
    int error = 0;
    OXSemaphorUtil::destroySemaphor(semaphore_, error);
    if (area_) OXSharedMemUtil::deleteSharedMemory(area_, error, handle_);
    PeerFixture::TearDown();
  }

  static JMNWAllocateStreamsResponse80 grant(int64_t jobId) {
    JMNWAllocateStreamsResponse80 g;
    // Clearing the whole record first gives the fields not set below, and any padding, a known
    // value.
    std::memset(&g, 0, sizeof g);
    g.jobId = jobId;
    g.grantValue = 3;
    g.rcId = 12;
    g.errorCode = 0;
    std::strcpy(g.grantText, "granted");
    std::memset(g.errorText, 'e', sizeof g.errorText);  // not terminated by the sender
    g.reservationId = 5;
    return g;
  }

  // A successful wait uses up the release, so a second call returns true only if the semaphore was
  // released again. The default wait of 0 ms merely looks at the current state.
  bool semaphoreReleased(uint32_t waitMs = 0) {
    int error = 0;
    return OXSemaphorUtil::waitForResource(semaphore_, waitMs, error);
  }

  // Relies on a new area reading as zeros, and reads the full size of a grant. It must not be used
  // on the 100-byte area of the too-small test, which has its own loop.
  bool areaUntouched() const {
    const auto* bytes = static_cast<const unsigned char*>(area_);
    for (size_t i = 0; i < sizeof(JMNWAllocateStreamsResponse80); ++i)
      if (bytes[i] != 0) return false;
    return true;
  }

  oxpeers::PeerLog log_{""};
  // granting_ is constructed from log_, so log_ has to stay declared before it.
  oxpeers::OxdGrant granting_{log_};
  std::string semaphoreName_, requestId_;
  OXSemaphoreHandle semaphore_ = nullptr;
  key_t key_ = 0;
  int handle_ = 0;
  void* area_ = nullptr;
};

TEST_F(GrantTest, WritesTheWholeGrantThenReleasesTheSemaphoreOnce) {
  const JMNWAllocateStreamsResponse80 g = grant(7);
  const oxpeers::GrantOutcome first =
      granting_.deliver(7, requestId_.c_str(), requestId_.size() + 1, g);
  EXPECT_EQ(first.errorCode, oxpeers::kGrantDelivered) << first.text;
  ASSERT_TRUE(semaphoreReleased());

  const auto* written = static_cast<const JMNWAllocateStreamsResponse80*>(area_);
  EXPECT_EQ(written->jobId, 7);
  EXPECT_EQ(written->grantValue, 3);
  EXPECT_EQ(written->rcId, 12);
  EXPECT_EQ(written->errorCode, 0);
  EXPECT_STREQ(written->grantText, "granted");
  // The sender filled errorText with 'e' to the last byte. A length of one less than the field
  // shows that delivery put a terminator in the last byte and kept the rest.
  EXPECT_EQ(strnlen(written->errorText, sizeof written->errorText), sizeof written->errorText - 1);
  EXPECT_EQ(written->reservationId, 5);

  // The same grant again must not release the semaphore a second time.
  const oxpeers::GrantOutcome again =
      granting_.deliver(7, requestId_.c_str(), requestId_.size() + 1, g);
  EXPECT_EQ(again.errorCode, oxpeers::kGrantErrDelivered);
  // The first release was already taken by the ASSERT above, so a true result here could only come
  // from a second one.
  EXPECT_FALSE(semaphoreReleased());
}

// Names and keys are drawn from the time and rand(), so a later request may
// meet the name of an earlier one; it must still get its grant.
TEST_F(GrantTest, NameOfAnEarlierRequestIsGrantedAgainOnceItsObjectsAreNew) {
  ASSERT_EQ(granting_.deliver(7, requestId_.c_str(), requestId_.size() + 1, grant(7)).errorCode,
            oxpeers::kGrantDelivered);
  int error = 0;
  // Both objects are replaced under the same name and key while granting_ lives on. Whatever it
  // remembers about the first delivery must not make it answer kGrantErrDelivered for the new
  // objects.
  OXSemaphorUtil::destroySemaphor(semaphore_, error);
  OXSharedMemUtil::deleteSharedMemory(area_, error, handle_);
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(semaphore_, semaphoreName_.c_str(), error, 1));
  area_ = OXSharedMemUtil::createSharedMemory(key_, handle_, sizeof(JMNWAllocateStreamsResponse80),
                                              error);
  ASSERT_NE(area_, nullptr);
  const oxpeers::GrantOutcome outcome =
      granting_.deliver(7, requestId_.c_str(), requestId_.size() + 1, grant(7));
  EXPECT_EQ(outcome.errorCode, oxpeers::kGrantDelivered) << outcome.text;
  EXPECT_TRUE(semaphoreReleased());
}

TEST_F(GrantTest, RefusesWithoutWritingAnything) {
  const std::string otherSemaphore =
      "7_" + std::to_string(getpid()) + "_98_WAIT$" + std::to_string(key_);
  const std::string missingArea = semaphoreName_ + "$" + std::to_string(key_ == 1 ? 2 : key_ - 1);
  struct Case {
    const char* name;
    int64_t jobId;
    std::string requestId;
    int32_t code;
  } cases[] = {
      {"malformed", 7, "7_1_1_WAIT", oxpeers::kGrantErrMalformed},
      {"another job", 8, requestId_, oxpeers::kGrantErrMalformed},
      {"no such semaphore", 7, otherSemaphore, oxpeers::kGrantErrNoObject},
      {"no such area", 7, missingArea, oxpeers::kGrantErrNoObject},
  };
  for (const Case& c : cases) {
    const oxpeers::GrantOutcome outcome =
        granting_.deliver(c.jobId, c.requestId.c_str(), c.requestId.size() + 1, grant(c.jobId));
    EXPECT_EQ(outcome.errorCode, c.code) << c.name << ": " << outcome.text;
    EXPECT_TRUE(areaUntouched()) << c.name;
    EXPECT_FALSE(semaphoreReleased()) << c.name;
  }
}

TEST_F(GrantTest, RefusesAnAreaTooSmallForAGrant) {
  int error = 0;
  OXSharedMemUtil::deleteSharedMemory(area_, error, handle_);
  // The same key is used again, so the request id still finds an area and only its size of 100
  // bytes is wrong.
  area_ = OXSharedMemUtil::createSharedMemory(key_, handle_, 100, error);
  ASSERT_NE(area_, nullptr);
  const oxpeers::GrantOutcome outcome =
      granting_.deliver(7, requestId_.c_str(), requestId_.size() + 1, grant(7));
  EXPECT_EQ(outcome.errorCode, oxpeers::kGrantErrAreaTooSmall);
  const auto* bytes = static_cast<const unsigned char*>(area_);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_FALSE(semaphoreReleased());
}

// ---- Through the peers -------------------------------------------------------

TEST_F(StreamTest, GrantOxdCannotDeliverGoesToTheNextRequest) {
  pool().setStreamCount(4, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  // Two agents wait; the first gives up its request objects before the grant.
  oxpeers::CreatedJob jobA = createJob(), jobB = createJob();
  StreamClient a, b;
  ASSERT_TRUE(a.initialize(hubmasterName().c_str(), jobA.jobId, OXS_PLATFORMTYPE_CLIENT,
                           jobA.token.c_str()));
  ASSERT_TRUE(b.initialize(hubmasterName().c_str(), jobB.jobId, OXS_PLATFORMTYPE_CLIENT,
                           jobB.token.c_str()));
  ASSERT_TRUE(a.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  ASSERT_TRUE(b.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  a.freeOpenHandles();

  ASSERT_TRUE(stream_.freeStreams(0, false));
  bool timedOut = true;
  int rcId = 0;
  EXPECT_TRUE(b.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, 5000));
  EXPECT_FALSE(timedOut);
  EXPECT_GT(rcId, 0);
  ASSERT_TRUE(pool().waitForDeliveries(2, 5000));
  const oxpeers::StreamJobView viewA = streams(jobA.jobId);
  ASSERT_EQ(viewA.grants.size(), 1u);
  EXPECT_EQ(viewA.grants[0].deliveryCode, oxpeers::kGrantErrNoObject);
  EXPECT_TRUE(viewA.heldStreams.empty());
  EXPECT_EQ(streams(jobB.jobId).heldStreams, std::vector<int64_t>{rcId});
}

}  // namespace
}  // namespace oxtest
