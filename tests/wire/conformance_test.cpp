// Payloads the codec writes, read back by Python's xdrlib (tests/wire/
// xdr_oracle.py) from a plain dump of the record layout, and compared with the
// values the record held in memory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/StreamRecords.h"
#include "wire/RecordGen.h"

namespace {

using oxwire::FieldDesc;
using oxwire::FieldKind;
using oxwire::RecordDesc;

// Checks encoded records by handing them to a separate Python reader. Each case is rendered as
// JSON text with three parts: the descriptor's fields, the encoded payload in hex, and the values
// taken straight from the record's memory. The layout dump and the value dump both walk the
// descriptor in field order and recurse into element records, so they stay in step. Cases gather
// in one object, and a single run at the end writes them to a temporary file and starts the
// reader, which must exit with zero.
const char* kindName(FieldKind k) {
  switch (k) {
    case FieldKind::kInt32:
      return "int";
    case FieldKind::kUInt32:
      return "uint";
    case FieldKind::kInt64:
      return "hyper";
    case FieldKind::kUInt64:
      return "uhyper";
    case FieldKind::kFloat:
      return "float";
    case FieldKind::kOpaque:
      return "opaque";
    case FieldKind::kFixedString:
      return "string";
    case FieldKind::kText:
      return "text";
    case FieldKind::kArray:
      return "array";
    case FieldKind::kBlob:
      return "blob";
    case FieldKind::kRecords:
      return "records";
    case FieldKind::kNone:
      break;
  }
  return "none";
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

// The high nibble comes first, so 0xf7 gives "f7". With n of zero, p is not read and may be null.
std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string dumpLayout(const RecordDesc& d) {
  std::string s = "{\"name\":" + quote(d.name) + ",\"fields\":[";
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    if (i) s += ",";
    s += "{\"name\":" + quote(f.name) + ",\"kind\":" + quote(kindName(f.kind)) +
         ",\"width\":" + std::to_string(f.width);
    if (f.kind == FieldKind::kArray || f.kind == FieldKind::kBlob ||
        f.kind == FieldKind::kRecords) {
      // A descriptor ties an array to its count by byte offset, while the dump refers to the count
      // by name, so the sibling field that starts at countOffset is looked up here.
      for (uint32_t j = 0; j < d.fieldCount; ++j) {
        if (d.fields[j].offset == f.countOffset) s += ",\"count\":" + quote(d.fields[j].name);
      }
    }
    if (f.kind == FieldKind::kArray) s += ",\"elem_kind\":" + quote(kindName(f.elemKind));
    if (f.kind == FieldKind::kRecords) s += ",\"elem\":" + dumpLayout(*f.elem);
    s += "}";
  }
  return s + "]}";
}

// Copying the bytes puts no alignment demand on p, which may point anywhere in a byte buffer.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string scalarValue(FieldKind k, const uint8_t* p) {
  switch (k) {
    case FieldKind::kInt32:
      return std::to_string(load<int32_t>(p));
    // A float is printed as its bit pattern, so 1.5f appears as 1069547520 and the comparison is
    // exact, with no decimal rounding.
    case FieldKind::kUInt32:
    case FieldKind::kFloat:
      return std::to_string(load<uint32_t>(p));
    case FieldKind::kInt64:
      return std::to_string(load<int64_t>(p));
    default:
      return std::to_string(load<uint64_t>(p));
  }
}

// The count is eight bytes wide when countWidth is 8 and four otherwise. Its offset is relative to
// the record that owns the array, so base must be the start of that record and not the address of
// the field.
uint64_t countOf(const uint8_t* base, const FieldDesc& f) {
  return f.countWidth == 8 ? load<uint64_t>(base + f.countOffset)
                           : load<uint32_t>(base + f.countOffset);
}

// The record's values as they lie in memory, in the oracle's value forms.
std::string dumpValues(const RecordDesc& d, const uint8_t* base) {
  std::string s = "{";
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    const uint8_t* at = base + f.offset;
    if (i) s += ",";
    s += quote(f.name) + ":";
    switch (f.kind) {
      case FieldKind::kInt32:
      case FieldKind::kUInt32:
      case FieldKind::kFloat:
      case FieldKind::kInt64:
      case FieldKind::kUInt64: {
        uint32_t size = oxwire::scalarSize(f.kind);
        // A width larger than one scalar means an array held inline: an int32 field of 28 bytes
        // steps k from 0 to 24 by four and prints seven values.
        if (f.width == size) {
          s += scalarValue(f.kind, at);
        } else {
          s += "[";
          for (uint32_t k = 0; k < f.width; k += size)
            s += (k ? "," : "") + scalarValue(f.kind, at + k);
          s += "]";
        }
        break;
      }
      case FieldKind::kOpaque:
        s += quote(hex(at, f.width));
        break;
      case FieldKind::kFixedString:
        // The field width bounds the length, since a text that fills its field has no terminator
        // to stop at.
        s += quote(hex(at, strnlen(reinterpret_cast<const char*>(at), f.width)));
        break;
      case FieldKind::kText: {
        const char* t = load<const char*>(at);
        // Absent and empty text must stay apart: a null pointer gives the bare word null, an empty
        // string gives a pair of quotes.
        s +=
            t == nullptr ? "null" : quote(hex(reinterpret_cast<const uint8_t*>(t), std::strlen(t)));
        break;
      }
      case FieldKind::kBlob:
        s += quote(hex(load<const uint8_t*>(at), countOf(base, f)));
        break;
      case FieldKind::kArray:
      case FieldKind::kRecords: {
        const uint8_t* items = load<const uint8_t*>(at);
        uint64_t n = countOf(base, f);
        s += "[";
        // Each element record becomes the base of its own nested dump, so with 24-byte elements
        // the third one starts at byte 48. When the count is zero, items is not read and may be
        // null.
        for (uint64_t k = 0; k < n; ++k) {
          if (k) s += ",";
          s += f.kind == FieldKind::kArray
                   ? scalarValue(f.elemKind, items + k * oxwire::scalarSize(f.elemKind))
                   : dumpValues(*f.elem, items + k * f.elem->size);
        }
        s += "]";
        break;
      }
      case FieldKind::kNone:
        s += "null";
        break;
    }
  }
  return s + "}";
}

