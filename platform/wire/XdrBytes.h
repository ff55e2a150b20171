#pragma once
// Big-endian loads and stores for the wire. Every multi-byte number the codec
// and the frame layer put on the wire goes through these; records are never
// copied onto the wire as they lie in memory.

#include <cstdint>
#include <cstring>

namespace oxwire {

inline uint32_t toBig32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

inline uint64_t toBig64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

inline void putBig32(uint8_t* p, uint32_t v) {
  v = toBig32(v);
  std::memcpy(p, &v, 4);
}

inline void putBig64(uint8_t* p, uint64_t v) {
  v = toBig64(v);
  std::memcpy(p, &v, 8);
}

inline uint32_t getBig32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return toBig32(v);
}

inline uint64_t getBig64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return toBig64(v);
}

// XDR pads opaque data and strings to a multiple of four bytes.
constexpr size_t xdrPad(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace oxwire
