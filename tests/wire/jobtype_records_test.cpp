// The job-type record families (backup, restore, replication, administrative,
// archive check): each descriptor against its layout, the wire shapes new in
// these records against an independent XDR reader, and counts that cannot fit.
// Round trips, truncation and byte flips of every descriptor in the table are
// in codec_test.cpp; the table test here makes sure these families are in it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"
#include "platform/wire/records/AdminRecords.h"
#include "platform/wire/records/ArchCheckRecords.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CdrRecords.h"
#include "platform/wire/records/RestoreRecords.h"

namespace {

using oxwire::FieldDesc;
using oxwire::FieldKind;
using oxwire::RecordDesc;

// Tests the descriptors and the wire form of five record families in three ways. One walks the
// family tables, accounts for every byte of each layout and looks each type up in the shared
// table. Another fills records by hand, encodes them and compares the values a Python reader
// prints, in order, with a written list; the payload reaches that reader through a temporary file.
// The last overwrites an array count inside a good payload and expects decoding to refuse it and
// leave no pointers behind. Pointer texts come from a pool local to the test, which must live
// until encoding is done.
struct Family {
  const char* name;
  const RecordDesc* records;
  size_t count;
};

// The descriptor tests see only what is listed here, so a new family needs a row of its own to be
// checked.
const Family kFamilies[] = {
    {"Backup", oxwire::kBackupRecords, oxwire::kBackupRecordCount},
    {"Restore", oxwire::kRestoreRecords, oxwire::kRestoreRecordCount},
    {"Cdr", oxwire::kCdrRecords, oxwire::kCdrRecordCount},
    {"Admin", oxwire::kAdminRecords, oxwire::kAdminRecordCount},
    {"ArchCheck", oxwire::kArchCheckRecords, oxwire::kArchCheckRecordCount},
};

// The pointers lead into the family tables themselves, and nothing is merged: a type listed twice
// comes out twice, which the uniqueness test depends on.
std::vector<const RecordDesc*> allDescs() {
  std::vector<const RecordDesc*> out;
  for (const Family& f : kFamilies)
    for (size_t i = 0; i < f.count; ++i) out.push_back(&f.records[i]);
  return out;
}

// Record texts point into this; it outlives the records of one test.
class TextPool {
 public:
  // The result is never null: for an empty string it points at the terminator, which is how a test
  // makes a text that is present but empty.
  char* operator()(const std::string& s) {
    texts_.push_back(s);
    return &texts_.back()[0];
  }

 private:
  // A deque keeps its elements in place when it grows at the end. A vector would move the strings,
  // and short ones that hold their characters inside the object would leave earlier pointers
  // dangling.
  std::deque<std::string> texts_;
};

// Failures are recorded without stopping the test, so the result can be empty. Callers that index
// into the payload have to check its size first.
std::vector<uint8_t> encode(uint32_t type, const void* record, size_t len) {
  std::vector<uint8_t> out;
  const RecordDesc* desc = oxwire::findRecord(type);
  if (desc == nullptr) {
    ADD_FAILURE() << "no descriptor for type 0x" << std::hex << type;
    return out;
  }
  std::string why;
  if (!oxwire::encodeRecord(*desc, record, len, out, &why))
    ADD_FAILURE() << desc->name << " did not encode: " << why;
  return out;
}

// Reads the payload with Python's xdrlib through a field list written from the
// layouts (tests/wire/jobtype_records_xdr.py); name=value per decoded value.
std::vector<std::pair<std::string, std::string>> readWithXdrlib(
    const char* record, const std::vector<uint8_t>& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string path = ::testing::TempDir() + "jobtype_payload_XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and path holds the real file name afterwards.
  int fd = mkstemp(&path[0]);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return out;
  }
  // A short write counts as a failure, since the reader would otherwise blame the codec for a
  // payload that was cut here.
  bool written = write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
  close(fd);
  // This check does not return early, so the function still gets to the unlink below.
  EXPECT_TRUE(written);
  // OXTEST_SOURCE_DIR is joined to its neighbours as adjacent literals, so it must be defined as a
  // string literal. Sending stderr to the same pipe puts a Python traceback into the failure
  // message.
  std::string cmd = std::string(OXTEST_PYTHON) +
                    " " OXTEST_SOURCE_DIR "/tests/wire/jobtype_records_xdr.py " + record + " < " +
                    path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << "xdrlib refused the " << record << " payload:\n" << text;
  } else {
    ADD_FAILURE() << "could not run " << cmd;
  }
  unlink(path.c_str());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only the first equals sign splits the line, so "phaseParams=p=1" gives the value "p=1", and
    // "phaseParams=" gives an empty value. Lines without one are dropped, which leaves it to the
    // exit status check to report an error text.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

