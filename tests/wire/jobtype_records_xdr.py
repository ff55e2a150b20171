#!/usr/bin/python3
"""Decodes one job-type record payload with Python's own XDR reader.

Usage: jobtype_records_xdr.py RECORD < payload

The field lists below are written from the record layouts, independently of
the library's descriptors, so that the test compares two readings of the same
bytes. Prints one `name=value` line per value; array and element values are
named `field[i]` and `field[i].member`. An absent text prints `<absent>`.
The whole payload must be consumed.
"""

import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import xdrlib

# Scalar kinds: i int, u unsigned int, h hyper, uh unsigned hyper, f float.
# ('s', N) fixed text string<N>; 't' optional text; ('n', K) K ints in a row;
# ('arr', count, kind) / ('recs', count, LIST): elements with no length.

ORACLE_ITEM = [("instanceStatus", "i"), ("instanceName", "t"), ("instanceDetail", "t")]

UPDATE_ASSOCIATION = [
    ("jobId", "h"), ("itemId", "h"), ("itemValue", "h"),
    ("itemText", ("s", 256)), ("itemStatus", "i"),
]

RECORDS = {
    "JMNWBkpJobUpdate111": [
        ("reserved0", "u"), ("jobId", "h"), ("streamNumber", "i"), ("flags", "uh"),
        ("startTime", ("n", 7)), ("endTime", ("n", 7)),
        ("phaseParams", "t"), ("phaseParamsAction", "i"), ("restartString", "t"),
        ("uncompBytesToXfer", "h"), ("filesToXfer", "h"), ("uncompBytes", "h"),
        ("compBytes", "h"), ("filesXferred", "h"), ("bkpLevel", "i"),
        ("mediaAgentName", "t"), ("mediaName", "t"), ("mediaNumber", "i"),
        ("referenceTime", "h"), ("subPhase", "i"),
        ("scanFileFailures", "h"), ("scanFolderFailures", "h"),
        ("backupFileFailures", "h"), ("backupFolderFailures", "h"),
        ("shadowCopyId", "t"), ("vssBackup", "u"), ("bkpAttributes", "h"),
        ("oraBackupParameters", "t"), ("mediaUsageTime", "h"), ("flagsEx", "uh"),
        ("activeFile", "t"), ("foldersXferred", "h"), ("numStreams", "uh"),
        ("jobToken", ("s", 64)), ("scanType", "i"), ("reserved376", "u"),
        ("reserved384", "uh"), ("embeddedObjects", "h"), ("skippedItems", "h"),
        ("referenceTimeBlob", "t"), ("searchedItems", "h"), ("nwTransBytes", "h"),
        ("indexingInfo", "t"), ("stubSize", "h"), ("proxyHostName", "t"),
        ("mysqlProxyStatus", "u"), ("flagsEx2", "uh"),
        ("uncompAppDataSize", "h"), ("compAppDataSize", "h"),
        ("committedFiles", "h"), ("committedFolders", "h"),
        ("readBytes", "h"), ("readTime", "h"),
        ("physicalWriteBytes", "h"), ("physicalWriteTime", "h"),
        ("nwTransTime", "h"), ("sidbLookups", "h"), ("sidbLookupTime", "h"),
    ],
    "JMNWSetMultiOracleStatus61": [
        ("jobId", "h"), ("jobToken", ("s", 64)), ("itemCount", "u"),
        ("items", ("recs", "itemCount", ORACLE_ITEM)),
    ],
    "JMNWGetDCTMStreamForSAClient": [
        ("jobId", "h"),
        ("firstCount", "u"), ("firstValues", ("arr", "firstCount", "uh")),
        ("secondCount", "u"), ("secondValues", ("arr", "secondCount", "uh")),
        ("thirdCount", "u"), ("thirdValues", ("arr", "thirdCount", "i")),
    ],
    "JMNWUpdateAssociationReq": [
        ("itemCount", "u"), ("items", ("recs", "itemCount", UPDATE_ASSOCIATION)),
    ],
    "JMNWSelectiveDeleteUpdate": [
        ("jobId", "h"), ("totalNoOfObjects", "h"), ("objectsDone", "h"),
        ("indexSecondCount", "u"), ("indexSecondValues", ("arr", "indexSecondCount", "uh")),
        ("indexFirstCount", "u"), ("indexFirstValues", ("arr", "indexFirstCount", "uh")),
    ],
    "JMNWRstJobUpdate112": [
        ("reserved0", "u"), ("flags", "u"), ("numSuccessful", "h"), ("numFailures", "h"),
        ("totFiles2Xfer", "h"), ("totFiles2Add", "h"), ("compBytes", "h"),
        ("uncompBytes", "h"), ("jobId", "h"), ("currentDatabase", "t"),
        ("totBytes2Xfer", "h"), ("percentage", "i"), ("subPhase", "i"),
        ("streamNumber", "i"), ("restartString", "t"), ("activeFile", "t"),
        ("numSkipped", "h"), ("jobToken", ("s", 64)), ("searchedItems", "h"),
        ("flagsEx", "uh"), ("currentThroughput", "f"), ("averageThroughput", "f"),
        ("readBytes", "h"), ("readTime", "h"), ("physicalWriteBytes", "h"),
        ("physicalWriteTime", "h"), ("nwTransBytes", "h"), ("nwTransTime", "h"),
        ("sidbLookups", "h"), ("sidbLookupTime", "h"), ("phaseParams", "t"),
        ("phaseParamsAction", "i"),
    ],
}

SCALARS = {
    "i": "unpack_int", "u": "unpack_uint", "h": "unpack_hyper",
    "uh": "unpack_uhyper", "f": "unpack_float",
}


def text(raw):
    return raw.decode("latin-1")


def decode(u, fields, prefix, out):
    values = {}
    for name, kind in fields:
        key = prefix + name
        if isinstance(kind, str) and kind in SCALARS:
            v = getattr(u, SCALARS[kind])()
            values[name] = v
            out.append((key, repr(v) if kind == "f" else str(v)))
        elif kind == "t":
            flag = u.unpack_uint()
            if flag not in (0, 1):
                raise ValueError("bad optional flag %d at %s" % (flag, key))
            out.append((key, text(u.unpack_string()) if flag else "<absent>"))
        elif kind[0] == "s":
            raw = u.unpack_string()
            if len(raw) > kind[1]:
                raise ValueError("string over its bound at " + key)
            out.append((key, text(raw)))
        elif kind[0] == "n":
            for i in range(kind[1]):
                out.append(("%s[%d]" % (key, i), str(u.unpack_int())))
        elif kind[0] == "arr":
            for i in range(values[kind[1]]):
                v = getattr(u, SCALARS[kind[2]])()
                out.append(("%s[%d]" % (key, i), str(v)))
        elif kind[0] == "recs":
            for i in range(values[kind[1]]):
                decode(u, kind[2], "%s[%d]." % (key, i), out)
        else:
            raise ValueError("unknown kind for " + key)


def main():
    fields = RECORDS[sys.argv[1]]
    u = xdrlib.Unpacker(sys.stdin.buffer.read())
    out = []
    decode(u, fields, "", out)
    u.done()  # raises when bytes are left over
    for key, value in out:
        print("%s=%s" % (key, value))


if __name__ == "__main__":
    main()
