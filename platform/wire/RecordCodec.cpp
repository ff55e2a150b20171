#include "platform/wire/RecordCodec.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"

namespace oxwire {
namespace {

// The largest payload one frame can carry; an encoding beyond it could never
// be sent, and a count that asks for more is a caller's mistake, not data.
constexpr size_t kMaxPayload = kMaxFrameLength - 8;

template <typename T>
T loadAt(const uint8_t* base, uint32_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

template <typename T>
void storeAt(uint8_t* base, uint32_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof v);
}

uint64_t loadCount(const uint8_t* base, const FieldDesc& f) {
  return f.countWidth == 8 ? loadAt<uint64_t>(base, f.countOffset)
                           : loadAt<uint32_t>(base, f.countOffset);
}

void setWhy(std::string* why, const RecordDesc& d, const FieldDesc* f, const char* what) {
  if (why == nullptr) return;
  *why = d.name;
  if (f != nullptr) {
    *why += '.';
    *why += f->name;
  }
  *why += ": ";
  *why += what;
}

// ---- encoding ---------------------------------------------------------------

class Writer {
 public:
  Writer(std::vector<uint8_t>& out, size_t hint) : out_(out), start_(out.size()), pos_(out.size()) {
    out_.resize(start_ + hint);
  }
  ~Writer() { out_.resize(pos_); }

  // Room for n more bytes; false when the payload would outgrow a frame.
  bool ensure(size_t n) {
    if (n > kMaxPayload || pos_ - start_ > kMaxPayload - n) return false;
    if (pos_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, pos_ + n));
    return true;
  }
  uint8_t* cursor() { return out_.data() + pos_; }
  void advance(size_t n) { pos_ += n; }
  void put32(uint32_t v) {
    putBig32(cursor(), v);
    pos_ += 4;
  }
  // Bytes followed by zero padding to four.
  void putBytes(const void* p, size_t n) {
    if (n != 0) std::memcpy(cursor(), p, n);
    pos_ += n;
    size_t pad = xdrPad(n);
    std::memset(cursor(), 0, pad);
    pos_ += pad;
  }
  void fail() { pos_ = start_; }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
  size_t pos_;
};

bool putScalars(Writer& w, const uint8_t* src, uint32_t width, uint32_t size) {
  if (!w.ensure(width)) return false;
  uint8_t* dst = w.cursor();
  if (size == 4) {
    for (uint32_t i = 0; i < width; i += 4) putBig32(dst + i, loadAt<uint32_t>(src, i));
  } else {
    for (uint32_t i = 0; i < width; i += 8) putBig64(dst + i, loadAt<uint64_t>(src, i));
  }
  w.advance(width);
  return true;
}

struct Plan;
bool encodeFields(const RecordDesc& d, const uint8_t* base, Writer& w, std::string* why);
bool encodePlan(const Plan& p, const uint8_t* base, Writer& w, std::string* why);
const Plan* planFor(const RecordDesc& d);

bool encodeField(const RecordDesc& d, const FieldDesc& f, const uint8_t* base, Writer& w,
                 std::string* why) {
  const uint8_t* at = base + f.offset;
  switch (f.kind) {
    case FieldKind::kInt32:
    case FieldKind::kUInt32:
    case FieldKind::kFloat:
      if (!putScalars(w, at, f.width, 4)) return setWhy(why, d, &f, "record too large"), false;
      break;
    case FieldKind::kInt64:
    case FieldKind::kUInt64:
      if (!putScalars(w, at, f.width, 8)) return setWhy(why, d, &f, "record too large"), false;
      break;
    case FieldKind::kOpaque:
      if (!w.ensure(f.width + 3)) return setWhy(why, d, &f, "record too large"), false;
      w.putBytes(at, f.width);
      break;
    case FieldKind::kFixedString: {
      size_t len = strnlen(reinterpret_cast<const char*>(at), f.width);
      if (!w.ensure(4 + len + 3)) return setWhy(why, d, &f, "record too large"), false;
      w.put32(static_cast<uint32_t>(len));
      w.putBytes(at, len);
      break;
    }
    case FieldKind::kText: {
      const char* text = loadAt<const char*>(base, f.offset);
      if (text == nullptr) {
        if (!w.ensure(4)) return setWhy(why, d, &f, "record too large"), false;
        w.put32(0);
        break;
      }
      size_t len = strnlen(text, kMaxPayload + 1);
      if (!w.ensure(8 + len + 3)) return setWhy(why, d, &f, "text too long for one frame"), false;
      w.put32(1);
      w.put32(static_cast<uint32_t>(len));
      w.putBytes(text, len);
      break;
    }
    case FieldKind::kArray:
    case FieldKind::kBlob:
    case FieldKind::kRecords: {
      uint64_t count = loadCount(base, f);
      if (count == 0) break;
      const uint8_t* items = loadAt<const uint8_t*>(base, f.offset);
      if (items == nullptr) return setWhy(why, d, &f, "count without data"), false;
      if (count > kMaxPayload) return setWhy(why, d, &f, "count too large for one frame"), false;
      if (f.kind == FieldKind::kBlob) {
        if (!w.ensure(count + 3)) return setWhy(why, d, &f, "blob too large for one frame"), false;
        w.putBytes(items, count);
      } else if (f.kind == FieldKind::kArray) {
        uint32_t size = scalarSize(f.elemKind);
        if (!putScalars(w, items, static_cast<uint32_t>(count * size), size))
          return setWhy(why, d, &f, "array too large for one frame"), false;
      } else {
        const Plan* elem = planFor(*f.elem);
        for (uint64_t k = 0; k < count; ++k) {
          bool ok = elem != nullptr ? encodePlan(*elem, items + k * f.elem->size, w, why)
                                    : encodeFields(*f.elem, items + k * f.elem->size, w, why);
          if (!ok) return false;
        }
      }
      break;
    }
    case FieldKind::kNone:
      return setWhy(why, d, &f, "field without a kind"), false;
  }
  return true;
}

bool encodeFields(const RecordDesc& d, const uint8_t* base, Writer& w, std::string* why) {
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    if (!encodeField(d, d.fields[i], base, w, why)) return false;
  }
  return true;
}

