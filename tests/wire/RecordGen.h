/*
 * The generator and the comparison walk a descriptor's field list in the same way, reading and
 * writing members at their offsets and recursing into nested records. RecordGen draws each value
 * from a seeded engine, so the same seed, options and descriptor give the same record again. The
 * caller owns the members that fill allocates. diffRecords looks only at listed fields, so padding
 * does not count as a difference.
 */
#pragma once
// Test support for the record codec: fills any record from its descriptor
// with generated values (members allocated with malloc, so freeRecordMembers
// releases them), and compares two records member by member.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"

namespace oxtest {

struct GenOptions {
  // A blob count c becomes 3c plus 0 to 3 bytes, so the default of 4 gives at most 15 bytes.
  uint32_t maxCount = 4;    // elements of an array, bytes/4 of a blob
  bool allowAbsent = true;  // texts may be absent
  bool allowEmpty = true;   // texts, strings and counts may be empty
};

class RecordGen {
 public:
  explicit RecordGen(uint64_t seed, GenOptions opt = {}) : rng_(seed), opt_(opt) {}

  // `record` must be desc.size bytes; it is zeroed and then filled.
  void fill(const oxwire::RecordDesc& desc, void* record) {
    // Zeroing first leaves padding at 0 and gives fixed strings shorter than their width a
    // terminator.
    std::memset(record, 0, desc.size);
    fillFields(desc, static_cast<uint8_t*>(record));
  }

 private:
  uint64_t next() { return rng_(); }
  // The test for 0 avoids a division by zero.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }

  std::string text(size_t maxLen) {
    size_t lo = opt_.allowEmpty ? 0 : 1;
    // Lengths run from lo to maxLen inclusive, and the characters from '!' to '~', so a text holds
    // no zero byte.
    size_t len = lo + below(static_cast<uint32_t>(maxLen - lo + 1));
    std::string s(len, 'x');
    for (char& c : s) c = static_cast<char>('!' + below(94));
    return s;
  }

  void fillFields(const oxwire::RecordDesc& d, uint8_t* base) {
    // Several members may share one count. The first one met draws and stores it, and later ones
    // read it back, so all have the same length. Offsets are relative to this record, so each
    // nested record needs a set of its own.
    std::set<uint32_t> countsSet;
    for (uint32_t i = 0; i < d.fieldCount; ++i) {
      const oxwire::FieldDesc& f = d.fields[i];
      uint8_t* at = base + f.offset;
      switch (f.kind) {
        case oxwire::FieldKind::kInt32:
        case oxwire::FieldKind::kUInt32:
        case oxwire::FieldKind::kFloat:
        case oxwire::FieldKind::kInt64:
        case oxwire::FieldKind::kUInt64:
        case oxwire::FieldKind::kOpaque:
          for (uint32_t k = 0; k < f.width; ++k) at[k] = static_cast<uint8_t>(next());
          // The mask clears the sign and the top exponent bit of each 4-byte float. The exponent
          // is then at most 127, while NaN needs 255.
          if (f.kind == oxwire::FieldKind::kFloat) {
            // Keep floats away from NaN so that a compare of values is exact.
            for (uint32_t k = 0; k < f.width; k += 4)
              at[k + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 3 : 0)] &= 0x3f;
          }
          break;
        case oxwire::FieldKind::kFixedString: {
          // Sometimes the whole width, with no terminator at all.
          std::string s = below(4) == 0 ? text(f.width) : std::string(f.width, 'F');
          // Only the text's own bytes are copied; the zeros from before remain behind a shorter
          // one.
          std::memcpy(at, s.data(), s.size());
          break;
        }
        case oxwire::FieldKind::kText: {
          char* p = nullptr;
          if (!opt_.allowAbsent || below(4) != 0) {
            // Lengths up to 13 cover every remainder modulo 4, and so every amount of padding on
            // the wire.
            std::string s = text(13);
            p = static_cast<char*>(std::malloc(s.size() + 1));
            std::memcpy(p, s.c_str(), s.size() + 1);
          }
          std::memcpy(at, &p, sizeof p);
          break;
        }
        case oxwire::FieldKind::kArray:
        case oxwire::FieldKind::kBlob:
        case oxwire::FieldKind::kRecords: {
          uint64_t count;
          if (countsSet.count(f.countOffset) != 0) {
            count = f.countWidth == 8 ? load<uint64_t>(base + f.countOffset)
                                      : load<uint32_t>(base + f.countOffset);
          } else {
            uint32_t lo = opt_.allowEmpty ? 0 : 1;
            count = lo + below(opt_.maxCount - lo + 1);
            // Gives lengths that are not multiples of 4: a drawn 2 becomes 6 to 9 bytes.
            if (f.kind == oxwire::FieldKind::kBlob) count = count * 3 + below(4);
            if (f.countWidth == 8) {
              std::memcpy(base + f.countOffset, &count, 8);
            } else {
              uint32_t c = static_cast<uint32_t>(count);
              std::memcpy(base + f.countOffset, &c, 4);
            }
            countsSet.insert(f.countOffset);
          }
          void* p = nullptr;
          // A count of 0 leaves the pointer null.
          if (count != 0) {
            size_t elem = f.kind == oxwire::FieldKind::kArray  ? oxwire::scalarSize(f.elemKind)
                          : f.kind == oxwire::FieldKind::kBlob ? 1
                                                               : f.elem->size;
            // Memory from calloc matters for nested records, because fillFields does not zero its
            // target and would leave garbage in the padding.
            p = std::calloc(count, elem);
            uint8_t* b = static_cast<uint8_t*>(p);
            if (f.kind == oxwire::FieldKind::kRecords) {
              for (uint64_t k = 0; k < count; ++k) fillFields(*f.elem, b + k * elem);
            } else {
              // Any bit pattern will do here, since diffRecords compares these elements as bytes.
              for (size_t k = 0; k < count * elem; ++k) b[k] = static_cast<uint8_t>(next());
            }
          }
          std::memcpy(at, &p, sizeof p);
          break;
        }
        case oxwire::FieldKind::kNone:
          break;
      }
    }
  }

