#pragma once
// The descriptor model of the fixed-layout records. A record is a C struct in
// the machine's byte order; its descriptor lists every encoded member in
// ascending offset order, and the codec (RecordCodec.cpp) turns that list into
// XDR and back. Nothing else knows the wire form of a record.
//
// How a record family declares a record (records/FooRecords.h):
//
//   struct JMNWFooUpdate {
//     static constexpr uint32_t kType = 0x13000123;
//     int64_t jobId;              // 0
//     uint32_t itemCount;         // 8
//     uint32_t pad12;             // 12, alignment: padding, not on the wire
//     uint64_t* items;            // 16, itemCount values
//     char jobToken[64];          // 24, string<64>
//     char* note;                 // 88, optional text
//     int32_t startTime[7];       // 96, seven ints on the wire
//     uint8_t reserved[4];        // 124, reserved: opaque[4], zeros
//   };
//   static_assert(sizeof(JMNWFooUpdate) == 128, "layout");
//   static_assert(offsetof(JMNWFooUpdate, items) == 16, "layout");  // ... each field
//
// and its descriptor (records/FooRecords.cpp):
//
//   namespace {
//   using R = JMNWFooUpdate;
//   constexpr oxwire::FieldDesc kFooFields[] = {
//       OXWIRE_I64(R, jobId),
//       OXWIRE_U32(R, itemCount),
//       OXWIRE_ARRAY(R, items, itemCount, oxwire::FieldKind::kUInt64),
//       OXWIRE_CHARS(R, jobToken),
//       OXWIRE_TEXT(R, note),
//       OXWIRE_I32(R, startTime),
//       OXWIRE_OPAQUE(R, reserved),
//   };
//   constexpr oxwire::PadDesc kFooPadding[] = {OXWIRE_PAD(R, pad12)};
//   }  // namespace
//   const oxwire::RecordDesc kFooRecords[] = {
//       OXWIRE_RECORD_PADDED(R, R::kType, kFooFields, kFooPadding),
//       // one entry per type code; several codes may share one field list.
//       // A record without padding members uses OXWIRE_RECORD(S, type, fields).
//   };
//   const size_t kFooRecordCount = sizeof(kFooRecords) / sizeof(kFooRecords[0]);
//
// The header of the family declares, inside namespace oxwire:
//
//   extern const RecordDesc kFooRecords[];
//   extern const size_t kFooRecordCount;
//
// RecordTable.cpp lists the library's families; a program that speaks records
// of its own (the peers' 0x7F codes) adds its family at start-up with
// addRecordFamily (RecordCodec.h). A type code must appear once in the whole
// table; a unit test checks that and the rules below for every entry.
//
// Rules a descriptor follows (checked by checkRecordDesc and the table tests):
//   - fields in ascending offset order, inside the record's size, no overlap;
//   - fields and padding together cover every byte of the struct, so a
//     member left out of the descriptor fails the check;
//   - padding rows (alignment members) are listed with OXWIRE_PAD and are not
//     encoded; reserved and unnamed rows are fields (4 or 8 bytes as
//     U32/U64, any other width as OPAQUE);
//   - a scalar member may be an array of that scalar (startTime[7]); the
//     codec writes width / element size values;
//   - the count of an ARRAY, BLOB or RECORDS member is a U32, I32, U64 or I64
//     member of the same record at a lower offset;
//   - an element record of RECORDS (JMNWOracleItem) has its own RecordDesc;
//     give it type 0 when it never travels alone, and reference it by address.

#include <cstddef>
#include <cstdint>