// Room the fixed part of a record can take on the wire, so that a typical
// record is written with one allocation.
size_t encodeHint(const RecordDesc& d) { return d.size + 8u * d.fieldCount + 64u; }

// ---- decoding ---------------------------------------------------------------

// The variable members of one decode come from one block, sized at the
// first of them from what the payload can hold. The block starts with that
// first member, so the record itself leads back to it (see freeFields). A
// member that does not fit (element records, which take more room in memory
// than on the wire) gets a block of its own.
class Arena {
 public:
  explicit Arena(size_t hint) : hint_(hint) {}

  void* get(size_t n) {
    if (block_ == nullptr) {
      cap_ = std::max(hint_, n);
      block_ = static_cast<uint8_t*>(std::malloc(cap_));
      if (block_ == nullptr) return nullptr;
      used_ = n;
      return block_;
    }
    size_t at = (used_ + 7u) & ~size_t{7};
    if (at <= cap_ && n <= cap_ - at) {
      used_ = at + n;
      return block_ + at;
    }
    return std::malloc(n);
  }

 private:
  size_t hint_;
  uint8_t* block_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
};

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Bytes the decode may still allocate. Element records take more room in
  // memory than on the wire (up to ~9x), so bounding each count by the bytes
  // left is not enough: the sum of all allocations of one decode is held to
  // what one frame may carry.
  size_t budget;
  Arena* arena;
  size_t left() const { return static_cast<size_t>(end - p); }
  bool take(size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  }
};

// The fewest bytes one element of a record can take on the wire; bounds the
// element count a payload can claim before anything is allocated.
size_t minEncodedSize(const RecordDesc& d) {
  size_t n = 0;
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    switch (f.kind) {
      case FieldKind::kOpaque:
        n += f.width + xdrPad(f.width);
        break;
      case FieldKind::kFixedString:
      case FieldKind::kText:
        n += 4;
        break;
      case FieldKind::kArray:
      case FieldKind::kBlob:
      case FieldKind::kRecords:
      case FieldKind::kNone:
        break;
      default:
        n += f.width;
        break;
    }
  }
  return n == 0 ? 1 : n;
}

bool getScalars(Reader& r, uint8_t* dst, size_t width, uint32_t size) {
  if (r.left() < width) return false;
  if (size == 4) {
    for (size_t i = 0; i < width; i += 4)
      storeAt<uint32_t>(dst, static_cast<uint32_t>(i), getBig32(r.p + i));
  } else {
    for (size_t i = 0; i < width; i += 8)
      storeAt<uint64_t>(dst, static_cast<uint32_t>(i), getBig64(r.p + i));
  }
  r.p += width;
  return true;
}

