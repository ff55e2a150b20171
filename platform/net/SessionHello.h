#pragma once
// The hello that opens every connection and its reply (frame kinds 3 and 4).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxnet {

constexpr uint32_t kProtocolVersion = 1;
// Bounds of the hello texts on the wire.
constexpr size_t kMaxHelloName = 255;
constexpr size_t kMaxHelloReplyText = 1023;

struct Hello {
  uint32_t version = kProtocolVersion;
  std::string service;
  std::string clientName;
};

struct HelloReply {
  int32_t status = 0;  // 0 accepted
  std::string text;
};

// Encoders cut texts to their bound.
void encodeHello(const Hello& hello, std::vector<uint8_t>& out);
void encodeHelloReply(const HelloReply& reply, std::vector<uint8_t>& out);
// Strict: a string over its bound, non-zero padding or bytes left over fail.
bool decodeHello(const uint8_t* data, size_t n, Hello* hello, std::string* why);
bool decodeHelloReply(const uint8_t* data, size_t n, HelloReply* reply, std::string* why);

}  // namespace oxnet
