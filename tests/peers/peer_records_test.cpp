// The records only the peers speak live in the peers and join the codec's
// table when a peer starts; an agent's library never knows them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "peers/records/PeerConsoleRecords.h"
#include "peers/records/PeerControlRecords.h"
#include "peers/records/PeerRecords.h"
#include "peers/records/PeerStreamRecords.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

// Exit codes of the child below, one per check, so a failure names itself.
enum : int {
  kAllHeld = 0,
  kLibraryKnewAPeerCode = 1,
  kPeerCodeMissing = 2,
  kSecondRegistrationChangedTheTable = 3,
};

// Works only in a process where no peer has registered yet, and the order of the steps matters:
// look at the untouched table, register, look the codes up, register again. The first check that
// fails decides the code returned.
int peerRecordsJoinTheTableOnlyWhenRegistered() {
  for (const oxwire::RecordDesc* d : oxwire::allRecords())
    if (d->type >= 0x7F000000u) return kLibraryKnewAPeerCode;
  oxpeers::registerPeerRecords();
  for (uint32_t type : {JMNWPeerStopJob::kType, JMNWPeerStopJobReply::kType,
                        JMNWPeerStreamGrant::kType, JMNWPeerStreamGrantReply::kType,
                        JMNWPeerConsoleRequest::kType, JMNWPeerConsoleReply::kType})
    if (oxwire::findRecord(type) == nullptr) return kPeerCodeMissing;
  // Taken between the two registrations. The generation is compared as well as the size, since a
  // table could change and keep its length.
  const size_t size = oxwire::allRecords().size();
  const uint64_t generation = oxwire::recordTableGeneration();
  oxpeers::registerPeerRecords();
  if (oxwire::allRecords().size() != size || oxwire::recordTableGeneration() != generation)
    return kSecondRegistrationChangedTheTable;
  return kAllHeld;
}

// Other tests of this program start peers; a fresh process shows the table
// as an agent has it.
TEST(PeerRecords, JoinTheTableOnlyWhenAPeerRegistersThem) {
  // This style runs the test program anew for the child. A plain fork would copy a table that
  // earlier tests may already have filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(peerRecordsJoinTheTableOnlyWhenRegistered()),
              ::testing::ExitedWithCode(kAllHeld), "");
}

// 8 + 4 + 4 = 16 bytes; pad12 names the four bytes at offset 12 that the compiler would otherwise
// add unseen to align jobId.
struct Lone {
  static constexpr uint32_t kType = 0x7F0009F1;
  int64_t jobId;
  int32_t code;
  uint32_t pad12;
};

TEST(PeerRecords, AFamilyWithATakenCodeOrABrokenDescriptorIsRefusedWhole) {
  static constexpr oxwire::FieldDesc kFields[] = {OXWIRE_I64(Lone, jobId), OXWIRE_I32(Lone, code)};
  static constexpr oxwire::PadDesc kPadding[] = {OXWIRE_PAD(Lone, pad12)};
  // The first entry is valid and its code free; only the second clashes. If entries were added one
  // at a time, the first would stay behind and findRecord below would return it.
  static const oxwire::RecordDesc kTakesTheAckCode[] = {
      OXWIRE_RECORD_PADDED(Lone, Lone::kType, kFields, kPadding),
      OXWIRE_RECORD_PADDED(Lone, JMNWAck::kType, kFields, kPadding),
  };
  // Leaves the bytes at offset 12 undescribed.
  static const oxwire::RecordDesc kForgetsThePadding[] = {
      OXWIRE_RECORD(Lone, Lone::kType, kFields),
  };
  // Neither code is in the table yet, so this clash shows only when the family is compared with
  // itself.
  static const oxwire::RecordDesc kOneCodeTwice[] = {
      OXWIRE_RECORD_PADDED(Lone, Lone::kType, kFields, kPadding),
      OXWIRE_RECORD_PADDED(Lone, Lone::kType, kFields, kPadding),
  };
  const struct {
    const char* name;
    const oxwire::RecordDesc* family;
    size_t count;
    const char* why;
  } cases[] = {
      {"code of a library record", kTakesTheAckCode, 2, "is taken by JMNWAck"},
      {"padding not listed", kForgetsThePadding, 1, "neither a field nor padding"},
      {"one code twice in the family", kOneCodeTwice, 2, "is taken by Lone"},
  };
  for (const auto& c : cases) {
    const size_t before = oxwire::allRecords().size();
    std::string why;
    EXPECT_FALSE(oxwire::addRecordFamily(c.family, c.count, &why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(oxwire::allRecords().size(), before) << c.name;
    EXPECT_EQ(oxwire::findRecord(Lone::kType), nullptr) << c.name;
  }
}

// An added family stays in the table for the rest of the process. That is why this test takes
// kType + 1: the test above expects to find nothing under kType, whichever of the two runs first.
TEST(PeerRecords, AnAddedFamilyIsEncodedAndDecodedLikeTheLibrarysOwn) {
  static constexpr oxwire::FieldDesc kFields[] = {OXWIRE_I64(Lone, jobId), OXWIRE_I32(Lone, code)};
  static constexpr oxwire::PadDesc kPadding[] = {OXWIRE_PAD(Lone, pad12)};
  // The table points to this very descriptor, as the check on desc shows, so it must be static and
  // outlive the test.
  static const oxwire::RecordDesc kFamily[] = {
      OXWIRE_RECORD_PADDED(Lone, Lone::kType + 1, kFields, kPadding)};
  std::string why;
  ASSERT_TRUE(oxwire::addRecordFamily(kFamily, 1, &why)) << why;
  const oxwire::RecordDesc* desc = oxwire::findRecord(Lone::kType + 1);
  ASSERT_EQ(desc, &kFamily[0]);
  Lone sent{77, -5, 0};
  std::vector<uint8_t> wire;
  ASSERT_TRUE(oxwire::encodeRecord(*desc, &sent, sizeof sent, wire, &why)) << why;
  // 8 bytes for jobId and 4 for code, against 16 in memory.
  EXPECT_EQ(wire.size(), 12u);  // the padding does not travel
  Lone back{};
  ASSERT_TRUE(oxwire::decodeRecord(*desc, wire.data(), wire.size(), &back, sizeof back, &why))
      << why;
  EXPECT_EQ(back.jobId, 77);
  EXPECT_EQ(back.code, -5);
}

}  // namespace