class Oracle {
 public:
  // Everything is rendered to text before returning, so the record need not outlive the call. A
  // failed encode leaves only this function: the test fails, yet goes on without the case, and
  // size() does not count it.
  void add(const RecordDesc& d, const void* rec) {
    std::vector<uint8_t> wire;
    std::string why;
    ASSERT_TRUE(oxwire::encodeRecord(d, rec, d.size, wire, &why)) << d.name << ": " << why;
    auto base = static_cast<const uint8_t*>(rec);
    cases_.push_back("{\"record\":" + dumpLayout(d) +
                     ",\"payload\":" + quote(hex(wire.data(), wire.size())) +
                     ",\"expected\":" + dumpValues(d, base) + "}");
  }

  // Runs the oracle over every case added; its output, and whether it agreed.
  bool run(std::string* output) {
    std::string path =
        ::testing::TempDir() + "oxwire_conformance_" + std::to_string(::getpid()) + ".json";
    {
      // The inner scope closes the stream, which flushes the file before the child process opens
      // it.
      std::ofstream out(path);
      out << "[";
      for (size_t i = 0; i < cases_.size(); ++i) out << (i ? ",\n" : "") << cases_[i];
      out << "]\n";
    }
    std::string cmd = std::string(OXTEST_PYTHON) + " " + OXTEST_SOURCE_DIR +
                      "/tests/wire/xdr_oracle.py " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe
    // while pclose waits for it.
    int status = pclose(p);
    std::remove(path.c_str());
    return status == 0;
  }

  size_t size() const { return cases_.size(); }

 private:
  std::vector<std::string> cases_;
};

TEST(XdrConformance, XdrlibReadsEveryShapeAsTheRecordHoldsIt) {
  Oracle oracle;

  // Optional text absent and empty, and a fixed text filling its field.
  JMNWMediaAgentUpdate absent{1, nullptr};
  char empty[] = "";
  JMNWMediaAgentUpdate emptyText{2, empty};
  oracle.add(*oxwire::findRecord(JMNWMediaAgentUpdate::kType), &absent);
  oracle.add(*oxwire::findRecord(JMNWMediaAgentUpdate::kType), &emptyText);

  // Job ids and an event blob whose length is not a multiple of four.
  int64_t ids[3] = {3, 5, -9};
  // Six written bytes plus the literal's terminator make the seven that eventLength gives; XDR
  // pads them to eight.
  char blob[] = "\x01\x02\x03\x04\x05\x06";
  JMNWUpdatePendingCauseLoc70 cause{};
  cause.jobCount = 3;
  cause.jobIds = ids;
  std::memset(cause.jobToken, 'T', sizeof cause.jobToken - 1);
  cause.eventLength = 7;
  cause.eventBlob = blob;
  cause.pendingValue1 = -1;
  cause.customMessageId = -5;
  oracle.add(*oxwire::findRecord(JMNWUpdatePendingCauseLoc70::kType), &cause);

  JMNWAllocateAdditionalStreams80 alloc{};
  std::memset(alloc.clientName, 'c', sizeof alloc.clientName);  // no terminator
  alloc.requestFlags = 0x18;
  oracle.add(*oxwire::findRecord(JMNWAllocateAdditionalStreams80::kType), &alloc);

  // Every descriptor of the table with generated values; records with an array
  // of element records among them are checked to be present.
  std::vector<std::vector<uint8_t>> keep;
  bool sawRecordArray = false;
  for (const RecordDesc* d : oxwire::allRecords()) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      keep.emplace_back(d->size + 1);
      // The seeds are fixed: 31, 62 and 93, each plus the record type.
      oxtest::RecordGen(seed * 31 + d->type).fill(*d, keep.back().data());
      oracle.add(*d, keep.back().data());
    }
    for (uint32_t i = 0; i < d->fieldCount; ++i)
      sawRecordArray |= d->fields[i].kind == FieldKind::kRecords;
  }
  EXPECT_TRUE(sawRecordArray);

  std::string out;
  EXPECT_TRUE(oracle.run(&out)) << out;
  // The exact count catches an oracle that skipped cases. As stderr is merged into the output, a
  // stray warning fails here too.
  EXPECT_EQ(out, "ok " + std::to_string(oracle.size()) + "\n");

  // k retraces the order in which keep was filled, three records per descriptor. The records built
  // by hand are not freed, because their pointers lead to local arrays.
  size_t k = 0;
  for (const RecordDesc* d : oxwire::allRecords()) {
    for (int seed = 0; seed < 3; ++seed) oxwire::freeRecordMembers(*d, keep[k++].data());
  }
}

}  // namespace