using Expected = std::vector<std::pair<std::string, std::string>>;

// The independent reading must list exactly these values, in this order.
void expectXdrlibReads(const char* record, const std::vector<uint8_t>& payload,
                       const Expected& expected) {
  Expected got = readWithXdrlib(record, payload);
  // The sizes must agree before the loop indexes both lists. The ASSERT leaves this helper only;
  // the calling test carries on.
  ASSERT_EQ(got.size(), expected.size()) << record;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << record << " value " << i;
    EXPECT_EQ(got[i].second, expected[i].second) << record << " " << expected[i].first;
  }
}

template <typename T>
std::string num(T v) {
  return std::to_string(v);
}

// ---- The descriptors against the layouts ---------------------------------

// The 4-byte padding rows of each layout; every other byte must belong to a
// field of the descriptor, so a row left out of a descriptor shows here.
const std::map<std::string, std::vector<uint32_t>> kPaddingRows = {
    {"JMNWBkpJobUpdate111", {4, 20, 100, 156, 180, 196, 244, 372, 380, 460}},
    {"JMNWOracleItem", {4}},
    {"JMNWSetMultiOracleStatus61", {76}},
    {"JMNWExchangeNodeDiscoverSet", {276}},
    {"JMNWExchangeNodeDiscoverGet", {268}},
    {"JMNWGetDCTMStreamForSAClient", {12, 28, 44}},
    {"JMNWSetDCTMStreamForSAClient", {28}},
    {"JMNWSetDCTMStatusForClient", {20}},
    {"JMNWUpdateAssociation", {284}},
    {"JMNWUpdateAssociationReq", {4}},
    {"JMNWSetWebFoldersForsyncUpdate", {12}},
    {"JMNWRstJobUpdate112", {92, 284}},
    {"JMNWCdrJobUpdate", {44}},
    {"JMNWCdrJobRequest", {12}},
    {"JMNWCdrJobQuery", {}},
    {"JMNWCDRJobStateResponse", {388}},
    {"JMNWVMProvisioningUpdate100", {28, 44}},
    {"JMNWDROrchestrationUpdate", {12}},
    {"JMNWBLROperationUpdate", {12}},
    {"JMNWSendLogFileUpdate", {12}},
    {"JMNWTorvaneUpdateStatus100", {}},
    {"JMNWLibraryOperationsUpdate", {}},
    {"JMNWSelectiveDeleteUpdate", {28, 44}},
    {"JMNWFDCJobUpdate", {}},
    {"JMNWArchCheckJobUpdate", {4, 28}},
    {"JobUpdateXMLRequest", {}},
};

