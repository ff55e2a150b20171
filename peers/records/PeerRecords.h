#pragma once
// The records only the peers speak (type codes 0x7Fxxxxxx): the stop request
// between the Job Manager and OXD, the stream grant, and the Job Manager's
// console. The library's table holds only what agents send and receive; a
// peer, and the console's client, add these before their first session.

namespace oxpeers {

// Adds the peers' record families to the codec's table. Idempotent and
// thread-safe; aborts the process if a family does not pass the table's check,
// which no build that passed its tests can do.
void registerPeerRecords();

}  // namespace oxpeers