bool decodeFields(const RecordDesc& d, Reader& r, uint8_t* base, std::string* why);
bool decodePlan(const Plan& p, Reader& r, uint8_t* base, std::string* why);

// The decode of one member, a step per kind. Each checks what it reads
// against the bytes left before it takes or allocates anything, and says
// why it refused.

bool decodeOpaque(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* at,
                  std::string* why) {
  const size_t n = f.width + xdrPad(f.width);
  if (r.left() < n) return setWhy(why, d, &f, "truncated"), false;
  std::memcpy(at, r.p, f.width);
  r.p += n;
  return true;
}

bool decodeFixedString(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* at,
                       std::string* why) {
  if (r.left() < 4) return setWhy(why, d, &f, "truncated"), false;
  const uint32_t len = getBig32(r.p);
  r.p += 4;
  if (len > f.width) return setWhy(why, d, &f, "string longer than its field"), false;
  const size_t n = len + xdrPad(len);
  if (r.left() < n) return setWhy(why, d, &f, "truncated"), false;
  std::memcpy(at, r.p, len);
  r.p += n;
  return true;
}

bool decodeText(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* base,
                std::string* why) {
  if (r.left() < 4) return setWhy(why, d, &f, "truncated"), false;
  const uint32_t flag = getBig32(r.p);
  r.p += 4;
  if (flag == 0) return true;  // absent
  if (flag != 1) return setWhy(why, d, &f, "optional-data flag other than 0 or 1"), false;
  if (r.left() < 4) return setWhy(why, d, &f, "truncated"), false;
  const uint32_t len = getBig32(r.p);
  r.p += 4;
  if (len > r.left() || len + xdrPad(len) > r.left())
    return setWhy(why, d, &f, "text longer than the bytes left"), false;
  if (!r.take(len + 1u)) return setWhy(why, d, &f, "decoded members larger than a frame"), false;
  char* text = static_cast<char*>(r.arena->get(len + 1u));
  if (text == nullptr) return setWhy(why, d, &f, "out of memory"), false;
  std::memcpy(text, r.p, len);
  text[len] = '\0';
  storeAt<char*>(base, f.offset, text);
  r.p += len + xdrPad(len);
  return true;
}

bool decodeBlob(const RecordDesc& d, const FieldDesc& f, Reader& r, uint64_t count, void** items,
                std::string* why) {
  const size_t left = r.left();
  if (count > left || count + xdrPad(count) > left)
    return setWhy(why, d, &f, "blob longer than the bytes left"), false;
  // One zero byte beyond the blob, so that a reader that takes it for text
  // cannot run past it.
  if (!r.take(count + 1)) return setWhy(why, d, &f, "decoded members larger than a frame"), false;
  uint8_t* blob = static_cast<uint8_t*>(r.arena->get(count + 1));
  if (blob == nullptr) return setWhy(why, d, &f, "out of memory"), false;
  std::memcpy(blob, r.p, count);
  blob[count] = 0;
  r.p += count + xdrPad(count);
  *items = blob;
  return true;
}

bool decodeArray(const RecordDesc& d, const FieldDesc& f, Reader& r, uint64_t count, void** items,
                 std::string* why) {
  const uint32_t size = scalarSize(f.elemKind);
  if (count > r.left() / size)
    return setWhy(why, d, &f, "count does not fit in the bytes left"), false;
  if (!r.take(count * size))
    return setWhy(why, d, &f, "decoded members larger than a frame"), false;
  *items = r.arena->get(count * size);
  if (*items == nullptr) return setWhy(why, d, &f, "out of memory"), false;
  getScalars(r, static_cast<uint8_t*>(*items), count * size, size);
  return true;
}

bool decodeElementRecords(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* base,
                          uint64_t count, void** items, std::string* why) {
  if (count > r.left() / minEncodedSize(*f.elem))
    return setWhy(why, d, &f, "count does not fit in the bytes left"), false;
  if (!r.take(count * f.elem->size))
    return setWhy(why, d, &f, "decoded members larger than a frame"), false;
  *items = r.arena->get(count * f.elem->size);
  if (*items == nullptr) return setWhy(why, d, &f, "out of memory"), false;
  std::memset(*items, 0, count * f.elem->size);
  // Stored before the elements decode, so that a failure part way frees
  // what the elements took.
  storeAt<void*>(base, f.offset, *items);
  const Plan* elem = planFor(*f.elem);
  for (uint64_t k = 0; k < count; ++k) {
    uint8_t* e = static_cast<uint8_t*>(*items) + k * f.elem->size;
    const bool ok =
        elem != nullptr ? decodePlan(*elem, r, e, why) : decodeFields(*f.elem, r, e, why);
    if (!ok) return false;
  }
  return true;
}