// Marks each byte of the record with its owner: -1 for none yet, 1000 for padding, otherwise the
// index of the field. A gap, an overlap or a field running past the end then shows up as a wrong
// mark. Element records are checked by recursion, under their own name in the padding table.
void expectCoversLayout(const RecordDesc& d) {
  SCOPED_TRACE(d.name);
  auto pads = kPaddingRows.find(d.name);
  // A record without padding still needs an entry with an empty list, so a new descriptor cannot
  // pass without someone stating its padding.
  ASSERT_NE(pads, kPaddingRows.end()) << "no padding list for " << d.name;
  std::vector<int> owner(d.size, -1);
  // Each listed offset claims four bytes: the entry 4 of JMNWOracleItem marks bytes 4 to 7. An
  // offset must therefore lie at least four bytes before the end of the record.
  for (uint32_t off : pads->second)
    for (uint32_t b = off; b < off + 4; ++b) owner[b] = 1000;
  uint32_t lastOffset = 0;
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    // Offsets must rise strictly. The first field is exempt because it may sit at offset 0, the
    // value lastOffset starts with.
    EXPECT_TRUE(i == 0 || f.offset > lastOffset) << f.name << " out of order";
    lastOffset = f.offset;
    for (uint32_t b = f.offset; b < f.offset + f.width; ++b) {
      // This has to stop the function, as the next lines index owner with b.
      ASSERT_LT(b, d.size) << f.name;
      // Padding was marked beforehand, so this also fails for a field that reaches into a padding
      // row.
      EXPECT_EQ(owner[b], -1) << f.name << " overlaps at byte " << b;
      owner[b] = static_cast<int>(i);
    }
    if (f.kind == FieldKind::kRecords) expectCoversLayout(*f.elem);
  }
  for (uint32_t b = 0; b < d.size; ++b) EXPECT_NE(owner[b], -1) << "byte " << b << " unencoded";
}

TEST(JobTypeRecords, DescriptorsCoverEveryRowButPadding) {
  // An ASSERT inside the helper ends the check of one descriptor only, and the loop goes on to the
  // next.
  for (const RecordDesc* d : allDescs()) expectCoversLayout(*d);
}

TEST(JobTypeRecords, EveryTypeIsInTheTableOnce) {
  std::set<uint32_t> seen;
  for (const RecordDesc* d : allDescs()) {
    // insert reports false in second when the type is already in the set, which is how a number
    // used by two records is caught, even across families.
    EXPECT_TRUE(seen.insert(d->type).second) << d->name;
    const RecordDesc* found = oxwire::findRecord(d->type);
    ASSERT_NE(found, nullptr) << d->name << " missing from the record table";
    // Finding the type is not enough: another record registered under the same number would be
    // returned just as well, so name and size are compared too.
    EXPECT_STREQ(found->name, d->name);
    EXPECT_EQ(found->size, d->size);
  }
  // Element records are expected to carry type 0. They are reached through the elem pointer of
  // their parent's field and not by lookup.
  EXPECT_EQ(seen.count(0u), 0u) << "an element record was put into the table";
}

// ---- New shapes against xdrlib ---------------------------------------------

