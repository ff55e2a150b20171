#pragma once
// Data buffers handed to the session layer, and the protocol header a receive
// may fill.

#include <cstddef>
#include <cstdint>

#include "platform/oxjob_export.h"

// A view of the caller's record: the session encodes from it on a send and
// decodes into it on a receive. The memory is neither copied nor owned; it must
// outlive every call that is given the buffer.
class OXJOB_API oxsDatabuf_v2 {
 public:
  oxsDatabuf_v2() = default;
  oxsDatabuf_v2(void* data, size_t length) : data_(data), length_(length) {}

  void setExternalBuffer(void* data, size_t length) {
    data_ = data;
    length_ = length;
  }

  void* getBuffer() const { return data_; }
  size_t getLength() const { return length_; }

 private:
  void* data_ = nullptr;
  size_t length_ = 0;
};

// Six 64-bit words, zeroed on construction. A receive fills the first three
// with the frame's kind, message type and payload size; the rest stay zero.
struct OXJOB_API oxsHostProtocolHeader {
  oxsHostProtocolHeader() {
    for (uint64_t& w : word) w = 0;
  }
  uint64_t word[6];
};
static_assert(sizeof(oxsHostProtocolHeader) == 48, "six 64-bit words");
