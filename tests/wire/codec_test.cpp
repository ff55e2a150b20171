/*
 * Checks the record table, the codec and the frame header parser, both against hand-written bytes
 * and over every registered descriptor. Bytes spells out expected or broken payloads, while
 * RecordGen fills records that then go through encode, decode and back. The broad tests cut,
 * lengthen or flip those encodings and expect either a good decode, whose members the test must
 * free, or a refusal that leaves the receive area all zero. Sizes in the table tests are those of
 * the structs in memory, not of the payloads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/ControlRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"
#include "platform/wire/records/StreamRecords.h"
#include "wire/RecordGen.h"

namespace {

using oxwire::RecordDesc;

// Payload builder for hand-written (hostile) inputs.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u32(uint32_t x) {
    // The highest byte goes first, so 0x130000ac becomes 13 00 00 ac.
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
    return *this;
  }
  Bytes& u64(uint64_t x) {
    return u32(static_cast<uint32_t>(x >> 32)).u32(static_cast<uint32_t>(x));
  }
  Bytes& raw(const std::string& s, bool pad = true) {
    // Padding fills up to a multiple of 4 counted from the start of v. That matches the codec as
    // long as everything before it is also a multiple of 4; "tok" gets one zero, "abcd" none.
    v.insert(v.end(), s.begin(), s.end());
    while (pad && v.size() % 4 != 0) v.push_back(0);
    return *this;
  }
};

std::vector<uint8_t> encode(const RecordDesc& d, const void* rec) {
  std::vector<uint8_t> out;
  std::string why;
  // A failure is only recorded, and the test goes on with whatever is in out.
  EXPECT_TRUE(oxwire::encodeRecord(d, rec, d.size, out, &why)) << d.name << ": " << why;
  return out;
}

// Used on the receive area after a refused decode: if all bytes are zero, no pointer is left in it
// that the caller would have to free.
bool allZero(const std::vector<uint8_t>& area) {
  for (uint8_t b : area)
    if (b != 0) return false;
  return true;
}

const RecordDesc& desc(uint32_t type) {
  const RecordDesc* d = oxwire::findRecord(type);
  // ASSERT_NE cannot be used in a function that returns a value. An unknown type is recorded as a
  // failure, and the static empty descriptor keeps the returned reference valid.
  EXPECT_NE(d, nullptr) << std::hex << type;
  static const RecordDesc kEmpty{0, "none", 0, nullptr, 0, nullptr, 0};
  return d != nullptr ? *d : kEmpty;
}

// ---- the table --------------------------------------------------------------

TEST(RecordTable, EveryDescriptorFollowsTheLayoutRulesAndTypesAreUnique) {
  const auto& all = oxwire::allRecords();
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) {
    std::string why;
    EXPECT_TRUE(oxwire::checkRecordDesc(*all[i], &why)) << why;
    // Comparing neighbours finds duplicates that stand side by side. The lookup below covers the
    // others, since one code can lead back to only one of two entries.
    if (i > 0) {
      EXPECT_NE(all[i - 1]->type, all[i]->type) << all[i]->name << " shares its type code";
    }
    EXPECT_EQ(oxwire::findRecord(all[i]->type), all[i]) << all[i]->name;
  }
}

TEST(RecordTable, KnowsEveryCoreStreamControlAndIndexRestoreCode) {
  struct Case {
    uint32_t type;
    uint32_t size;
  };
  // Each pair is a type code and the struct's size in memory. A payload can be shorter or longer,
  // because texts and arrays are pointers in the struct but travel inline.
  const Case cases[] = {
      {0x130000ac, 4},   {0x130000b8, 1040}, {0x130000bd, 8},    {0x1300002d, 0},
      {0x130000c9, 160}, {0x1300010f, 96},   {0x130000b2, 104},  {0x13000082, 16},
      {0x130000e3, 88},  {0x13000119, 72},   {0x130000af, 360},  {0x13000047, 8},
      {0x13000048, 8},   {0x130000c2, 72},   {0x130000ee, 16},   {0x130000a1, 16},
      {0x130000e4, 8},   {0x130000e5, 4},    {0x130000eb, 32},   {0x130000fd, 16},
      {0x130000ec, 16},  {0x130000ed, 24},   {0x130000fb, 24},   {0x130000fc, 8},
      {0x130000ff, 24},  {0x13000100, 4},    {0x13000040, 16},   {0x1300003b, 16},
      {0x13000081, 16},  {0x1300010b, 928},  {0x130000a4, 1032}, {0x130000b4, 96},
      {0x130000c4, 96},  {0x13000052, 4},    {0x130000a8, 16},   {0x130000d3, 24},
      {0x130000ae, 24},  {0x13000108, 624},  {0x1300010a, 536},  {0x130000ce, 880},
      {0x130000cf, 880}, {0x130000ad, 1040}, {0x130000c8, 40},   {0x13000004, 16},
  };
  for (const Case& c : cases) {
    const RecordDesc* d = oxwire::findRecord(c.type);
    // Must stop the test on null, as the next line reads through d.
    ASSERT_NE(d, nullptr) << std::hex << c.type;
    EXPECT_EQ(d->size, c.size) << d->name;
  }
}

TEST(RecordTable, UnknownTypesHaveNoDescriptor) {
  for (uint32_t t : {0u, 0x13000000u, 0x130003ffu, 0x13000400u, 0x7f000001u, 0xffffffffu})
    EXPECT_EQ(oxwire::findRecord(t), nullptr) << std::hex << t;
}

// A descriptor that forgets a member: the middle field is in the struct but
// not in the list, so without the coverage check it passes the order,
// overlap and size rules and travels as zeros.
struct ThreeFields {
  int64_t jobId;
  int32_t count;
  uint32_t pad12;
  int64_t total;
};
// The fault texts below quote byte offsets, which rest on this layout: jobId 0..8, count 8..12,
// pad12 12..16, total 16..24.
static_assert(sizeof(ThreeFields) == 24, "layout");

TEST(RecordTable, EveryByteOfTheStructIsAFieldOrPadding) {
  using S = ThreeFields;
  static constexpr oxwire::FieldDesc kAll[] = {OXWIRE_I64(S, jobId), OXWIRE_I32(S, count),
                                               OXWIRE_I64(S, total)};
  // Without count, bytes 8..12 belong to nothing, and the check names the gap by the entry that
  // follows it, here pad12.
  static constexpr oxwire::FieldDesc kNoCount[] = {OXWIRE_I64(S, jobId), OXWIRE_I64(S, total)};
  static constexpr oxwire::FieldDesc kNoTotal[] = {OXWIRE_I64(S, jobId), OXWIRE_I32(S, count)};
  // Listing pad12 as a field is sound on its own, as every byte is then covered once; together
  // with kPad the same four bytes are claimed twice.
  static constexpr oxwire::FieldDesc kPadAsField[] = {OXWIRE_I64(S, jobId), OXWIRE_I32(S, count),
                                                      OXWIRE_U32(S, pad12), OXWIRE_I64(S, total)};
  static constexpr oxwire::PadDesc kPad[] = {OXWIRE_PAD(S, pad12)};
  static constexpr oxwire::PadDesc kPadTwice[] = {OXWIRE_PAD(S, pad12), OXWIRE_PAD(S, pad12)};
  const struct {
    const char* name;
    RecordDesc desc;
    const char* fault;  // null: the descriptor is sound
  } cases[] = {
      {"fields and padding", OXWIRE_RECORD_PADDED(S, 1, kAll, kPad), nullptr},
      {"padding sent as a reserved field", OXWIRE_RECORD(S, 1, kPadAsField), nullptr},
      {"padding left out", OXWIRE_RECORD(S, 1, kAll), "bytes 12..16 before total"},
      {"middle field left out", OXWIRE_RECORD_PADDED(S, 1, kNoCount, kPad),
       "bytes 8..12 before pad12"},
      {"last field left out", OXWIRE_RECORD_PADDED(S, 1, kNoTotal, kPad),
       "bytes 16..24 at the end"},
      {"padding also listed as a field", OXWIRE_RECORD_PADDED(S, 1, kPadAsField, kPad),
       "pad12 overlaps"},
      {"padding listed twice", OXWIRE_RECORD_PADDED(S, 1, kAll, kPadTwice), "pad12 overlaps"},
  };
  for (const auto& c : cases) {
    std::string why;
    const bool sound = oxwire::checkRecordDesc(c.desc, &why);
    if (c.fault == nullptr) {
      EXPECT_TRUE(sound) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(sound) << c.name;
      // Looks for the fault text inside the message, so a descriptor refused for some other reason
      // does not pass.
      EXPECT_NE(why.find(c.fault), std::string::npos) << c.name << ": " << why;
    }
  }
}

// ---- exact bytes --------------------------------------------------------------

TEST(RecordCodec, TextReferenceDistinguishesAbsentFromEmpty) {
  struct Case {
    const char* text;
    std::vector<uint8_t> tail;
  };
  // The tail is what follows the job id. An absent text is a lone flag 0. A present one is flag 1,
  // the length and the bytes, so "ab" gives 1, 2, 'a', 'b' and two zeros, where the length leaves
  // out the padding.
  const Case cases[] = {
      {nullptr, Bytes().u32(0).v},
      {"", Bytes().u32(1).u32(0).v},
      {"ab", Bytes().u32(1).u32(2).raw("ab").v},
      {"abcd", Bytes().u32(1).u32(4).raw("abcd").v},
  };
  for (const Case& c : cases) {
    JMNWMediaAgentUpdate rec{};
    rec.jobId = -2;
    rec.mediaAgentName = const_cast<char*>(c.text);
    std::vector<uint8_t> want = Bytes().u64(static_cast<uint64_t>(-2)).v;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(encode(desc(JMNWMediaAgentUpdate::kType), &rec), want)
        << (c.text ? c.text : "(absent)");

    JMNWMediaAgentUpdate back{};
    std::string why;
    // Decodes the hand-written bytes and not the encoder's output, so an error made alike in both
    // directions would still show.
    ASSERT_TRUE(oxwire::decodeRecord(desc(JMNWMediaAgentUpdate::kType), want.data(), want.size(),
                                     &back, sizeof back, &why))
        << why;
    EXPECT_EQ(back.jobId, -2);
    if (c.text == nullptr) {
      EXPECT_EQ(back.mediaAgentName, nullptr);
    } else {
      ASSERT_NE(back.mediaAgentName, nullptr);
      EXPECT_STREQ(back.mediaAgentName, c.text);
    }
    // The decoded text is the record's own allocation and is freed here. The one in rec is a
    // literal and must not go through this call.
    oxwire::freeRecordMembers(desc(JMNWMediaAgentUpdate::kType), &back);
    EXPECT_EQ(back.mediaAgentName, nullptr);
  }
}

TEST(RecordCodec, CountedArrayAndBlobCarryNoLengthOfTheirOwn) {
  // The ids and the blob are local arrays, so rec must not be given to freeRecordMembers.
  int64_t ids[2] = {7, -1};
  char blob[] = "evt";  // 4 bytes with the terminating zero
  JMNWUpdateCurrentActivity rec{};
  rec.jobCount = 2;
  rec.jobIds = ids;
  std::strcpy(rec.jobToken, "tok");
  rec.eventLength = 3;  // padded to 4 on the wire
  rec.eventBlob = blob;
  // In order: the count 2, the two ids of 8 bytes each, length 3 with "tok" and one zero, then
  // blob length 3 with "evt" and one zero. The only lengths sent for the ids and the blob are the
  // record's own count members.
  std::vector<uint8_t> want =
      Bytes().u32(2).u64(7).u64(static_cast<uint64_t>(-1)).u32(3).raw("tok").u32(3).raw("evt").v;
  EXPECT_EQ(encode(desc(JMNWUpdateCurrentActivity::kType), &rec), want);

  // A null pointer is fine as long as its count is 0; the same pointer with a count of 1 is
  // refused in a later test.
  rec.jobCount = 0;
  rec.jobIds = nullptr;
  rec.eventLength = 0;
  rec.eventBlob = nullptr;
  EXPECT_EQ(encode(desc(JMNWUpdateCurrentActivity::kType), &rec),
            Bytes().u32(0).u32(3).raw("tok").u32(0).v);
}

TEST(RecordCodec, ReservedAndRepeatedRowsAreEncodedPaddingIsNot) {
  JMNWStreamCompleteToJM61 rec{};
  rec.jobId = 1;
  rec.streamStatus = 2;
  rec.streamId = 3;
  rec.isRcId = 1;
  // A reserved member is a listed field, so it takes its four bytes on the wire even when 0.
  rec.zero = 0;
  EXPECT_EQ(encode(desc(JMNWStreamCompleteToJM61::kType), &rec),
            Bytes().u64(1).u32(2).u32(3).u32(1).u32(0).v);

  JMNWJobProgressUpdate prog{};  // 4 bytes of padding at the end
  prog.progress = 9;
  EXPECT_EQ(encode(desc(JMNWJobProgressUpdate::kType), &prog).size(), 8u + 8u + 4u + 4u);
}

TEST(RecordCodec, FullWidthFixedTextHasNoTerminatorAndDecodingZeroFillsTheRest) {
  const RecordDesc& d = desc(JMNWRegisterToOXD70::kType);
  JMNWRegisterToOXD70 rec{};
  // Fills the whole field and leaves no room for a terminator, so it has to be read back with an
  // explicit length.
  std::memset(rec.serverName, 'S', sizeof rec.serverName);
  std::strcpy(rec.clientName, "c");
  std::vector<uint8_t> wire = encode(d, &rec);

  std::vector<uint8_t> area(sizeof(JMNWRegisterToOXD70), 0xAB);  // garbage before decoding
  std::string why;
  ASSERT_TRUE(oxwire::decodeRecord(d, wire.data(), wire.size(), area.data(), area.size(), &why))
      << why;
  auto* back = reinterpret_cast<JMNWRegisterToOXD70*>(area.data());
  EXPECT_EQ(std::string(back->serverName, sizeof back->serverName), std::string(256, 'S'));
  EXPECT_EQ(back->clientName[0], 'c');
  for (size_t i = 1; i < sizeof back->clientName; ++i) ASSERT_EQ(back->clientName[i], 0) << i;
  EXPECT_EQ(back->jobToken[0], 0);
}

TEST(RecordCodec, EmptyRecordHasAnEmptyPayload) {
  const RecordDesc& d = desc(JMNWJobIdReset::kType);
  std::vector<uint8_t> out;
  // A null record is accepted here because the layout has no bytes to read.
  ASSERT_TRUE(oxwire::encodeRecord(d, nullptr, 0, out, nullptr));
  EXPECT_TRUE(out.empty());
  uint8_t area[16];
  EXPECT_TRUE(oxwire::decodeRecord(d, nullptr, 0, area, sizeof area, nullptr));
  uint8_t one = 0;
  // With nothing to decode, even a single byte is one too many.
  EXPECT_FALSE(oxwire::decodeRecord(d, &one, 1, area, sizeof area, nullptr));
}

TEST(RecordCodec, EncodeAppendsAndLeavesTheOutputAloneOnFailure) {
  const RecordDesc& d = desc(JMNWUpdateJobState61::kType);
  JMNWUpdateJobState61 rec{};
  // The byte already in the vector shows that encoding appends and does not overwrite.
  std::vector<uint8_t> out = {0xEE};
  ASSERT_TRUE(oxwire::encodeRecord(d, &rec, sizeof rec, out, nullptr));
  EXPECT_EQ(out[0], 0xEE);
  const size_t good = out.size();

  struct Case {
    const char* what;
    uint32_t count;
    int64_t* ids;
    size_t len;
  };
  int64_t id = 5;
  // Each row has one fault: the first has a count but no ids, the second has valid ids but a
  // length one byte short. The name of the row is also the text expected in the error message.
  const Case cases[] = {
      {"count without data", 1, nullptr, sizeof rec},
      {"record shorter than its layout", 1, &id, sizeof rec - 1},
  };
  for (const Case& c : cases) {
    rec.jobCount = c.count;
    rec.jobIds = c.ids;
    std::string why;
    EXPECT_FALSE(oxwire::encodeRecord(d, &rec, c.len, out, &why)) << c.what;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
    // Whatever a failed encode had already written must be taken off again, so the size stays at
    // that of the one good run.
    EXPECT_EQ(out.size(), good);
  }
}

// ---- generated round trips, truncation and byte flips over every type -----------

struct Decoded {
  // After a good decode this area may hold pointers to allocated members. They belong to the
  // caller, who releases them with freeRecordMembers.
  std::vector<uint8_t> area;
  bool ok;
  std::string why;
};

Decoded decode(const RecordDesc& d, const std::vector<uint8_t>& wire, size_t n) {
  // The area is 8 bytes larger than the layout and filled with 0x5A, so a zero byte afterwards was
  // written by the decoder, also beyond the end of the struct.
  Decoded r{std::vector<uint8_t>(d.size + 8, 0x5A), false, ""};
  // The length n is separate from the vector's size, so a test can offer just the first n bytes.
  r.ok = oxwire::decodeRecord(d, wire.data(), n, r.area.data(), r.area.size(), &r.why);
  return r;
}

TEST(RecordCodec, EveryDescriptorRoundTripsGeneratedValues) {
  for (const RecordDesc* d : oxwire::allRecords()) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      // The extra byte keeps data() usable for a record of size 0.
      std::vector<uint8_t> rec(d->size + 1);
      // The type is mixed into the seed, so types get different values, and a failing case can be
      // repeated from its seed.
      oxtest::RecordGen(seed * 7919 + d->type).fill(*d, rec.data());
      std::vector<uint8_t> wire = encode(*d, rec.data());
      Decoded back = decode(*d, wire, wire.size());
      ASSERT_TRUE(back.ok) << d->name << ": " << back.why;
      EXPECT_EQ(oxtest::diffRecords(*d, rec.data(), back.area.data()), "") << "seed " << seed;
      // Encoding the decoded record again must give the same bytes, which also checks what the
      // comparison by members leaves out.
      EXPECT_EQ(encode(*d, back.area.data()), wire) << d->name;
      // Both records own separate allocations, so each needs its own release.
      oxwire::freeRecordMembers(*d, back.area.data());
      oxwire::freeRecordMembers(*d, rec.data());
    }
  }
}

TEST(RecordCodec, EveryTruncationAndAnyTrailingByteIsRefusedWithNothingLeftAllocated) {
  oxtest::GenOptions full;
  // With every text and array present and not empty, the cuts below fall into each kind of member,
  // including its flag, length and data.
  full.allowAbsent = false;
  full.allowEmpty = false;
  for (const RecordDesc* d : oxwire::allRecords()) {
    std::vector<uint8_t> rec(d->size + 1);
    oxtest::RecordGen(d->type, full).fill(*d, rec.data());
    std::vector<uint8_t> wire = encode(*d, rec.data());
    oxwire::freeRecordMembers(*d, rec.data());
    // The full length is left out because it is valid; for an empty payload the loop does not run
    // at all.
    for (size_t n = 0; n < wire.size(); ++n) {
      Decoded r = decode(*d, wire, n);
      ASSERT_FALSE(r.ok) << d->name << " accepted " << n << " of " << wire.size() << " bytes";
      ASSERT_TRUE(allZero(r.area)) << d->name << " at " << n;
    }
    // Surplus zeros must be refused just like ones, so that they are not taken for padding. Four
    // bytes keep the total a multiple of 4.
    for (uint8_t extra : {0, 1}) {
      std::vector<uint8_t> longer = wire;
      longer.insert(longer.end(), 4, extra);
      Decoded r = decode(*d, longer, longer.size());
      EXPECT_FALSE(r.ok) << d->name;
      EXPECT_NE(r.why.find("left over"), std::string::npos) << r.why;
    }
  }
}

TEST(RecordCodec, FlippedBytesDecodeOrFailCleanly) {
  for (const RecordDesc* d : oxwire::allRecords()) {
    std::vector<uint8_t> rec(d->size + 1);
    // The default options let texts be absent and counts be 0, so flips also reach flags and
    // lengths that were 0.
    oxtest::RecordGen(d->type ^ 0x55).fill(*d, rec.data());
    std::vector<uint8_t> wire = encode(*d, rec.data());
    oxwire::freeRecordMembers(*d, rec.data());
    for (size_t i = 0; i < wire.size(); ++i) {
      // The masks flip the lowest bit, the highest bit and the whole byte. On a length of 4, mask
      // 0x80 in the first byte gives 0x80000004, while 0x01 in the last byte gives 5.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> bad = wire;
        bad[i] ^= mask;
        Decoded r = decode(*d, bad, bad.size());
        // Both outcomes are allowed: a flipped scalar is just another value, while a flipped
        // length or flag can break the payload.
        if (r.ok) {
          oxwire::freeRecordMembers(*d, r.area.data());
        } else {
          ASSERT_TRUE(allZero(r.area)) << d->name << " byte " << i;
          ASSERT_FALSE(r.why.empty());
        }
      }
    }
  }
}

// ---- hostile payloads -----------------------------------------------------------

TEST(RecordCodec, HostilePayloadsAreRefused) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> payload;
    const char* reason;
  };
  const std::string tok(64, 'T');
  // Some values are picked to overflow 32-bit sums. 0x40000000 ids of 8 bytes make 2^33, which is
  // 0 when cut to 32 bits. Text length 0xFFFFFFFC added to its offset of 16 would wrap to 12. The
  // 65-byte token is there in full, padded to 68, so only the width of its field is exceeded.
  const Case cases[] = {
      {"job id count beyond the payload", JMNWUpdateJobState61::kType,
       Bytes().u64(0).u64(1).u64(0).u32(0).u32(0x40000000).u64(1).v, "does not fit"},
      {"count of 2^32-1 ids", JMNWUpdateJobState61::kType,
       Bytes().u64(0).u64(1).u64(0).u32(0).u32(0xFFFFFFFF).v, "does not fit"},
      {"blob length beyond the payload", JMNWUpdateCurrentActivity::kType,
       Bytes().u32(0).u32(0).u32(0x7FFFFFFF).raw("abcd").v, "blob longer"},
      {"optional-data flag 2", JMNWMediaAgentUpdate::kType, Bytes().u64(1).u32(2).u32(0).v, "flag"},
      {"optional-data flag 0xFFFFFFFF", JMNWMediaAgentUpdate::kType,
       Bytes().u64(1).u32(0xFFFFFFFF).v, "flag"},
      {"text length beyond the payload", JMNWMediaAgentUpdate::kType,
       Bytes().u64(1).u32(1).u32(0xFFFFFFFC).raw("ab").v, "text longer"},
      {"token of 65 bytes in a 64-byte field", JMNWMarkJobAliveUpdate::kType,
       Bytes().u64(1).u32(65).raw(tok + "X").v, "longer than its field"},
      {"trailing bytes", JmJobQuitReasonRes::kType, Bytes().u32(1).u32(0).v, "left over"},
      {"truncated scalar", JMNWAssignedJobId::kType, Bytes().u32(1).v, "truncated"},
  };
  for (const Case& c : cases) {
    const RecordDesc& d = desc(c.type);
    Decoded r = decode(d, c.payload, c.payload.size());
    EXPECT_FALSE(r.ok) << c.name;
    // Checking the reason makes sure each payload fails at the intended test and not at an earlier
    // one.
    EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.name << ": " << r.why;
    EXPECT_TRUE(allZero(r.area)) << c.name;
  }
}

TEST(RecordCodec, TokenOfExactlyItsWidthIsAccepted) {
  const std::string tok(64, 'T');
  // The counterpart to the 65-byte case: 64 bytes fill the field and leave no terminator, hence
  // the explicit length in the comparison.
  std::vector<uint8_t> payload = Bytes().u64(1).u32(64).raw(tok).v;
  Decoded r = decode(desc(JMNWMarkJobAliveUpdate::kType), payload, payload.size());
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(std::string(reinterpret_cast<JMNWMarkJobAliveUpdate*>(r.area.data())->jobToken, 64),
            tok);
}

TEST(RecordCodec, ReceiveAreaSmallerThanTheLayoutIsRefused) {
  const RecordDesc& d = desc(JMNWAckWithText::kType);
  // One byte short of the layout is enough for a refusal.
  std::vector<uint8_t> area(d.size - 1);
  std::vector<uint8_t> payload = Bytes().u64(0).u64(0).u32(0).v;
  EXPECT_FALSE(
      oxwire::decodeRecord(d, payload.data(), payload.size(), area.data(), area.size(), nullptr));
  // A larger area (the 1040-byte reply area for a 4-byte JMNWAck) is zeroed in full.
  std::vector<uint8_t> reply(kAckReplyAreaSize, 0x11);
  std::vector<uint8_t> ack = Bytes().u32(3).v;
  ASSERT_TRUE(oxwire::decodeRecord(desc(JMNWAck::kType), ack.data(), ack.size(), reply.data(),
                                   reply.size(), nullptr));
  EXPECT_EQ(reinterpret_cast<JMNWAck*>(reply.data())->errorCode, 3);
  // These bytes held 0x11 and lie beyond the 4-byte record, so the decoder must clear the whole
  // area it is given, not just d.size.
  for (size_t i = 4; i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
}

// ---- frames ---------------------------------------------------------------------

TEST(FrameHeader, ParsesWholeFramesAndRefusesBadLengthsAndKinds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    oxwire::ParseStatus want;
  };
  using oxwire::ParseStatus;
  // The length counts kind, type and payload but not itself, so 8 is the least and 12 means 4
  // bytes of payload. Length and kind are judged as soon as they have arrived: a bad length is
  // broken after 4 bytes and a bad kind after 8, without waiting for more. Bytes of a following
  // frame do not disturb the first.
  const Case cases[] = {
      {"empty", {}, ParseStatus::kNeedMore},
      {"three bytes", {0, 0, 0}, ParseStatus::kNeedMore},
      {"length 7", Bytes().u32(7).v, ParseStatus::kBroken},
      {"length 0", Bytes().u32(0).v, ParseStatus::kBroken},
      {"length over the limit", Bytes().u32(oxwire::kMaxFrameLength + 1).v, ParseStatus::kBroken},
      {"length at the limit, rest to come", Bytes().u32(oxwire::kMaxFrameLength).u32(1).v,
       ParseStatus::kNeedMore},
      {"unknown kind", Bytes().u32(8).u32(9).u32(0).v, ParseStatus::kBroken},
      {"kind 0", Bytes().u32(8).u32(0).v, ParseStatus::kBroken},
      {"payload still to come", Bytes().u32(12).u32(1).u32(0x130000ac).v, ParseStatus::kNeedMore},
      {"whole record frame", Bytes().u32(12).u32(1).u32(0x130000ac).u32(5).v, ParseStatus::kFrame},
      {"whole frame and the next one's start", Bytes().u32(8).u32(2).u32(0x15).u32(8).v,
       ParseStatus::kFrame},
  };
  for (const Case& c : cases) {
    oxwire::FrameHeader h{};
    std::string why;
    EXPECT_EQ(oxwire::parseFrameHeader(c.bytes.data(), c.bytes.size(), &h, &why), c.want) << c.name;
    if (c.want == ParseStatus::kBroken) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(FrameHeader, AppendedHeaderParsesBack) {
  std::vector<uint8_t> frame;
  appendFrameHeader(frame, oxwire::kFrameRecord, 0x130000c9, 5);
  // A payload of 5 makes the length 4 + 4 + 5 = 13.
  ASSERT_EQ(frame, Bytes().u32(13).u32(1).u32(0x130000c9).v);
  // Adds the 5 payload bytes; with the 12 header bytes alone the parser would ask for more.
  frame.resize(frame.size() + 5);
  oxwire::FrameHeader h{};
  ASSERT_EQ(oxwire::parseFrameHeader(frame.data(), frame.size(), &h, nullptr),
            oxwire::ParseStatus::kFrame);
  EXPECT_EQ(h.length, 13u);
  EXPECT_EQ(h.kind, 1u);
  EXPECT_EQ(h.type, 0x130000c9u);
}

}  // namespace