TEST(JobTypeRecords, BackupUpdateEveryFieldAsXdrlibReadsIt) {
  TextPool t;
  JMNWBkpJobUpdate111 r{};
  r.jobId = 0x0102030405060708;
  r.streamNumber = -7;
  // Bits 63, 30 and 0 are set. Cutting the value to 32 bits, swapping its halves or reading it as
  // signed would each change the printed number.
  r.flags = 0x8000000040000001ull;
  // Every entry differs, 2024, 1924 down to 1424 and -11 down to -77, so a shifted index or the
  // two arrays exchanged cannot go unnoticed.
  for (int i = 0; i < 7; ++i) {
    r.startTime[i] = 2024 - 100 * i;
    r.endTime[i] = -(i + 1) * 11;
  }
  r.phaseParams = t("");  // present though empty
  r.phaseParamsAction = 3;
  r.restartString = nullptr;  // absent
  // Neighbouring counters get different numbers, 112 and then 120, so two fields exchanged on the
  // wire read back wrong.
  r.uncompBytesToXfer = 112;
  r.filesToXfer = 120;
  r.uncompBytes = 128;
  r.compBytes = 136;
  r.filesXferred = 144;
  r.bkpLevel = 1;
  r.mediaAgentName = t("ma-node*ma*8400*8402");
  r.mediaName = t("tape 7");
  r.mediaNumber = 176;
  r.referenceTime = 1700000000;
  r.subPhase = 192;
  r.scanFileFailures = 200;
  r.scanFolderFailures = 208;
  r.backupFileFailures = 216;
  r.backupFolderFailures = 224;
  r.shadowCopyId = t("{6f1d}");
  r.vssBackup = 1;
  r.bkpAttributes = -248;
  r.oraBackupParameters = t("PARALLELISM 4");
  r.mediaUsageTime = 264;
  r.flagsEx = 0xfffffffe00000020ull;
  r.activeFile = t("/data/a b/c.txt");
  r.foldersXferred = 288;
  // With all bits set, an unsigned reading prints 18446744073709551615 and a signed one would
  // print -1.
  r.numStreams = 0xffffffffffffffffull;
  // Only 63 bytes are set; the record was zeroed when declared, so the byte after them ends the
  // text.
  std::memset(r.jobToken, 'k', 63);
  r.scanType = 368;
  r.embeddedObjects = 392;
  r.skippedItems = 400;
  r.referenceTimeBlob = t("rtb");
  r.searchedItems = 416;
  r.nwTransBytes = 424;
  r.indexingInfo = t("idx");
  r.stubSize = 440;
  r.proxyHostName = t("proxy1");
  r.mysqlProxyStatus = 1;
  r.flagsEx2 = 0x800000ull;
  r.uncompAppDataSize = 472;
  r.compAppDataSize = 480;
  r.committedFiles = 488;
  r.committedFolders = 496;
  r.readBytes = 504;
  r.readTime = 512;
  r.physicalWriteBytes = 520;
  r.physicalWriteTime = 528;
  r.nwTransTime = 536;
  r.sidbLookups = 544;
  r.sidbLookupTime = 552;

  std::vector<uint8_t> payload = encode(JMNWBkpJobUpdate111::kType, &r, sizeof r);

  // The reserved fields are not assigned above. They still travel, as the zeros left by the
  // initialisation, so the list has to name them.
  Expected e = {
      {"reserved0", "0"}, {"jobId", num(r.jobId)}, {"streamNumber", "-7"}, {"flags", num(r.flags)}};
  // The two inline arrays fall between the leading fields and the rest. The list is built in three
  // parts because the order is compared as well.
  for (int i = 0; i < 7; ++i) e.emplace_back("startTime[" + num(i) + "]", num(r.startTime[i]));
  for (int i = 0; i < 7; ++i) e.emplace_back("endTime[" + num(i) + "]", num(r.endTime[i]));
  Expected rest = {
      {"phaseParams", ""},
      {"phaseParamsAction", "3"},
      {"restartString", "<absent>"},
      {"uncompBytesToXfer", "112"},
      {"filesToXfer", "120"},
      {"uncompBytes", "128"},
      {"compBytes", "136"},
      {"filesXferred", "144"},
      {"bkpLevel", "1"},
      {"mediaAgentName", "ma-node*ma*8400*8402"},
      {"mediaName", "tape 7"},
      {"mediaNumber", "176"},
      {"referenceTime", "1700000000"},
      {"subPhase", "192"},
      {"scanFileFailures", "200"},
      {"scanFolderFailures", "208"},
      {"backupFileFailures", "216"},
      {"backupFolderFailures", "224"},
      {"shadowCopyId", "{6f1d}"},
      {"vssBackup", "1"},
      {"bkpAttributes", "-248"},
      {"oraBackupParameters", "PARALLELISM 4"},
      {"mediaUsageTime", "264"},
      {"flagsEx", num(r.flagsEx)},
      {"activeFile", "/data/a b/c.txt"},
      {"foldersXferred", "288"},
      {"numStreams", "18446744073709551615"},
      {"jobToken", std::string(63, 'k')},
      {"scanType", "368"},
      {"reserved376", "0"},
      {"reserved384", "0"},
      {"embeddedObjects", "392"},
      {"skippedItems", "400"},
      {"referenceTimeBlob", "rtb"},
      {"searchedItems", "416"},
      {"nwTransBytes", "424"},
      {"indexingInfo", "idx"},
      {"stubSize", "440"},
      {"proxyHostName", "proxy1"},
      {"mysqlProxyStatus", "1"},
      {"flagsEx2", "8388608"},
      {"uncompAppDataSize", "472"},
      {"compAppDataSize", "480"},
      {"committedFiles", "488"},
      {"committedFolders", "496"},
      {"readBytes", "504"},
      {"readTime", "512"},
      {"physicalWriteBytes", "520"},
      {"physicalWriteTime", "528"},
      {"nwTransTime", "536"},
      {"sidbLookups", "544"},
      {"sidbLookupTime", "552"},
  };
  e.insert(e.end(), rest.begin(), rest.end());
  expectXdrlibReads("JMNWBkpJobUpdate111", payload, e);

  // Read by hand: reserved, job id, stream number, then flags at byte 16 and
  // the first of the seven start-time values right after it.
  ASSERT_GE(payload.size(), 32u);
  // This look at the raw bytes does not depend on the Python field list, so it would show an order
  // that codec and list both had wrong. Padding does not travel: after the four reserved bytes the
  // job id starts at payload byte 4, although the layout has a padding row there.
  EXPECT_EQ(oxwire::getBig32(&payload[0]), 0u);
  EXPECT_EQ(oxwire::getBig64(&payload[4]), 0x0102030405060708ull);
  EXPECT_EQ(oxwire::getBig32(&payload[12]), static_cast<uint32_t>(-7));
  EXPECT_EQ(oxwire::getBig64(&payload[16]), 0x8000000040000001ull);
  EXPECT_EQ(oxwire::getBig32(&payload[24]), 2024u);
}

