#include "peers/records/PeerRecords.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/records/PeerConsoleRecords.h"
#include "peers/records/PeerControlRecords.h"
#include "peers/records/PeerStreamRecords.h"
#include "platform/wire/RecordCodec.h"

namespace oxpeers {
namespace {

void add(const oxwire::RecordDesc* records, size_t count) {
  std::string why;
  if (oxwire::addRecordFamily(records, count, &why)) return;
  // A peer that cannot speak its own records cannot do its work.
  std::fprintf(stderr, "peer records refused by the record table: %s\n", why.c_str());
  std::abort();
}

}  // namespace

void registerPeerRecords() {
  add(kPeerControlRecords, kPeerControlRecordCount);
  add(kPeerStreamRecords, kPeerStreamRecordCount);
  add(kPeerConsoleRecords, kPeerConsoleRecordCount);
}

}  // namespace oxpeers