// An array, blob or element records: `count` elements whose count member
// precedes the reference, and so is already in the record.
bool decodeCounted(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* base,
                   std::string* why) {
  const uint64_t count = loadCount(base, f);
  if (count == 0) return true;
  void* items = nullptr;
  const bool ok = f.kind == FieldKind::kBlob ? decodeBlob(d, f, r, count, &items, why)
                  : f.kind == FieldKind::kArray
                      ? decodeArray(d, f, r, count, &items, why)
                      : decodeElementRecords(d, f, r, base, count, &items, why);
  if (!ok) return false;
  storeAt<void*>(base, f.offset, items);
  return true;
}

bool decodeField(const RecordDesc& d, const FieldDesc& f, Reader& r, uint8_t* base,
                 std::string* why) {
  uint8_t* at = base + f.offset;
  switch (f.kind) {
    case FieldKind::kInt32:
    case FieldKind::kUInt32:
    case FieldKind::kFloat:
      if (!getScalars(r, at, f.width, 4)) return setWhy(why, d, &f, "truncated"), false;
      return true;
    case FieldKind::kInt64:
    case FieldKind::kUInt64:
      if (!getScalars(r, at, f.width, 8)) return setWhy(why, d, &f, "truncated"), false;
      return true;
    case FieldKind::kOpaque:
      return decodeOpaque(d, f, r, at, why);
    case FieldKind::kFixedString:
      return decodeFixedString(d, f, r, at, why);
    case FieldKind::kText:
      return decodeText(d, f, r, base, why);
    case FieldKind::kArray:
    case FieldKind::kBlob:
    case FieldKind::kRecords:
      return decodeCounted(d, f, r, base, why);
    case FieldKind::kNone:
      break;
  }
  return setWhy(why, d, &f, "field without a kind"), false;
}

bool decodeFields(const RecordDesc& d, Reader& r, uint8_t* base, std::string* why) {
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    if (!decodeField(d, d.fields[i], r, base, why)) return false;
  }
  return true;
}

// ---- compiled plans -----------------------------------------------------------
//
// The descriptor is compiled once per record into a plan: runs of adjacent
// numbers become one step that is written and read without a branch per
// value, and the members that own memory are listed for freeing. Encoding a
// busy record this way costs a fraction of a call per field.

struct RunEntry {
  uint32_t offset;
  uint32_t shift;    // 32 for a 4-byte value, 0 for an 8-byte one
  uint64_t valMask;  // the bytes of the value within an 8-byte word
};

struct PlanOp {
  const FieldDesc* field;  // null: a run of numbers
  uint32_t begin;
  uint32_t end;
  uint32_t wire;  // bytes of the run on the wire
  bool fast;      // 8-byte loads and stores stay inside the record
};

struct Plan {
  const RecordDesc* desc = nullptr;
  std::vector<PlanOp> ops;
  std::vector<RunEntry> entries;
  std::vector<const FieldDesc*> owned;
  // The fewest payload bytes the members that own no memory take; the rest
  // of a payload bounds what its owned members need.
  size_t fixedWire = 0;
};

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void compilePlan(const RecordDesc& d, Plan& p) {
  p.desc = &d;
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const FieldDesc& f = d.fields[i];
    uint32_t size = scalarSize(f.kind);
    if (f.kind == FieldKind::kOpaque) p.fixedWire += f.width + xdrPad(f.width);
    if (f.kind == FieldKind::kFixedString) p.fixedWire += 4;
    if (size != 0) p.fixedWire += f.width;
    if (size == 0) {
      p.ops.push_back(PlanOp{&f, 0, 0, 0, false});
      if (f.kind == FieldKind::kText || f.kind == FieldKind::kArray || f.kind == FieldKind::kBlob ||
          f.kind == FieldKind::kRecords)
        p.owned.push_back(&f);
      continue;
    }
    if (p.ops.empty() || p.ops.back().field != nullptr) {
      uint32_t at = static_cast<uint32_t>(p.entries.size());
      p.ops.push_back(PlanOp{nullptr, at, at, 0, kLittleEndian});
    }
    PlanOp& run = p.ops.back();
    for (uint32_t k = 0; k < f.width; k += size) {
      uint32_t off = f.offset + k;
      p.entries.push_back(RunEntry{off, size == 4 ? 32u : 0u, size == 4 ? 0xFFFFFFFFull : ~0ull});
      run.end++;
      run.wire += size;
      if (off + 8 > d.size) run.fast = false;
    }
  }
}

