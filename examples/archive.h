#pragma once
// The backup archive of the sample agents: what the backup agent writes to
// its media folder and a restore agent reads back.
//
// A job writes one or more volumes, <media>/job<id>_<nnn>.oxa, numbered from
// 001; a resumed job adds the next volume, so a restore reads them in order.
// All integers are little-endian.
//
//   volume   = header entry* end
//   header   = "OXBKARC1" (8 bytes), u32 version (2; 1 is still read),
//              u32 flags (bit 0: blocks are compressed), i64 job id
//   entry    = u8 0x45 ('E'), u16 path length, path (relative, '/'-separated,
//              never absolute, never "..", at most 4,096 bytes), u32 mode,
//              i64 modification time (seconds), u64 size,
//              block* , u32 0 (end of blocks) [, u32 CRC-32 in version 1];
//              in version 2 an entry whose blocks hold fewer bytes than its
//              size is a damaged one (the file shrank while it was read)
//   block    = u32 original length (1..1 MiB), u32 stored length, u8 method,
//              stored bytes
//   end      = u8 0x5A ('Z')
//
// Version 2: every block is one zstd frame (method 2) that records its
// content size and a checksum of its content, which the reader checks, so a
// damaged block is found where it lies. Compressed volumes use zstd level 1;
// uncompressed ones (-store) zstd's fastest level, which keeps data that does
// not compress as raw blocks inside the frame. zstd compresses better and
// faster than the format's own LZ of version 1, and its checksum is faster
// than the bytewise CRC-32.
//
// Version 1 (read only, so that volumes written before stay restorable):
// method 0 stores the bytes, method 1 is the format's own LZ; the entry ends
// with a CRC-32 (IEEE) of its data. LZ blocks are a sequence of tokens: a
// control byte c below 0x80 is followed by c + 1 literal bytes; c of 0x80 or
// more is a match of (c & 0x7F) + 3 bytes (3..130) copied from a u16
// distance (1..65,535) back in the output.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace oxarchive {

constexpr char kMagic[8] = {'O', 'X', 'B', 'K', 'A', 'R', 'C', '1'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kVersionLz = 1;  // read only
constexpr uint32_t kFlagCompressed = 1;
constexpr uint8_t kEntryTag = 0x45;
constexpr uint8_t kEndTag = 0x5A;
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kMaxPath = 4096;
constexpr uint8_t kMethodStored = 0;  // version 1
constexpr uint8_t kMethodLz = 1;      // version 1
constexpr uint8_t kMethodZstd = 2;    // version 2
constexpr int kZstdLevel = 1;

// Version 1's checksum, for reading old volumes.
inline uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n) {
  struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        v[i] = c;
      }
    }
  };
  static const Table t;
  const uint32_t* table = t.v;
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Version 1's LZ. False for a malformed block (a distance before the start,
// output longer than `expected`, or a cut-short token).
inline bool lzDecompress(const uint8_t* in, size_t n, size_t expected, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(expected);
  size_t i = 0;
  while (i < n) {
    const uint8_t c = in[i++];
    if (c < 0x80) {
      const size_t run = size_t(c) + 1;
      if (i + run > n || out.size() + run > expected) return false;
      out.insert(out.end(), in + i, in + i + run);
      i += run;
    } else {
      if (i + 2 > n) return false;
      const size_t length = size_t(c & 0x7F) + 3;
      const size_t distance = size_t(in[i]) | size_t(in[i + 1]) << 8;
      i += 2;
      if (distance == 0 || distance > out.size() || out.size() + length > expected) return false;
      const size_t from = out.size() - distance;
      for (size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
    }
  }
  return out.size() == expected;
}

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One block as a zstd frame with its content size and checksum; false when
// zstd failed.
inline bool zstdCompressBlock(ZSTD_CCtx* cctx, int level, const uint8_t* in, size_t n,
                              std::vector<uint8_t>& out) {
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)))
    return false;
  out.resize(ZSTD_compressBound(n));
  const size_t written = ZSTD_compress2(cctx, out.data(), out.size(), in, n);
  if (ZSTD_isError(written)) return false;
  out.resize(written);
  return true;
}