TEST(JobTypeRecords, OracleItemsAsXdrlibReadsThem) {
  TextPool t;
  // The three items mix present, empty and absent texts, so a reader that loses its place after an
  // absent text gets the following item wrong.
  JMNWOracleItem items[3] = {};
  // The second initialiser fills the padding at byte 4, which is why the expected list has no
  // value for it.
  items[0] = {-1, 0, t("ORCL1"), t("ORA-01555 snapshot too old")};
  items[1] = {0, 0, t(""), nullptr};
  items[2] = {7, 0, nullptr, t("done")};
  JMNWSetMultiOracleStatus61 r{};
  r.jobId = -42;
  std::strcpy(r.jobToken, "tok");
  r.itemCount = 3;
  r.items = items;
  expectXdrlibReads("JMNWSetMultiOracleStatus61",
                    encode(JMNWSetMultiOracleStatus61::kType, &r, sizeof r),
                    {{"jobId", "-42"},
                     {"jobToken", "tok"},
                     {"itemCount", "3"},
                     {"items[0].instanceStatus", "-1"},
                     {"items[0].instanceName", "ORCL1"},
                     {"items[0].instanceDetail", "ORA-01555 snapshot too old"},
                     {"items[1].instanceStatus", "0"},
                     {"items[1].instanceName", ""},
                     {"items[1].instanceDetail", "<absent>"},
                     {"items[2].instanceStatus", "7"},
                     {"items[2].instanceName", "<absent>"},
                     {"items[2].instanceDetail", "done"}});

  // No instances: the count and nothing after it (8 + 4 + 4 + 4 bytes).
  r.itemCount = 0;
  r.items = nullptr;
  std::vector<uint8_t> empty = encode(JMNWSetMultiOracleStatus61::kType, &r, sizeof r);
  // Eight bytes of job id, four for the token's length, "tok" padded from three bytes to four, and
  // four for the count make 20.
  EXPECT_EQ(empty.size(), 20u);
  expectXdrlibReads("JMNWSetMultiOracleStatus61", empty,
                    {{"jobId", "-42"}, {"jobToken", "tok"}, {"itemCount", "0"}});
}

