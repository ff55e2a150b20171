// Input: one flag byte, 4 bytes of message type code (big-endian), then the
// payload. The payload is decoded as the session server would and handed to
// the Job Manager's handler table, with the jobs in memory. A message that
// decodes must never crash the peer, whatever its fields say.
//
// Flag bit 0 writes the id and token of a live job into the record's jobId
// and jobToken fields, so that mutations get past the token check; bit 1
// sends the payload as an XML message of that tag id instead of a record.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/net/OxSessionServer.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

struct Peer {
  oxpeers::JobManagerPeer peer;
  int64_t jobId = 0;
  Peer() {
    JobManager::RegisterSubsystem();
    if (!peer.start()) abort();
    oxpeers::NewJob job;
    job.token = kToken;
    jobId = peer.createJob(job).jobId;
  }
};

const oxwire::FieldDesc* field(const oxwire::RecordDesc& d, const char* name,
                               oxwire::FieldKind kind) {
  for (uint32_t i = 0; i < d.fieldCount; ++i)
    if (d.fields[i].kind == kind && std::strcmp(d.fields[i].name, name) == 0) return &d.fields[i];
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* live = new Peer;  // kept for the whole run, like a real peer
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint32_t type = oxwire::getBig32(data + 1);
  const uint8_t* payload = data + 5;
  const size_t payloadSize = size - 5;

  oxnet::ServerSession session;  // not connected: replies go nowhere
  oxnet::ReceivedMessage m;
  m.type = type;
  m.payload = payload;
  m.payloadSize = payloadSize;

  if (flags & 2) {
    m.kind = oxwire::kFrameXml;
    std::unique_ptr<CNMessageBase> xml(CNMessageBase::createFromTagId(type));
    if (xml && !xml->unserialize(reinterpret_cast<const char*>(payload), payloadSize)) return 0;
    m.xml = xml.get();
    live->peer.impl().service.onMessage(session, m);
    return 0;
  }

  m.kind = oxwire::kFrameRecord;
  const oxwire::RecordDesc* desc = oxwire::findRecord(type);
  if (desc == nullptr) {
    // Mostly a type of the table, so that mutations keep reaching handlers.
    if (flags & 4) {
      std::vector<uint64_t> zeroed(64, 0);
      m.record = zeroed.data();
      live->peer.impl().service.onMessage(session, m);
      return 0;
    }
    const auto& all = oxwire::allRecords();
    desc = all[type % all.size()];
    m.type = desc->type;
  }
  std::vector<uint64_t> area((desc->size + 7) / 8 + 1, 0);
  std::string why;
  if (!oxwire::decodeRecord(*desc, payload, payloadSize, area.data(), desc->size, &why)) return 0;
  if (flags & 1) {
    auto* base = reinterpret_cast<uint8_t*>(area.data());
    if (const oxwire::FieldDesc* f = field(*desc, "jobId", oxwire::FieldKind::kInt64))
      std::memcpy(base + f->offset, &live->jobId, sizeof live->jobId);
    if (const oxwire::FieldDesc* f = field(*desc, "jobToken", oxwire::FieldKind::kFixedString)) {
      std::memset(base + f->offset, 0, f->width);
      std::memcpy(base + f->offset, kToken, std::min<size_t>(sizeof kToken - 1, f->width));
    }
  }
  m.desc = desc;
  m.record = area.data();
  m.recordSize = desc->size;
  live->peer.impl().service.onMessage(session, m);
  oxwire::freeRecordMembers(*desc, area.data());
  return 0;
}