namespace oxwire {

enum class FieldKind : uint8_t {
  kNone = 0,
  kInt32,        // int (also int32_t[n])
  kUInt32,       // unsigned int
  kInt64,        // hyper
  kUInt64,       // unsigned hyper
  kFloat,        // float
  kOpaque,       // reserved bytes: opaque[width]
  kFixedString,  // char[width]: string<width>, bytes before the first zero
  kText,         // char*: string<>* (0 absent, 1 + string)
  kArray,        // T*: `count` scalars of elemKind, no length of their own
  kBlob,         // uint8_t* / char*: `count` bytes padded to 4
  kRecords,      // S*: `count` element records, each field by field
};

struct RecordDesc;

struct FieldDesc {
  const char* name;
  uint32_t offset;  // in the record
  uint32_t width;   // bytes the member takes in the record
  FieldKind kind;
  FieldKind elemKind;      // kArray: the element scalar
  uint32_t countOffset;    // kArray, kBlob, kRecords: offset of the count member
  uint32_t countWidth;     // 4 or 8
  const RecordDesc* elem;  // kRecords: the element record
};

// A member that only fills the struct's alignment: part of the layout, not
// of the wire.
struct PadDesc {
  const char* name;
  uint32_t offset;
  uint32_t width;
};

struct RecordDesc {
  uint32_t type;  // message type code; 0 for element records
  const char* name;
  uint32_t size;  // sizeof the C struct
  const FieldDesc* fields;
  uint32_t fieldCount;
  // The padding members, in ascending offset order. Fields and padding
  // together account for every byte of the struct (checkRecordDesc), so a
  // member left out of the descriptor fails the table check instead of
  // reading as zeros on the other side.
  const PadDesc* padding = nullptr;
  uint32_t paddingCount = 0;
};

// Size in bytes of one value of a scalar kind (0 for the others).
constexpr uint32_t scalarSize(FieldKind k) {
  return k == FieldKind::kInt32 || k == FieldKind::kUInt32 || k == FieldKind::kFloat ? 4u
         : k == FieldKind::kInt64 || k == FieldKind::kUInt64                         ? 8u
                                                                                     : 0u;
}

}  // namespace oxwire

#define OXWIRE_FIELD_(S, m, kind, elemKind, cnt, cntw, elem)                                  \
  ::oxwire::FieldDesc {                                                                       \
#m, static_cast < uint32_t>(offsetof(S, m)), static_cast < uint32_t>(sizeof(S::m)), kind, \
        elemKind, cnt, cntw, elem                                                             \
  }
#define OXWIRE_SCALAR_(S, m, kind) \
  OXWIRE_FIELD_(S, m, kind, ::oxwire::FieldKind::kNone, 0u, 0u, nullptr)

#define OXWIRE_I32(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kInt32)
#define OXWIRE_U32(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kUInt32)
#define OXWIRE_I64(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kInt64)
#define OXWIRE_U64(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kUInt64)
#define OXWIRE_F32(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kFloat)
#define OXWIRE_OPAQUE(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kOpaque)
#define OXWIRE_CHARS(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kFixedString)
#define OXWIRE_TEXT(S, m) OXWIRE_SCALAR_(S, m, ::oxwire::FieldKind::kText)
#define OXWIRE_COUNTED_(S, m, kind, elemKind, count, elem)                       \
  OXWIRE_FIELD_(S, m, kind, elemKind, static_cast<uint32_t>(offsetof(S, count)), \
                static_cast<uint32_t>(sizeof(S::count)), elem)
#define OXWIRE_ARRAY(S, m, count, elemKind) \
  OXWIRE_COUNTED_(S, m, ::oxwire::FieldKind::kArray, elemKind, count, nullptr)
#define OXWIRE_BLOB(S, m, count) \
  OXWIRE_COUNTED_(S, m, ::oxwire::FieldKind::kBlob, ::oxwire::FieldKind::kNone, count, nullptr)
#define OXWIRE_RECORDS(S, m, count, elemDesc)                                             \
  OXWIRE_COUNTED_(S, m, ::oxwire::FieldKind::kRecords, ::oxwire::FieldKind::kNone, count, \
                  &(elemDesc))

#define OXWIRE_RECORD(S, type, fields)                                           \
  ::oxwire::RecordDesc {                                                         \
    type, #S, static_cast<uint32_t>(sizeof(S)), fields,                          \
        static_cast<uint32_t>(sizeof(fields) / sizeof((fields)[0])), nullptr, 0u \
  }
#define OXWIRE_RECORD_PADDED(S, type, fields, pads)                        \
  ::oxwire::RecordDesc {                                                   \
    type, #S, static_cast<uint32_t>(sizeof(S)), fields,                    \
        static_cast<uint32_t>(sizeof(fields) / sizeof((fields)[0])), pads, \
        static_cast<uint32_t>(sizeof(pads) / sizeof((pads)[0]))            \
  }
#define OXWIRE_PAD(S, m)                                                               \
  ::oxwire::PadDesc {                                                                  \
#m, static_cast < uint32_t>(offsetof(S, m)), static_cast < uint32_t>(sizeof(S::m)) \
  }
