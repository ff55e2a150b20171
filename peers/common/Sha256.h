#pragma once
// SHA-256 and HMAC-SHA-256, the one digest the peers need to prove to each
// other that they hold the instance's key. Small enough to keep here rather
// than bring a TLS library into a program that speaks no TLS; checked
// against the published test vectors (tests/peers/peer_auth_test.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxpeers {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  Sha256Digest finish();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

Sha256Digest sha256(const void* data, size_t size);
Sha256Digest hmacSha256(const void* key, size_t keySize, const void* data, size_t size);

// Lower-case hex of a digest (64 characters).
std::string toHex(const Sha256Digest& digest);

// Compares without an early exit, so the time taken does not tell how much of
// a proof or a token was right; `a` is the one given, whose length sets it.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace oxpeers
