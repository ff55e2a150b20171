#pragma once
// Descriptor-driven XDR codec for the fixed-layout records. One descriptor per
// record type (RecordTable); encoding and decoding are loops over it. The
// decoder does no I/O: it takes the payload bytes of one frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxwire {

struct RecordDesc;  // defined in RecordDesc.h

// The descriptor of a message type code, or null when the table has none.
const RecordDesc* findRecord(uint32_t type);

// Every descriptor of the table, as its family declares it, in type order.
const std::vector<const RecordDesc*>& allRecords();

// Adds a family of records that a program speaks besides the library's (the
// peers add their 0x7F records this way), so that its sessions encode and
// decode them. Every descriptor must pass checkRecordDesc and bring a type
// code new to the table; otherwise nothing is added and `why` says which.
// Adding the same array again does nothing. Thread-safe; a lookup running at
// the same time sees the table before or after, never a part of it.
bool addRecordFamily(const RecordDesc* records, size_t count, std::string* why);

// Counts the changes of the table, so that what is built from it (the
// codec's plans) knows when to build again.
uint64_t recordTableGeneration();

// Nearly every type code is kDirectTypeBase plus a small number: the table
// and the codec find those by index, the rest by binary search.
constexpr uint32_t kDirectTypeBase = 0x13000000u;
constexpr uint32_t kDirectTypeSpan = 0x400u;
// The index of `type` among the direct codes, kDirectTypeSpan or more when it
// is not one.
constexpr uint32_t directTypeIndex(uint32_t type) {
  return type >= kDirectTypeBase ? type - kDirectTypeBase : kDirectTypeSpan;
}

// Checks a descriptor against the layout rules of RecordDesc.h (ascending,
// non-overlapping fields inside the size, widths that fit their kind, counts
// that precede their reference); false with the reason.
bool checkRecordDesc(const RecordDesc& desc, std::string* why);

// Appends the XDR payload of the record (laid out in memory as its C struct)
// to `out`. Fails (with the reason) when `len` is smaller than the layout or
// a referenced member is inconsistent (a count with a null pointer).
bool encodeRecord(const RecordDesc& desc, const void* record, size_t len, std::vector<uint8_t>& out,
                  std::string* why);

// Decodes one payload into `record` (capacity `cap` bytes, zeroed first).
// Variable members (texts, arrays, blobs, element records) share one malloc'd
// block that starts at the first of them in descriptor order that the decode
// set; a member that does not fit gets a malloc of its own. Free them with
// freeRecordMembers only: a decoded record's members are not freed, taken or
// replaced one by one. On failure nothing stays allocated and `why` says what
// was wrong; the caller treats the session as broken.
bool decodeRecord(const RecordDesc& desc, const uint8_t* payload, size_t n, void* record,
                  size_t cap, std::string* why);

// Frees what decodeRecord allocated and nulls the pointers. The block is the
// first set member; members outside it are freed one by one, so a record
// built by hand with each member malloc'd is freed by this too.
void freeRecordMembers(const RecordDesc& desc, void* record);

// Frames: 4-byte length N (bytes that follow), 4-byte kind, 4-byte type, payload.
enum FrameKind : uint32_t {
  kFrameRecord = 1,
  kFrameXml = 2,
  kFrameHello = 3,
  kFrameHelloReply = 4
};
constexpr uint32_t kMinFrameLength = 8;
// Large enough for the biggest XML message and event blob the Job Manager
// exchanges, small enough that a hostile length cannot exhaust memory.
constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u + 8u;

struct FrameHeader {
  uint32_t length;  // N
  uint32_t kind;
  uint32_t type;
};

enum class ParseStatus { kFrame, kNeedMore, kBroken };

// Looks at the start of `data`: a whole frame (header filled, payload at
// data + 12, size header.length - 8), not enough bytes yet, or broken.
ParseStatus parseFrameHeader(const uint8_t* data, size_t n, FrameHeader* header, std::string* why);

// Appends a frame header for a payload of `payloadSize` bytes.
void appendFrameHeader(std::vector<uint8_t>& out, uint32_t kind, uint32_t type, size_t payloadSize);

}  // namespace oxwire
