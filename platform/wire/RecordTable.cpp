// The one table of record descriptors: the library's families, and those a
// program adds at start-up (addRecordFamily), looked up by type code on every
// send and receive.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/AdminRecords.h"
#include "platform/wire/records/ArchCheckRecords.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CdrRecords.h"
#include "platform/wire/records/ControlRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"
#include "platform/wire/records/RestoreRecords.h"
#include "platform/wire/records/StreamRecords.h"

namespace oxwire {
namespace {

// Borrowed view of one family's array. The table keeps addresses of its elements, so the array has
// to live as long as the program.
struct Family {
  const RecordDesc* records;
  size_t count;
};

// What agents send and receive. Records only the peers speak are not here:
// the peers add their families themselves.
const Family kLibraryFamilies[] = {
    {kCoreRecords, kCoreRecordCount},
    {kStreamRecords, kStreamRecordCount},
    {kControlRecords, kControlRecordCount},
    {kIndexRestoreRecords, kIndexRestoreRecordCount},
    {kBackupRecords, kBackupRecordCount},
    {kRestoreRecords, kRestoreRecordCount},
    {kCdrRecords, kCdrRecordCount},
    {kAdminRecords, kAdminRecordCount},
    {kArchCheckRecords, kArchCheckRecordCount},
};

// An immutable table. Adding a family builds a new one and publishes it;
// the old ones stay, since a lookup may still be reading them.
class RecordTable {
 public:
  explicit RecordTable(std::vector<Family> families) : families_(std::move(families)) {
    for (const Family& f : families_) {
      for (size_t i = 0; i < f.count; ++i) all_.push_back(&f.records[i]);
    }
    std::stable_sort(all_.begin(), all_.end(),
                     [](const RecordDesc* a, const RecordDesc* b) { return a->type < b->type; });
    direct_.fill(nullptr);
    // A duplicate code keeps its first entry; the table test reports it.
    for (const RecordDesc* d : all_) {
      const uint32_t k = directTypeIndex(d->type);
      if (k < kDirectTypeSpan && direct_[k] == nullptr) direct_[k] = d;
    }
  }

  const RecordDesc* find(uint32_t type) const {
    const uint32_t k = directTypeIndex(type);
    if (k < kDirectTypeSpan) return direct_[k];
    auto it = std::lower_bound(all_.begin(), all_.end(), type,
                               [](const RecordDesc* d, uint32_t t) { return d->type < t; });
    return it != all_.end() && (*it)->type == type ? *it : nullptr;
  }

  const std::vector<const RecordDesc*>& all() const { return all_; }
  const std::vector<Family>& families() const { return families_; }