// The plans of every record of the table at one generation, immutable once
// built.
class PlanTable {
 public:
  explicit PlanTable(uint64_t generation) : generation_(generation) {
    for (const RecordDesc* d : allRecords()) {
      plans_.emplace_back();
      compilePlan(*d, plans_.back());
      byType_.push_back(&plans_.back());
      addElements(*d);
    }
    direct_.fill(nullptr);
    for (const Plan* p : byType_) {
      const uint32_t k = directTypeIndex(p->desc->type);
      if (k < kDirectTypeSpan && direct_[k] == nullptr) direct_[k] = p;
    }
    std::sort(elems_.begin(), elems_.end(), [](const Plan* a, const Plan* b) {
      return std::less<const RecordDesc*>()(a->desc, b->desc);
    });
  }

  uint64_t generation() const { return generation_; }

  const Plan* find(const RecordDesc& d) const {
    if (d.type == 0) {
      auto it = std::lower_bound(elems_.begin(), elems_.end(), &d,
                                 [](const Plan* p, const RecordDesc* k) {
                                   return std::less<const RecordDesc*>()(p->desc, k);
                                 });
      return it != elems_.end() && (*it)->desc == &d ? *it : nullptr;
    }
    const uint32_t k = directTypeIndex(d.type);
    if (k < kDirectTypeSpan && direct_[k] != nullptr && direct_[k]->desc == &d) return direct_[k];
    // The table is sorted by type, and so is byType_.
    auto it = std::lower_bound(byType_.begin(), byType_.end(), d.type,
                               [](const Plan* p, uint32_t t) { return p->desc->type < t; });
    while (it != byType_.end() && (*it)->desc->type == d.type) {
      if ((*it)->desc == &d) return *it;
      ++it;
    }
    return nullptr;
  }

 private:
  void addElements(const RecordDesc& d) {
    for (uint32_t i = 0; i < d.fieldCount; ++i) {
      const RecordDesc* e = d.fields[i].elem;
      if (d.fields[i].kind != FieldKind::kRecords || e == nullptr) continue;
      if (std::find_if(elems_.begin(), elems_.end(), [e](const Plan* p) { return p->desc == e; }) !=
          elems_.end())
        continue;
      plans_.emplace_back();
      compilePlan(*e, plans_.back());
      elems_.push_back(&plans_.back());
      addElements(*e);
    }
  }

  uint64_t generation_;
  std::deque<Plan> plans_;
  std::vector<const Plan*> byType_;
  std::vector<const Plan*> elems_;
  std::array<const Plan*, kDirectTypeSpan> direct_;
};

// The plans for the table as it is now: rebuilt when a family was added
// since (rare: once per family at start-up). Older plan tables are kept, as
// an encode on another thread may still be reading one.
const PlanTable& planTable() {
  static std::atomic<const PlanTable*> current{nullptr};
  static std::mutex buildMutex;  // guards building and publishing `current`
  static auto* kept = new std::vector<std::unique_ptr<const PlanTable>>();
  const uint64_t generation = recordTableGeneration();
  const PlanTable* t = current.load(std::memory_order_acquire);
  if (t != nullptr && t->generation() == generation) return *t;
  std::lock_guard<std::mutex> lock(buildMutex);
  t = current.load(std::memory_order_acquire);
  if (t != nullptr && t->generation() == generation) return *t;
  kept->push_back(std::make_unique<const PlanTable>(generation));
  t = kept->back().get();
  current.store(t, std::memory_order_release);
  return *t;
}

const Plan* planFor(const RecordDesc& d) { return planTable().find(d); }

