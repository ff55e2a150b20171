// Input: 4 bytes of message type code (big-endian), then a record payload.
// The payload is decoded into that type's layout and, when it decodes, encoded
// again: the result must be a payload that decodes to the same bytes. The same
// input is also offered to the frame parser.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxwire::FrameHeader header;
  std::string why;
  (void)oxwire::parseFrameHeader(data, size, &header, &why);
  if (size < 4) return 0;

  const oxwire::RecordDesc* desc = oxwire::findRecord(oxwire::getBig32(data));
  if (desc == nullptr) {
    // Any code of the table, so that a seed's mutations keep reaching records.
    const auto& all = oxwire::allRecords();
    desc = all[oxwire::getBig32(data) % all.size()];
  }
  std::vector<uint8_t> area(desc->size + 16);
  if (!oxwire::decodeRecord(*desc, data + 4, size - 4, area.data(), area.size(), &why)) {
    for (uint8_t b : area)
      if (b != 0) abort();  // a refused payload leaves the area zeroed
    return 0;
  }
  std::vector<uint8_t> again;
  if (!oxwire::encodeRecord(*desc, area.data(), area.size(), again, &why)) abort();
  std::vector<uint8_t> second(area.size());
  if (!oxwire::decodeRecord(*desc, again.data(), again.size(), second.data(), second.size(), &why))
    abort();
  std::vector<uint8_t> third;
  if (!oxwire::encodeRecord(*desc, second.data(), second.size(), third, &why) || third != again)
    abort();
  oxwire::freeRecordMembers(*desc, second.data());
  oxwire::freeRecordMembers(*desc, area.data());
  return 0;
}
