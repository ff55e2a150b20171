/*
 * Turns the session hello and its reply into big-endian, length-prefixed, zero-padded bytes and
 * back. The encoders append fields in a fixed order; the decoders pull them in that same order
 * through a Reader whose position advances past each field, and finish by requiring that nothing
 * is left.
 */
#include "platform/net/SessionHello.h"

namespace oxnet {
namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The prefix holds the length after the cut, without padding: "abcde" becomes 5, the five bytes
// and three zeros, 12 bytes in all.
void putString(std::vector<uint8_t>& out, const std::string& s, size_t bound) {
  size_t n = s.size() < bound ? s.size() : bound;
  putU32(out, static_cast<uint32_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  while (n % 4 != 0) {
    out.push_back(0);
    ++n;
  }
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u32(uint32_t* v, std::string* why) {
    // pos_ never passes n_, so the subtraction cannot wrap.
    if (n_ - pos_ < 4) return bad("truncated", why);
    *v = (static_cast<uint32_t>(p_[pos_]) << 24) | (static_cast<uint32_t>(p_[pos_ + 1]) << 16) |
         (static_cast<uint32_t>(p_[pos_ + 2]) << 8) | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool str(std::string* s, size_t bound, std::string* why) {
    uint32_t len = 0;
    if (!u32(&len, why)) return false;
    if (len > bound) return bad("string longer than its bound", why);
    size_t padded = (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
    // Checking the padded length, 8 for a len of 5, also keeps the padding loop below inside the
    // data.
    if (n_ - pos_ < padded) return bad("truncated string", why);
    s->assign(reinterpret_cast<const char*>(p_ + pos_), len);
    for (size_t i = len; i < padded; ++i)
      if (p_[pos_ + i] != 0) return bad("non-zero padding", why);
    pos_ += padded;
    return true;
  }
  bool end(std::string* why) { return pos_ == n_ || bad("bytes left after the last field", why); }

 private:
  static bool bad(const char* what, std::string* why) {
    if (why) *why = what;
    return false;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

void encodeHello(const Hello& hello, std::vector<uint8_t>& out) {
  putU32(out, hello.version);
  putString(out, hello.service, kMaxHelloName);
  putString(out, hello.clientName, kMaxHelloName);
}

void encodeHelloReply(const HelloReply& reply, std::vector<uint8_t>& out) {
  putU32(out, static_cast<uint32_t>(reply.status));
  putString(out, reply.text, kMaxHelloReplyText);
}

// Stops at the first failing field, so on false the hello may be partly overwritten. The version
// is returned unchecked.
bool decodeHello(const uint8_t* data, size_t n, Hello* hello, std::string* why) {
  Reader r(data, n);
  return r.u32(&hello->version, why) && r.str(&hello->service, kMaxHelloName, why) &&
         r.str(&hello->clientName, kMaxHelloName, why) && r.end(why);
}

bool decodeHelloReply(const uint8_t* data, size_t n, HelloReply* reply, std::string* why) {
  Reader r(data, n);
  uint32_t status = 0;
  if (!r.u32(&status, why)) return false;
  // Undoes the encoder's cast, so a negative status survives: -1 travels as 0xFFFFFFFF.
  reply->status = static_cast<int32_t>(status);
  return r.str(&reply->text, kMaxHelloReplyText, why) && r.end(why);
}

}  // namespace oxnet