bool encodePlan(const Plan& p, const uint8_t* base, Writer& w, std::string* why) {
  for (const PlanOp& op : p.ops) {
    if (op.field != nullptr) {
      // Texts are the most frequent member that is not a number.
      if (op.field->kind == FieldKind::kText) {
        const char* text = loadAt<const char*>(base, op.field->offset);
        size_t len = text != nullptr ? strnlen(text, kMaxPayload + 1) : 0;
        if (!w.ensure(8 + len + 3))
          return setWhy(why, *p.desc, op.field, "text too long for one frame"), false;
        if (text == nullptr) {
          w.put32(0);
        } else {
          w.put32(1);
          w.put32(static_cast<uint32_t>(len));
          w.putBytes(text, len);
        }
        continue;
      }
      if (!encodeField(*p.desc, *op.field, base, w, why)) return false;
      continue;
    }
    // Four bytes of slack: a 4-byte value is stored as a whole 8-byte word.
    if (!w.ensure(op.wire + 4)) return setWhy(why, *p.desc, nullptr, "record too large"), false;
    uint8_t* dst = w.cursor();
    const RunEntry* e = p.entries.data() + op.begin;
    const RunEntry* end = p.entries.data() + op.end;
    if (op.fast) {
      for (; e != end; ++e) {
        uint64_t v = loadAt<uint64_t>(base, e->offset) << e->shift;
        putBig64(dst, v);
        dst += 8 - (e->shift >> 3);
      }
    } else {
      for (; e != end; ++e) {
        if (e->shift != 0) {
          putBig32(dst, loadAt<uint32_t>(base, e->offset));
          dst += 4;
        } else {
          putBig64(dst, loadAt<uint64_t>(base, e->offset));
          dst += 8;
        }
      }
    }
    w.advance(op.wire);
  }
  return true;
}

bool decodePlan(const Plan& p, Reader& r, uint8_t* base, std::string* why) {
  for (const PlanOp& op : p.ops) {
    if (op.field != nullptr) {
      if (!decodeField(*p.desc, *op.field, r, base, why)) return false;
      continue;
    }
    size_t left = r.left();
    if (left < op.wire) return setWhy(why, *p.desc, nullptr, "truncated"), false;
    const uint8_t* src = r.p;
    const RunEntry* e = p.entries.data() + op.begin;
    const RunEntry* end = p.entries.data() + op.end;
    if (op.fast && left >= op.wire + 4) {
      for (; e != end; ++e) {
        // The upper half of a 4-byte value's word is zero: it is padding, or
        // the next member, which a later store overwrites (members ascend).
        storeAt<uint64_t>(base, e->offset, (getBig64(src) >> e->shift) & e->valMask);
        src += 8 - (e->shift >> 3);
      }
    } else {
      for (; e != end; ++e) {
        if (e->shift != 0) {
          storeAt<uint32_t>(base, e->offset, getBig32(src));
          src += 4;
        } else {
          storeAt<uint64_t>(base, e->offset, getBig64(src));
          src += 8;
        }
      }
    }
    r.p += op.wire;
  }
  return true;
}

bool ownsMemory(FieldKind k) {
  return k == FieldKind::kText || k == FieldKind::kArray || k == FieldKind::kBlob ||
         k == FieldKind::kRecords;
}

// The decode's block: [lo, hi). Members inside it are freed with it; a member
// outside it has a block of its own (one that did not fit, or a record whose
// members were allocated one by one, as a caller building one by hand does).
struct Block {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  bool holds(const void* p) const {
    auto at = reinterpret_cast<uintptr_t>(p);
    return at >= lo && at < hi;
  }
};

void freeField(const FieldDesc& f, uint8_t* base, const Block& block);

void freeFields(const RecordDesc& d, uint8_t* base, const Block& block) {
  if (const Plan* p = planFor(d)) {
    for (const FieldDesc* f : p->owned) freeField(*f, base, block);
    return;
  }
  for (uint32_t i = 0; i < d.fieldCount; ++i) freeField(d.fields[i], base, block);
}

void freeField(const FieldDesc& f, uint8_t* base, const Block& block) {
  if (!ownsMemory(f.kind)) return;
  void* member = loadAt<void*>(base, f.offset);
  if (member == nullptr) return;
  if (f.kind == FieldKind::kRecords) {
    auto items = static_cast<uint8_t*>(member);
    uint64_t count = loadCount(base, f);
    for (uint64_t k = 0; k < count; ++k) freeFields(*f.elem, items + k * f.elem->size, block);
  }
  if (!block.holds(member)) std::free(member);
  storeAt<void*>(base, f.offset, nullptr);
}

