/*
 * Describes the restore progress record to the wire layer as data. One table names the fields, a
 * second names the padding, and the record table ties both to the type code, so supporting a new
 * field means editing the struct and these tables together.
 */
#include "platform/wire/records/RestoreRecords.h"

namespace oxwire {
namespace {

using R = JMNWRstJobUpdate112;
// Follows the struct's declaration order. The two padding members are left out here and listed in
// the table below.
constexpr FieldDesc kRstJobUpdate112Fields[] = {
    OXWIRE_U32(R, reserved0),
    OXWIRE_U32(R, flags),
    OXWIRE_I64(R, numSuccessful),
    OXWIRE_I64(R, numFailures),
    OXWIRE_I64(R, totFiles2Xfer),
    OXWIRE_I64(R, totFiles2Add),
    OXWIRE_I64(R, compBytes),
    OXWIRE_I64(R, uncompBytes),
    OXWIRE_I64(R, jobId),
    OXWIRE_TEXT(R, currentDatabase),
    OXWIRE_I64(R, totBytes2Xfer),
    OXWIRE_I32(R, percentage),
    OXWIRE_I32(R, subPhase),
    OXWIRE_I32(R, streamNumber),
    OXWIRE_TEXT(R, restartString),
    OXWIRE_TEXT(R, activeFile),
    OXWIRE_I64(R, numSkipped),
    OXWIRE_CHARS(R, jobToken),
    OXWIRE_I64(R, searchedItems),
    OXWIRE_U64(R, flagsEx),
    OXWIRE_F32(R, currentThroughput),
    OXWIRE_F32(R, averageThroughput),
    OXWIRE_I64(R, readBytes),
    OXWIRE_I64(R, readTime),
    OXWIRE_I64(R, physicalWriteBytes),
    OXWIRE_I64(R, physicalWriteTime),
    OXWIRE_I64(R, nwTransBytes),
    OXWIRE_I64(R, nwTransTime),
    OXWIRE_I64(R, sidbLookups),
    OXWIRE_I64(R, sidbLookupTime),
    OXWIRE_TEXT(R, phaseParams),
    OXWIRE_I32(R, phaseParamsAction),
};
// The gaps at offsets 92 and 284, where a 4-byte member is followed by 8-byte alignment.
constexpr PadDesc kRstJobUpdate112Padding[] = {OXWIRE_PAD(JMNWRstJobUpdate112, pad92),
                                               OXWIRE_PAD(JMNWRstJobUpdate112, pad284)};

}  // namespace

const RecordDesc kRestoreRecords[] = {
    OXWIRE_RECORD_PADDED(JMNWRstJobUpdate112, JMNWRstJobUpdate112::kType, kRstJobUpdate112Fields,
                         kRstJobUpdate112Padding),
};
// Derived from the array, so it follows when a record is added.
const size_t kRestoreRecordCount = sizeof(kRestoreRecords) / sizeof(kRestoreRecords[0]);

}  // namespace oxwire