// False for a frame that is not exactly one checksummed frame of `expected`
// bytes, or whose content does not match its checksum (which decompression
// checks). The checksum flag is bit 2 of the frame header descriptor, the
// byte after the 4-byte magic number (RFC 8878, 3.1.1.1.1).
inline bool zstdDecompressBlock(ZSTD_DCtx* dctx, const uint8_t* in, size_t n, size_t expected,
                                std::vector<uint8_t>& out) {
  if (n < 5 || ZSTD_getFrameContentSize(in, n) != expected || (in[4] & 0x04) == 0 ||
      ZSTD_findFrameCompressedSize(in, n) != n)
    return false;
  out.resize(expected);
  const size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in, n);
  return !ZSTD_isError(got) && got == expected;
}

// Appends little-endian integers.
inline void putU8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void putLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Writes one volume. Every write is checked; a failed one makes ok() false.
class Writer {
 public:
  bool open(const std::string& path, int64_t jobId, bool compress) {
    level_ = compress ? kZstdLevel : ZSTD_minCLevel();
    if (!cctx_) cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return false;
    file_ = std::fopen(path.c_str(), "wbx");  // never overwrite an earlier volume
    if (file_ == nullptr) return false;
    std::vector<uint8_t> b(kMagic, kMagic + 8);
    putLe(b, kVersion, 4);
    putLe(b, compress ? kFlagCompressed : 0, 4);
    putLe(b, static_cast<uint64_t>(jobId), 8);
    return write(b);
  }

  // The entry's header; then block() for each piece of data and endEntry().
  bool beginEntry(const std::string& path, uint32_t mode, int64_t mtime, uint64_t size) {
    if (path.size() > kMaxPath) return false;
    std::vector<uint8_t> b;
    putU8(b, kEntryTag);
    putLe(b, path.size(), 2);
    b.insert(b.end(), path.begin(), path.end());
    putLe(b, mode, 4);
    putLe(b, static_cast<uint64_t>(mtime), 8);
    putLe(b, size, 8);
    return write(b);
  }

  // Returns the bytes written for the block (header included), 0 when it
  // could not be written.
  uint64_t block(const uint8_t* data, size_t n) {
    if (n == 0 || n > kBlockSize || !zstdCompressBlock(cctx_.get(), level_, data, n, scratch_)) {
      ok_ = false;
      return 0;
    }
    std::vector<uint8_t> b;
    putLe(b, n, 4);
    putLe(b, scratch_.size(), 4);
    putU8(b, kMethodZstd);
    if (!write(b) || !write(scratch_.data(), scratch_.size())) return 0;
    return b.size() + scratch_.size();
  }

  bool endEntry() {
    std::vector<uint8_t> b;
    putLe(b, 0, 4);
    return write(b) && std::fflush(file_) == 0;
  }

  bool close() {
    if (file_ == nullptr) return false;
    std::vector<uint8_t> b{kEndTag};
    bool good = write(b);
    good = std::fclose(file_) == 0 && good;
    file_ = nullptr;
    return good && ok_;
  }