TEST(JobTypeRecords, DctmThreeArraysKeepTheirOwnCounts) {
  // The lengths 3, 2 and 1 all differ, so an array paired with another array's count yields the
  // wrong number of values. The large entries need all 64 bits, and the last array holds signed
  // 32-bit values.
  uint64_t first[3] = {0xffffffff00000001ull, 2, 3};
  uint64_t second[2] = {20, 0x8000000000000000ull};
  int32_t third[1] = {-30};
  JMNWGetDCTMStreamForSAClient r{};
  r.jobId = 9;
  r.firstCount = 3;
  r.firstValues = first;
  r.secondCount = 2;
  r.secondValues = second;
  r.thirdCount = 1;
  r.thirdValues = third;
  expectXdrlibReads("JMNWGetDCTMStreamForSAClient",
                    encode(JMNWGetDCTMStreamForSAClient::kType, &r, sizeof r),
                    {{"jobId", "9"},
                     {"firstCount", "3"},
                     {"firstValues[0]", num(first[0])},
                     {"firstValues[1]", "2"},
                     {"firstValues[2]", "3"},
                     {"secondCount", "2"},
                     {"secondValues[0]", "20"},
                     {"secondValues[1]", num(second[1])},
                     {"thirdCount", "1"},
                     {"thirdValues[0]", "-30"}});
}

TEST(JobTypeRecords, SelectiveDeleteTwoIndexArraysInLayoutOrder) {
  uint64_t firstValues[3] = {1, 2, 3};
  uint64_t secondValues[2] = {100, 200};
  JMNWSelectiveDeleteUpdate r{};
  r.jobId = 5;
  r.totalNoOfObjects = 1000;
  r.objectsDone = 17;
  // The second list stands first in the layout and so on the wire; the expected values follow that
  // order and not the numbering in the names.
  r.indexSecondCount = 2;
  r.indexSecondValues = secondValues;
  r.indexFirstCount = 3;
  r.indexFirstValues = firstValues;
  expectXdrlibReads("JMNWSelectiveDeleteUpdate",
                    encode(JMNWSelectiveDeleteUpdate::kType, &r, sizeof r),
                    {{"jobId", "5"},
                     {"totalNoOfObjects", "1000"},
                     {"objectsDone", "17"},
                     {"indexSecondCount", "2"},
                     {"indexSecondValues[0]", "100"},
                     {"indexSecondValues[1]", "200"},
                     {"indexFirstCount", "3"},
                     {"indexFirstValues[0]", "1"},
                     {"indexFirstValues[1]", "2"},
                     {"indexFirstValues[2]", "3"}});
}

TEST(JobTypeRecords, AssociationTextFillingItsFieldTravelsWhole) {
  // The zeroing matters later: the second item's value is expected as 0, and the bytes after its
  // short text are compared with the decoded ones.
  JMNWUpdateAssociation items[2] = {};
  items[0].jobId = 11;
  items[0].itemId = 501;
  items[0].itemValue = -3;
  std::memset(items[0].itemText, 'v', sizeof items[0].itemText);  // no terminator
  items[0].itemStatus = 2;
  items[1].jobId = 11;
  items[1].itemId = 502;
  std::strcpy(items[1].itemText, "vm-2");
  items[1].itemStatus = 2;
  JMNWUpdateAssociationReq r{};
  r.itemCount = 2;
  r.items = items;
  std::vector<uint8_t> payload = encode(JMNWUpdateAssociationReq::kType, &r, sizeof r);
  expectXdrlibReads("JMNWUpdateAssociationReq", payload,
                    {{"itemCount", "2"},
                     {"items[0].jobId", "11"},
                     {"items[0].itemId", "501"},
                     {"items[0].itemValue", "-3"},
                     {"items[0].itemText", std::string(256, 'v')},
                     {"items[0].itemStatus", "2"},
                     {"items[1].jobId", "11"},
                     {"items[1].itemId", "502"},
                     {"items[1].itemValue", "0"},
                     {"items[1].itemText", "vm-2"},
                     {"items[1].itemStatus", "2"}});

  // Decoded, the full text fills the field and the short one is zero-filled.
  JMNWUpdateAssociationReq back{};
  std::string why;
  ASSERT_TRUE(oxwire::decodeRecord(*oxwire::findRecord(r.kType), payload.data(), payload.size(),
                                   &back, sizeof back, &why))
      << why;
  ASSERT_EQ(back.itemCount, 2u);
  // The whole 256 bytes are compared, because the first text has no terminator for strcmp to find
  // and the second must be zero to the end of its field.
  EXPECT_EQ(std::memcmp(back.items[0].itemText, items[0].itemText, 256), 0);
  EXPECT_EQ(std::memcmp(back.items[1].itemText, items[1].itemText, 256), 0);
  // Only the decoded record goes through this call. The items of r are a local array and must not
  // be freed.
  oxwire::freeRecordMembers(*oxwire::findRecord(r.kType), &back);
  EXPECT_EQ(back.items, nullptr);
}

