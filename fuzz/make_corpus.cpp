// Writes the seed corpus of fuzz_record_decoder: for every record type, a few
// valid payloads with generated values, each prefixed with its type code.
// Usage: fuzz_make_corpus DIR

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"
#include "wire/RecordGen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const oxwire::RecordDesc* d : oxwire::allRecords()) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      oxtest::GenOptions opt;
      opt.maxCount = 2;
      std::vector<uint8_t> rec(d->size + 1);
      oxtest::RecordGen(seed * 131 + d->type, opt).fill(*d, rec.data());
      std::vector<uint8_t> out(4);
      oxwire::putBig32(out.data(), d->type);
      std::string why;
      bool ok = oxwire::encodeRecord(*d, rec.data(), d->size, out, &why);
      oxwire::freeRecordMembers(*d, rec.data());
      if (!ok) {
        std::fprintf(stderr, "%s: %s\n", d->name, why.c_str());
        return 1;
      }
      char name[64];
      std::snprintf(name, sizeof name, "/%08x_%u", d->type, static_cast<unsigned>(seed));
      FILE* f = std::fopen((std::string(argv[1]) + name).c_str(), "wb");
      if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size()) return 1;
      std::fclose(f);
      ++written;
    }
  }
  std::printf("%d seeds\n", written);
  return 0;
}