// The first owned member in descriptor order that is set: where a decode's
// block starts.
void* firstMember(const RecordDesc& d, const uint8_t* base) {
  if (const Plan* p = planFor(d)) {
    for (const FieldDesc* f : p->owned) {
      if (void* m = loadAt<void*>(base, f->offset)) return m;
    }
    return nullptr;
  }
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    if (!ownsMemory(d.fields[i].kind)) continue;
    if (void* m = loadAt<void*>(base, d.fields[i].offset)) return m;
  }
  return nullptr;
}

void freeAll(const RecordDesc& d, uint8_t* base) {
  void* first = firstMember(d, base);
  if (first == nullptr) return;
  // Live allocations never overlap, so a member inside the first one's
  // usable size was carved from it.
  Block block{reinterpret_cast<uintptr_t>(first),
              reinterpret_cast<uintptr_t>(first) + malloc_usable_size(first)};
  freeFields(d, base, block);
  std::free(first);
}

}  // namespace

bool encodeRecord(const RecordDesc& desc, const void* record, size_t len, std::vector<uint8_t>& out,
                  std::string* why) {
  if (desc.size != 0 && (record == nullptr || len < desc.size)) {
    setWhy(why, desc, nullptr, "record shorter than its layout");
    return false;
  }
  Writer w(out, encodeHint(desc));
  const Plan* plan = planFor(desc);
  auto base = static_cast<const uint8_t*>(record);
  if (!(plan != nullptr ? encodePlan(*plan, base, w, why) : encodeFields(desc, base, w, why))) {
    w.fail();
    return false;
  }
  return true;
}

bool decodeRecord(const RecordDesc& desc, const uint8_t* payload, size_t n, void* record,
                  size_t cap, std::string* why) {
  if (cap < desc.size || (desc.size != 0 && record == nullptr)) {
    setWhy(why, desc, nullptr, "receive area smaller than the layout");
    return false;
  }
  if (cap != 0) std::memset(record, 0, cap);
  if (n != 0 && payload == nullptr) {
    setWhy(why, desc, nullptr, "no payload");
    return false;
  }
  uint8_t* base = static_cast<uint8_t*>(record);
  const Plan* plan = planFor(desc);
  size_t hint = 8;
  if (plan != nullptr) {
    hint += (n > plan->fixedWire ? n - plan->fixedWire : 0) + 8 * plan->owned.size();
  } else {
    hint += n + 8u * desc.fieldCount;
  }
  Arena arena(hint);
  Reader r{payload, payload + n, kMaxPayload, &arena};
  if (!(plan != nullptr ? decodePlan(*plan, r, base, why) : decodeFields(desc, r, base, why))) {
    freeAll(desc, base);
    std::memset(record, 0, cap);
    return false;
  }
  if (r.left() != 0) {
    freeAll(desc, base);
    std::memset(record, 0, cap);
    setWhy(why, desc, nullptr, "bytes left over after the last field");
    return false;
  }
  return true;
}

void freeRecordMembers(const RecordDesc& desc, void* record) {
  if (record != nullptr) freeAll(desc, static_cast<uint8_t*>(record));
}

ParseStatus parseFrameHeader(const uint8_t* data, size_t n, FrameHeader* header, std::string* why) {
  if (n < 4) return ParseStatus::kNeedMore;
  uint32_t length = getBig32(data);
  if (length < kMinFrameLength || length > kMaxFrameLength) {
    if (why != nullptr) *why = "frame length " + std::to_string(length) + " out of range";
    return ParseStatus::kBroken;
  }
  if (n >= 8) {
    uint32_t kind = getBig32(data + 4);
    if (kind < kFrameRecord || kind > kFrameHelloReply) {
      if (why != nullptr) *why = "unknown frame kind " + std::to_string(kind);
      return ParseStatus::kBroken;
    }
  }
  if (n - 4 < length) return ParseStatus::kNeedMore;
  header->length = length;
  header->kind = getBig32(data + 4);
  header->type = getBig32(data + 8);
  return ParseStatus::kFrame;
}

void appendFrameHeader(std::vector<uint8_t>& out, uint32_t kind, uint32_t type,
                       size_t payloadSize) {
  size_t at = out.size();
  out.resize(at + 12);
  putBig32(out.data() + at, static_cast<uint32_t>(payloadSize + 8));
  putBig32(out.data() + at + 4, kind);
  putBig32(out.data() + at + 8, type);
}

}  // namespace oxwire