TEST(JobTypeRecords, RestoreUpdateAsXdrlibReadsIt) {
  TextPool t;
  JMNWRstJobUpdate112 r{};
  r.flags = 0x200000;
  r.numSuccessful = 8;
  r.numFailures = 16;
  r.totFiles2Xfer = 24;
  r.totFiles2Add = 32;
  r.compBytes = 40;
  r.uncompBytes = 48;
  r.jobId = 56;
  r.currentDatabase = t("db1");
  r.totBytes2Xfer = 72;
  r.percentage = 80;
  r.subPhase = 84;
  r.streamNumber = -88;
  r.restartString = t("");
  r.activeFile = t("/r/f");
  r.numSkipped = 112;
  std::strcpy(r.jobToken, "rtok");
  r.searchedItems = 184;
  r.flagsEx = 0x400;
  // Both values are exact in binary, so their decimal text can be compared without rounding
  // differences.
  r.currentThroughput = 1.5f;
  r.averageThroughput = -2.25f;
  r.readBytes = 208;
  r.readTime = 216;
  r.physicalWriteBytes = 224;
  r.physicalWriteTime = 232;
  r.nwTransBytes = 240;
  r.nwTransTime = 248;
  r.sidbLookups = 256;
  r.sidbLookupTime = 264;
  r.phaseParams = t("p=1");
  r.phaseParamsAction = 280;
  expectXdrlibReads("JMNWRstJobUpdate112", encode(JMNWRstJobUpdate112::kType, &r, sizeof r),
                    {{"reserved0", "0"},
                     {"flags", "2097152"},
                     {"numSuccessful", "8"},
                     {"numFailures", "16"},
                     {"totFiles2Xfer", "24"},
                     {"totFiles2Add", "32"},
                     {"compBytes", "40"},
                     {"uncompBytes", "48"},
                     {"jobId", "56"},
                     {"currentDatabase", "db1"},
                     {"totBytes2Xfer", "72"},
                     {"percentage", "80"},
                     {"subPhase", "84"},
                     {"streamNumber", "-88"},
                     {"restartString", ""},
                     {"activeFile", "/r/f"},
                     {"numSkipped", "112"},
                     {"jobToken", "rtok"},
                     {"searchedItems", "184"},
                     {"flagsEx", "1024"},
                     {"currentThroughput", "1.5"},
                     {"averageThroughput", "-2.25"},
                     {"readBytes", "208"},
                     {"readTime", "216"},
                     {"physicalWriteBytes", "224"},
                     {"physicalWriteTime", "232"},
                     {"nwTransBytes", "240"},
                     {"nwTransTime", "248"},
                     {"sidbLookups", "256"},
                     {"sidbLookupTime", "264"},
                     {"phaseParams", "p=1"},
                     {"phaseParamsAction", "280"}});
}

// ---- Refusals ----------------------------------------------------------------

bool pointersAllNull(const RecordDesc& d, const uint8_t* rec) {
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    // Only these four kinds keep a pointer in the record. The others hold their bytes inline, and
    // reading those as an address would mean nothing.
    if (f.kind != FieldKind::kText && f.kind != FieldKind::kArray && f.kind != FieldKind::kBlob &&
        f.kind != FieldKind::kRecords)
      continue;
    const void* p;
    std::memcpy(&p, rec + f.offset, sizeof p);
    if (p != nullptr) return false;
  }
  return true;
}