 private:
  std::vector<Family> families_;
  std::vector<const RecordDesc*> all_;
  std::array<const RecordDesc*, kDirectTypeSpan> direct_;
};

// Guards building and publishing a table; lookups only load gTable.
std::mutex gTableMutex;
std::atomic<const RecordTable*> gTable{nullptr};
std::atomic<uint64_t> gGeneration{0};

// Every table ever published, kept until the process ends (reachable, so
// not a leak).
std::vector<std::unique_ptr<const RecordTable>>& keptTables() {
  static auto* tables = new std::vector<std::unique_ptr<const RecordTable>>();
  return *tables;
}

const RecordTable* publish(std::vector<Family> families) {
  keptTables().push_back(std::make_unique<const RecordTable>(std::move(families)));
  const RecordTable* t = keptTables().back().get();
  gTable.store(t, std::memory_order_release);
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  return t;
}

const RecordTable& table() {
  if (const RecordTable* t = gTable.load(std::memory_order_acquire)) return *t;
  std::lock_guard<std::mutex> lock(gTableMutex);
  if (const RecordTable* t = gTable.load(std::memory_order_acquire)) return *t;
  return *publish(std::vector<Family>(std::begin(kLibraryFamilies), std::end(kLibraryFamilies)));
}

bool fail(std::string* why, const RecordDesc& d, const FieldDesc* f, const std::string& what) {
  if (why != nullptr)
    *why = std::string(d.name) + (f ? std::string(".") + f->name : "") + ": " + what;
  return false;
}

// Fields and padding, merged in offset order, must tile the struct: a byte
// that is neither is a member the descriptor forgot, which would otherwise
// travel as zeros without a word.
bool coversEveryByte(const RecordDesc& d, std::string* why) {
  uint32_t covered = 0;
  uint32_t fi = 0, pi = 0;
  while (fi < d.fieldCount || pi < d.paddingCount) {
    const bool takeField =
        pi == d.paddingCount || (fi < d.fieldCount && d.fields[fi].offset <= d.padding[pi].offset);
    const uint32_t offset = takeField ? d.fields[fi].offset : d.padding[pi].offset;
    const uint32_t width = takeField ? d.fields[fi].width : d.padding[pi].width;
    const char* name = takeField ? d.fields[fi].name : d.padding[pi].name;
    if (offset < covered)
      return fail(why, d, nullptr, std::string(name) + " overlaps the member before it");
    if (offset > covered)
      return fail(why, d, nullptr,
                  "bytes " + std::to_string(covered) + ".." + std::to_string(offset) + " before " +
                      name + " are neither a field nor padding");
    covered = offset + width;
    (takeField ? fi : pi)++;
  }
  if (covered != d.size)
    return fail(why, d, nullptr,
                "bytes " + std::to_string(covered) + ".." + std::to_string(d.size) +
                    " at the end are neither a field nor padding");
  return true;
}

}  // namespace

const RecordDesc* findRecord(uint32_t type) { return table().find(type); }

const std::vector<const RecordDesc*>& allRecords() { return table().all(); }

uint64_t recordTableGeneration() {
  table();
  return gGeneration.load(std::memory_order_acquire);
}

bool addRecordFamily(const RecordDesc* records, size_t count, std::string* why) {
  table();  // the library's families first
  std::lock_guard<std::mutex> lock(gTableMutex);
  const RecordTable& latest = *gTable.load(std::memory_order_acquire);
  for (const Family& f : latest.families())
    if (f.records == records) return true;
  for (size_t i = 0; i < count; ++i) {
    const RecordDesc& d = records[i];
    if (!checkRecordDesc(d, why)) return false;
    const RecordDesc* known = latest.find(d.type);
    for (size_t j = 0; known == nullptr && j < i; ++j)
      if (records[j].type == d.type) known = &records[j];
    if (d.type == 0 || known != nullptr) {
      if (why != nullptr)
        *why = std::string(d.name) + ": type code " + std::to_string(d.type) +
               (d.type == 0 ? " is not a message's" : " is taken by " + std::string(known->name));
      return false;
    }
  }
  std::vector<Family> families = latest.families();
  families.push_back(Family{records, count});
  publish(std::move(families));
  return true;
}

bool checkRecordDesc(const RecordDesc& d, std::string* why) {
  uint32_t end = 0;
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.offset < end) return fail(why, d, &f, "out of order or overlapping");
    if (f.offset + f.width > d.size) return fail(why, d, &f, "beyond the record");
    end = f.offset + f.width;
    switch (f.kind) {
      case FieldKind::kInt32:
      case FieldKind::kUInt32:
      case FieldKind::kFloat:
      case FieldKind::kInt64:
      case FieldKind::kUInt64:
        if (f.width == 0 || f.width % scalarSize(f.kind) != 0)
          return fail(why, d, &f, "width not a multiple");
        break;
      case FieldKind::kOpaque:
        if (f.width == 4 || f.width == 8)
          return fail(why, d, &f, "4 or 8 reserved bytes are a number");
        break;
      case FieldKind::kFixedString:
        if (f.width == 0) return fail(why, d, &f, "empty text field");
        break;
      case FieldKind::kText:
        if (f.width != sizeof(void*) || f.offset % 8 != 0)
          return fail(why, d, &f, "not a pointer slot");
        break;
      case FieldKind::kArray:
      case FieldKind::kBlob:
      case FieldKind::kRecords: {
        if (f.width != sizeof(void*) || f.offset % 8 != 0)
          return fail(why, d, &f, "not a pointer slot");
        if (f.kind == FieldKind::kArray && scalarSize(f.elemKind) == 0)
          return fail(why, d, &f, "array of a kind that is not a number");
        if (f.kind == FieldKind::kRecords) {
          if (f.elem == nullptr || f.elem->size == 0) return fail(why, d, &f, "no element record");
          if (!checkRecordDesc(*f.elem, why)) return false;
        }
        const FieldDesc* count = nullptr;
        for (uint32_t j = 0; j < i; ++j) {
          if (d.fields[j].offset == f.countOffset) count = &d.fields[j];
        }
        if (count == nullptr) return fail(why, d, &f, "count is not an earlier field");
        if (count->width != f.countWidth || (f.countWidth != 4 && f.countWidth != 8) ||
            scalarSize(count->kind) != f.countWidth || count->kind == FieldKind::kFloat)
          return fail(why, d, &f, "count is not a single integer");
        break;
      }
      case FieldKind::kNone:
        return fail(why, d, &f, "field without a kind");
    }
  }
  return coversEveryByte(d, why);
}

}  // namespace oxwire
