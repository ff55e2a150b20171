// The one table of record descriptors: every family's array, gathered once
// and looked up by type code on every send and receive.

#include <algorithm>
#include <array>
#include <string>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/ControlRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"
#include "platform/wire/records/StreamRecords.h"
#if __has_include("platform/wire/records/BackupRecords.h")
#include "platform/wire/records/BackupRecords.h"
#define OXWIRE_HAVE_BACKUP 1
#endif
#if __has_include("platform/wire/records/RestoreRecords.h")
#include "platform/wire/records/RestoreRecords.h"
#define OXWIRE_HAVE_RESTORE 1
#endif
#if __has_include("platform/wire/records/CdrRecords.h")
#include "platform/wire/records/CdrRecords.h"
#define OXWIRE_HAVE_CDR 1
#endif
#if __has_include("platform/wire/records/AdminRecords.h")
#include "platform/wire/records/AdminRecords.h"
#define OXWIRE_HAVE_ADMIN 1
#endif
#if __has_include("platform/wire/records/PeerControlRecords.h")
#include "platform/wire/records/PeerControlRecords.h"
#define OXWIRE_HAVE_PEERCONTROL 1
#endif
#if __has_include("platform/wire/records/PeerStreamRecords.h")
#include "platform/wire/records/PeerStreamRecords.h"
#define OXWIRE_HAVE_PEERSTREAM 1
#endif
#if __has_include("platform/wire/records/ArchCheckRecords.h")
#include "platform/wire/records/ArchCheckRecords.h"
#define OXWIRE_HAVE_ARCHCHECK 1
#endif
#if __has_include("platform/wire/records/PeerConsoleRecords.h")
#include "platform/wire/records/PeerConsoleRecords.h"
#define OXWIRE_HAVE_PEERCONSOLE 1
#endif

namespace oxwire {
namespace {

struct Family {
  const RecordDesc* records;
  size_t count;
};

// Nearly every code is 0x13000000 plus a small number: those are found by
// index, the rest (peer-to-peer codes) by binary search.
constexpr uint32_t kDirectBase = 0x13000000u;
constexpr uint32_t kDirectSpan = 0x400u;

class RecordTable {
 public:
  RecordTable() {
    const Family families[] = {
        {kCoreRecords, kCoreRecordCount},
        {kStreamRecords, kStreamRecordCount},
        {kControlRecords, kControlRecordCount},
        {kIndexRestoreRecords, kIndexRestoreRecordCount},
#ifdef OXWIRE_HAVE_BACKUP
        {kBackupRecords, kBackupRecordCount},
#endif
#ifdef OXWIRE_HAVE_RESTORE
        {kRestoreRecords, kRestoreRecordCount},
#endif
#ifdef OXWIRE_HAVE_CDR
        {kCdrRecords, kCdrRecordCount},
#endif
#ifdef OXWIRE_HAVE_ADMIN
        {kAdminRecords, kAdminRecordCount},
#endif
#ifdef OXWIRE_HAVE_ARCHCHECK
        {kArchCheckRecords, kArchCheckRecordCount},
#endif
#ifdef OXWIRE_HAVE_PEERCONTROL
        {kPeerControlRecords, kPeerControlRecordCount},
#endif
#ifdef OXWIRE_HAVE_PEERSTREAM
        {kPeerStreamRecords, kPeerStreamRecordCount},
#endif
#ifdef OXWIRE_HAVE_PEERCONSOLE
        {kPeerConsoleRecords, kPeerConsoleRecordCount},
#endif
    };
    for (const Family& f : families) {
      for (size_t i = 0; i < f.count; ++i) all_.push_back(&f.records[i]);
    }
    std::stable_sort(all_.begin(), all_.end(),
                     [](const RecordDesc* a, const RecordDesc* b) { return a->type < b->type; });
    direct_.fill(nullptr);
    // A duplicate code keeps its first entry; the table test reports it.
    for (const RecordDesc* d : all_) {
      uint32_t k = d->type - kDirectBase;
      if (d->type >= kDirectBase && k < kDirectSpan && direct_[k] == nullptr) direct_[k] = d;
    }
  }

  const RecordDesc* find(uint32_t type) const {
    uint32_t k = type - kDirectBase;
    if (type >= kDirectBase && k < kDirectSpan) return direct_[k];
    auto it = std::lower_bound(all_.begin(), all_.end(), type,
                               [](const RecordDesc* d, uint32_t t) { return d->type < t; });
    return it != all_.end() && (*it)->type == type ? *it : nullptr;
  }

  const std::vector<const RecordDesc*>& all() const { return all_; }

 private:
  std::vector<const RecordDesc*> all_;
  std::array<const RecordDesc*, kDirectSpan> direct_;
};

const RecordTable& table() {
  static const RecordTable t;
  return t;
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