TEST(JobTypeRecords, CountThatCannotFitIsRefused) {
  TextPool t;
  uint64_t v64[2] = {1, 2};
  int32_t v32[2] = {3, 4};
  JMNWGetDCTMStreamForSAClient dctm{};
  // The first two lists can share v64 because encoding only reads them.
  dctm.firstCount = dctm.secondCount = dctm.thirdCount = 2;
  dctm.firstValues = dctm.secondValues = v64;
  dctm.thirdValues = v32;
  JMNWOracleItem item{1, 0, t("i"), t("d")};
  JMNWSetMultiOracleStatus61 oracle{};
  oracle.itemCount = 1;
  oracle.items = &item;
  JMNWSelectiveDeleteUpdate del{};
  del.indexSecondCount = del.indexFirstCount = 2;
  del.indexSecondValues = del.indexFirstValues = v64;
  JMNWSetWebFoldersForsyncUpdate web{};
  web.folderCount = 2;
  web.folderIds = v64;

  struct Case {
    const char* what;
    uint32_t type;
    const void* rec;
    size_t len;
    size_t countAt;  // payload offset of the count
    uint32_t present;
    bool last;  // nothing follows the array, so one entry too many cannot fit
  };
  // The offsets add up what precedes each count. For the third DCTM count that is 8 for the job
  // id, 4 and 16 for the first count and its two 8-byte values, and 4 and 16 for the second, 48 in
  // all. In the oracle record the empty token is just its 4-byte length, so the count is at 12.
  const Case cases[] = {
      {"first DCTM count", dctm.kType, &dctm, sizeof dctm, 8, 2, false},
      {"third DCTM count", dctm.kType, &dctm, sizeof dctm, 8 + 4 + 16 + 4 + 16, 2, true},
      {"oracle items", oracle.kType, &oracle, sizeof oracle, 8 + 4, 1, true},  // empty token
      {"second index list", del.kType, &del, sizeof del, 24, 2, false},
      {"first index list", del.kType, &del, sizeof del, 24 + 4 + 16, 2, true},
      {"web folders", web.kType, &web, sizeof web, 8, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> payload = encode(c.type, c.rec, c.len);
    ASSERT_GE(payload.size(), c.countAt + 4);
    // Confirms that countAt really points at the count. Otherwise the loop below would damage
    // another field and a refusal would prove nothing about counts.
    ASSERT_EQ(oxwire::getBig32(&payload[c.countAt]), c.present);
    const RecordDesc& d = *oxwire::findRecord(c.type);
    std::vector<uint8_t> back(d.size);
    // Even with 4-byte entries, 0x10000000 of them would take 1 GiB, far more than the payload
    // holds; the other number is the largest a 32-bit count can carry.
    std::vector<uint32_t> bad = {0x10000000u, 0xffffffffu};
    // Three web folders would need 24 bytes where 16 remain. In the cases that are not last, the
    // extra entry could be read from the bytes that follow, so a refusal is not certain there.
    if (c.last) bad.push_back(c.present + 1);
    for (uint32_t count : bad) {
      // Each count is written into a fresh copy, so the damage does not add up.
      std::vector<uint8_t> p = payload;
      oxwire::putBig32(&p[c.countAt], count);
      std::string why;
      EXPECT_FALSE(oxwire::decodeRecord(d, p.data(), p.size(), back.data(), back.size(), &why))
          << "count " << count;
      EXPECT_FALSE(why.empty());
      // This covers arrays that came before the bad count as well. With a bad first index list,
      // the second list has already gone by with a good count, yet its pointer must be null too,
      // since the caller frees nothing after a refusal.
      EXPECT_TRUE(pointersAllNull(d, back.data()));
    }
  }
}

}  // namespace