  ~Writer() {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool ok() const { return ok_; }

 private:
  bool write(const std::vector<uint8_t>& b) { return write(b.data(), b.size()); }
  bool write(const uint8_t* p, size_t n) {
    if (!ok_ || file_ == nullptr) return false;
    if (n != 0 && std::fwrite(p, 1, n, file_) != n) ok_ = false;
    return ok_;
  }

  std::FILE* file_ = nullptr;
  int level_ = kZstdLevel;
  bool ok_ = true;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx_;
  std::vector<uint8_t> scratch_;
};

// One entry as a reader gives it back.
struct Entry {
  std::string path;
  uint32_t mode = 0;
  int64_t mtime = 0;
  std::vector<uint8_t> data;
  // Version 2: fewer bytes than the entry's size were stored (the file
  // shrank or could not be read while it was backed up). `data` holds what
  // was stored; the volume goes on after it.
  bool damaged = false;
};

// Reads a whole volume; false with `why` for anything malformed.
inline bool readVolume(const std::string& path, std::vector<Entry>& entries, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (why) *why = "cannot open " + path;
    return false;
  }
  auto fail = [&](const char* text) {
    if (why) *why = text;
    std::fclose(f);
    return false;
  };
  auto get = [&](void* p, size_t n) { return std::fread(p, 1, n, f) == n; };
  auto le = [&](int bytes, uint64_t& v) {
    uint8_t b[8];
    if (!get(b, static_cast<size_t>(bytes))) return false;
    v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint64_t(b[k]) << (8 * k);
    return true;
  };
  char magic[8];
  uint64_t version = 0, flags = 0, jobId = 0;
  if (!get(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return fail("not an archive");
  if (!le(4, version) || (version != kVersion && version != kVersionLz) || !le(4, flags) ||
      !le(8, jobId))
    return fail("bad header");
  const std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("out of memory");
  // Bounds a stored length before anything is read for it.
  const uint64_t maxStored = version == kVersion ? ZSTD_compressBound(kBlockSize) : kBlockSize + 16;
  for (;;) {
    uint8_t tag = 0;
    if (!get(&tag, 1)) return fail("cut short");
    if (tag == kEndTag) break;
    if (tag != kEntryTag) return fail("bad entry tag");
    Entry e;
    uint64_t length = 0, mode = 0, mtime = 0, size = 0;
    if (!le(2, length) || length > kMaxPath) return fail("bad path");
    e.path.resize(length);
    if (!get(&e.path[0], length) || !le(4, mode) || !le(8, mtime) || !le(8, size))
      return fail("bad entry");
    // A restore writes below its target folder only.
    if (e.path.empty() || e.path[0] == '/' || e.path == ".." || e.path.rfind("../", 0) == 0 ||
        e.path.find("/../") != std::string::npos ||
        (e.path.size() >= 3 && e.path.compare(e.path.size() - 3, 3, "/..") == 0))
      return fail("unsafe path");
    e.mode = static_cast<uint32_t>(mode);
    e.mtime = static_cast<int64_t>(mtime);
    std::vector<uint8_t> stored, plain;
    for (;;) {
      uint64_t original = 0, storedLength = 0;
      if (!le(4, original)) return fail("bad block");
      if (original == 0) break;
      uint8_t method = 0;
      if (original > kBlockSize || !le(4, storedLength) || storedLength > maxStored ||
          !get(&method, 1))
        return fail("bad block");
      stored.resize(storedLength);
      if (!get(stored.data(), storedLength)) return fail("cut short");
      if (version == kVersion) {
        if (method != kMethodZstd) return fail("bad method");
        if (!zstdDecompressBlock(dctx.get(), stored.data(), stored.size(), original, plain))
          return fail("bad zstd block");
        e.data.insert(e.data.end(), plain.begin(), plain.end());
      } else if (method == kMethodStored) {
        if (storedLength != original) return fail("bad stored block");
        e.data.insert(e.data.end(), stored.begin(), stored.end());
      } else if (method == kMethodLz) {
        if (!lzDecompress(stored.data(), stored.size(), original, plain))
          return fail("bad LZ block");
        e.data.insert(e.data.end(), plain.begin(), plain.end());
      } else {
        return fail("bad method");
      }
      if (e.data.size() > size) return fail("entry longer than its size");
    }
    if (version == kVersion) {
      e.damaged = e.data.size() != size;
    } else {
      uint64_t crc = 0;
      if (e.data.size() != size || !le(4, crc) ||
          crc32Update(0, e.data.data(), e.data.size()) != static_cast<uint32_t>(crc))
        return fail("bad entry data");
    }
    entries.push_back(std::move(e));
  }
  std::fclose(f);
  return true;
}

}  // namespace oxarchive