  template <typename T>
  static T load(const uint8_t* p) {
    // Copying avoids a misaligned read through a byte pointer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  std::mt19937_64 rng_;
  GenOptions opt_;
};

// Compares the encoded members of two records; the first difference, or "".
inline std::string diffRecords(const oxwire::RecordDesc& d, const void* a, const void* b) {
  auto pa = static_cast<const uint8_t*>(a);
  auto pb = static_cast<const uint8_t*>(b);
  auto ptr = [](const uint8_t* base, uint32_t off) {
    const uint8_t* p;
    std::memcpy(&p, base + off, sizeof p);
    return p;
  };
  auto count = [](const uint8_t* base, const oxwire::FieldDesc& f) -> uint64_t {
    if (f.countWidth == 8) {
      uint64_t v;
      std::memcpy(&v, base + f.countOffset, 8);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, base + f.countOffset, 4);
    return v;
  };
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const oxwire::FieldDesc& f = d.fields[i];
    std::string where = std::string(d.name) + "." + f.name;
    switch (f.kind) {
      case oxwire::FieldKind::kFixedString:
        // Stops at the first zero or at the width, so bytes behind a terminator are ignored and a
        // full-width text needs none.
        if (strncmp(reinterpret_cast<const char*>(pa + f.offset),
                    reinterpret_cast<const char*>(pb + f.offset), f.width) != 0)
          return where;
        break;
      case oxwire::FieldKind::kText: {
        auto x = reinterpret_cast<const char*>(ptr(pa, f.offset));
        auto y = reinterpret_cast<const char*>(ptr(pb, f.offset));
        // An absent text and an empty one count as different.
        if ((x == nullptr) != (y == nullptr) || (x != nullptr && std::strcmp(x, y) != 0))
          return where;
        break;
      }
      case oxwire::FieldKind::kArray:
      case oxwire::FieldKind::kBlob:
      case oxwire::FieldKind::kRecords: {
        uint64_t n = count(pa, f);
        if (n != count(pb, f)) return where + " (count)";
        // With no elements the pointers are not compared, so null and non-null are equal here.
        if (n == 0) break;
        const uint8_t* x = ptr(pa, f.offset);
        const uint8_t* y = ptr(pb, f.offset);
        // A null pointer with a non-zero count is reported even if both sides have it.
        if (x == nullptr || y == nullptr) return where + " (null)";
        if (f.kind == oxwire::FieldKind::kRecords) {
          for (uint64_t k = 0; k < n; ++k) {
            // The nested result starts with the element's record name, giving a path like
            // "Outer.items[2].Inner.id".
            std::string sub = diffRecords(*f.elem, x + k * f.elem->size, y + k * f.elem->size);
            if (!sub.empty()) return where + "[" + std::to_string(k) + "]." + sub;
          }
        } else {
          size_t bytes =
              n * (f.kind == oxwire::FieldKind::kBlob ? 1 : oxwire::scalarSize(f.elemKind));
          if (std::memcmp(x, y, bytes) != 0) return where;
        }
        break;
      }
      default:
        if (std::memcmp(pa + f.offset, pb + f.offset, f.width) != 0) return where;
        break;
    }
  }
  return "";
}

}  // namespace oxtest
