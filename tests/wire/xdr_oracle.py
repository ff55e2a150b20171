#!/usr/bin/python3
"""Reads record payloads with Python's own XDR reader and checks the values.

Usage: xdr_oracle.py CASES.json

CASES.json is a list of cases, each {"record": field list, "payload": hex,
"expected": {field: value}}. The field list is a plain dump of a record
layout (name, kind, width, the name of the count field, element layout);
the expected values were read from the record in memory. Nothing of the
library's decoder is used here. Prints "ok N" when every case matches, or one
line per mismatch and exits with status 1.

Value forms: numbers (a list when a row holds several), floats as their
32-bit pattern, fixed strings, texts, opaque rows and blobs as hex (an
absent text is null), arrays as lists, element records as lists of objects.
"""

import json
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import xdrlib

SIZES = {"int": 4, "uint": 4, "float": 4, "hyper": 8, "uhyper": 8}


def unpack_scalar(u, kind):
    if kind == "int":
        return u.unpack_int()
    if kind == "uint":
        return u.unpack_uint()
    if kind == "hyper":
        return u.unpack_hyper()
    if kind == "uhyper":
        return u.unpack_uhyper()
    if kind == "float":
        return struct.unpack(">I", struct.pack(">f", u.unpack_float()))[0]
    raise ValueError("not a scalar: " + kind)


def unpack_record(u, layout):
    values = {}
    for f in layout["fields"]:
        kind, width, name = f["kind"], f["width"], f["name"]
        if kind in SIZES:
            n = width // SIZES[kind]
            vals = [unpack_scalar(u, kind) for _ in range(n)]
            values[name] = vals[0] if n == 1 else vals
        elif kind == "opaque":
            values[name] = u.unpack_fopaque(width).hex()
        elif kind == "string":
            s = u.unpack_string()
            if len(s) > width:
                raise ValueError("%s: string of %d bytes in a %d-byte field" % (name, len(s), width))
            values[name] = s.hex()
        elif kind == "text":
            flag = u.unpack_uint()
            if flag not in (0, 1):
                raise ValueError("%s: optional flag %d" % (name, flag))
            values[name] = u.unpack_string().hex() if flag == 1 else None
        elif kind in ("array", "blob", "records"):
            count = values[f["count"]]
            if kind == "blob":
                values[name] = u.unpack_fopaque(count).hex()
            elif kind == "array":
                values[name] = [unpack_scalar(u, f["elem_kind"]) for _ in range(count)]
            else:
                values[name] = [unpack_record(u, f["elem"]) for _ in range(count)]
        else:
            raise ValueError("%s: unknown kind %s" % (name, kind))
    return values


def main():
    with open(sys.argv[1]) as fh:
        cases = json.load(fh)
    bad = 0
    for i, case in enumerate(cases):
        name = case["record"]["name"]
        try:
            u = xdrlib.Unpacker(bytes.fromhex(case["payload"]))
            got = unpack_record(u, case["record"])
            u.done()
        except Exception as e:  # a payload xdrlib cannot read is a mismatch too
            print("case %d %s: %s" % (i, name, e))
            bad += 1
            continue
        for field, want in case["expected"].items():
            if got.get(field) != want:
                print("case %d %s.%s: xdrlib read %r, record holds %r" % (i, name, field, got.get(field), want))
                bad += 1
    if bad:
        sys.exit(1)
    print("ok %d" % len(cases))


if __name__ == "__main__":
    main()
