// Writes the generated seeds of the fuzz targets below DIR:
//   record_decoder/   for every record type, valid payloads with generated
//                     values (4 bytes of type code, then the payload), and
//                     their broken neighbours: each count at 0xFFFFFFFF,
//                     0x80000000, 0x7FFFFFFF and one more than sent; each
//                     fixed string's length at its width, width + 1 and
//                     0xFFFFFFFF, or holding a zero; each optional text's flag
//                     at 2 and its length at 0xFFFFFFFF; a trailing word; the
//                     last byte cut off.
//   jobmanager_peer/  the valid payloads with the flag byte of that target
//                     (with and without the live job's id and token), and
//                     every registered XML message with its fields set.
//   xml_unserialize/  the same XML messages, and hostile texts (entities,
//                     a DOCTYPE, deep nesting, a missing end).
//   registry_ini/, demangle_host/, oxd_request_id/, restart_merge/: texts
//                     of each form, valid and broken (no terminator, an
//                     embedded zero, numbers out of range, trailing bytes).
// Usage: fuzz_make_corpus DIR

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"
#include "wire/RecordGen.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Where each encoded member starts in a valid payload, found by walking the
// payload with the descriptor (the decoded record supplies the counts).
struct WireField {
  const oxwire::FieldDesc* field;
  size_t at;
  bool isCount;
};

size_t pad4(size_t n) { return (4 - (n & 3)) & 3; }

bool isCountOf(const oxwire::RecordDesc& d, const oxwire::FieldDesc& f) {
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const oxwire::FieldDesc& g = d.fields[i];
    if ((g.kind == oxwire::FieldKind::kArray || g.kind == oxwire::FieldKind::kBlob ||
         g.kind == oxwire::FieldKind::kRecords) &&
        g.countOffset == f.offset)
      return true;
  }
  return false;
}

uint64_t countOf(const uint8_t* base, const oxwire::FieldDesc& f) {
  if (f.countWidth == 8) {
    uint64_t v;
    std::memcpy(&v, base + f.countOffset, 8);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, base + f.countOffset, 4);
  return v;
}

void walk(const oxwire::RecordDesc& d, const uint8_t* base, const Bytes& wire, size_t& at,
          std::vector<WireField>& out, bool top) {
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const oxwire::FieldDesc& f = d.fields[i];
    if (top) out.push_back(WireField{&f, at, isCountOf(d, f)});
    switch (f.kind) {
      case oxwire::FieldKind::kOpaque:
        at += f.width + pad4(f.width);
        break;
      case oxwire::FieldKind::kFixedString: {
        uint32_t len = oxwire::getBig32(wire.data() + at);
        at += 4 + len + pad4(len);
        break;
      }
      case oxwire::FieldKind::kText: {
        uint32_t flag = oxwire::getBig32(wire.data() + at);
        at += 4;
        if (flag == 1) {
          uint32_t len = oxwire::getBig32(wire.data() + at);
          at += 4 + len + pad4(len);
        }
        break;
      }
      case oxwire::FieldKind::kArray:
        at += countOf(base, f) * oxwire::scalarSize(f.elemKind);
        break;
      case oxwire::FieldKind::kBlob: {
        uint64_t n = countOf(base, f);
        at += n + pad4(n);
        break;
      }
      case oxwire::FieldKind::kRecords: {
        const uint8_t* items;
        std::memcpy(&items, base + f.offset, sizeof items);
        for (uint64_t k = 0; k < countOf(base, f); ++k)
          walk(*f.elem, items + k * f.elem->size, wire, at, out, false);
        break;
      }
      default:
        at += f.width;
        break;
    }
  }
}

Bytes with32(const Bytes& seed, size_t at, uint32_t v) {
  Bytes b = seed;
  oxwire::putBig32(b.data() + at, v);
  return b;
}

// The broken neighbours of one valid seed (4 bytes of type code first).
std::vector<Bytes> neighbours(const oxwire::RecordDesc& d, const uint8_t* record,
                              const Bytes& seed) {
  Bytes payload(seed.begin() + 4, seed.end());
  std::vector<WireField> fields;
  size_t end = 0;
  walk(d, record, payload, end, fields, true);
  std::vector<Bytes> out;
  if (end != payload.size()) return out;  // the walk disagrees: no neighbours
  for (const WireField& w : fields) {
    const size_t at = 4 + w.at;
    const oxwire::FieldDesc& f = *w.field;
    if (w.isCount && f.width == 4) {
      uint32_t sent = oxwire::getBig32(seed.data() + at);
      for (uint32_t v : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, sent + 1})
        out.push_back(with32(seed, at, v));
    } else if (w.isCount && f.width == 8) {
      out.push_back(with32(seed, at, 0xFFFFFFFFu));      // high word: a huge count
      out.push_back(with32(seed, at, 0x80000000u));      // negative
      out.push_back(with32(seed, at + 4, 0xFFFFFFFFu));  // 2^32 - 1
    } else if (f.kind == oxwire::FieldKind::kFixedString) {
      for (uint32_t v : {f.width, f.width + 1, 0xFFFFFFFFu}) out.push_back(with32(seed, at, v));
      if (oxwire::getBig32(seed.data() + at) >= 2) {
        Bytes b = seed;
        b[at + 5] = 0;  // a zero inside the string
        out.push_back(b);
      }
    } else if (f.kind == oxwire::FieldKind::kText) {
      out.push_back(with32(seed, at, 2));
      if (oxwire::getBig32(seed.data() + at) == 1) out.push_back(with32(seed, at + 4, 0xFFFFFFFFu));
    }
  }
  Bytes trailing = seed;
  trailing.insert(trailing.end(), 4, 0);
  out.push_back(trailing);
  if (seed.size() > 4) out.push_back(Bytes(seed.begin(), seed.end() - 1));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

int writeTexts(const std::string& root) {
  using namespace std::string_literals;
  const std::string deep = std::string(200, '<');
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<a>";
  const struct {
    const char* dir;
    std::vector<std::string> texts;
  } sets[] = {
      {"xml_unserialize",
       {"<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><x v=\"&b;\"/>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x v=\"&e;\"/>", nested, deep,
        "<x v=\"1\"", "<x v=\"1\0\"/>"s, "<x/><x/>", "<x v=\"99999999999999999999\"/>", ""}},
      {"registry_ini",
       {"[Base]\nsJobCtrlDebug = 1\n[Session]\nnJobManagerResponseTimeout=300\n",
        "[Base\nkey = value\n", "key before any section = 1\n", "[A]\r\nk=v\r\n",
        "[A]\nk=v\0tail\n"s, "[A]\n" + std::string(70000, 'k') + "=v\n", "[A]\n=\n==\n[ ]\n[]\n",
        "[A]\nk = v", "\xef\xbb\xbf[A]\nk=v\n"}},
      {"demangle_host",
       {"host*name*8400*8401", "host", "host*name", "host*name*8400", "*name*1*2", "host**1*2",
        "host*name*65535*65536", "host*name*-1*2", "host*name*4294967296*1", "h*n*1*2*extra",
        "host*name*1\0*2"s, "host*name* 1*2", std::string(300, 'h') + "*n*1*2"}},
      {"oxd_request_id",
       {"42_1234_1_WAIT$77", "42_1234_1_WAIT$0", "42_1234_1_WAIT$2147483648", "42_1234_1_WAIT$-1",
        "-42_1234_1_WAIT$7", "42_1234_1_WAIT", "42_1234_1_WAIT$7x", "42_1234_1_WAIT$7\0junk"s,
        "9223372036854775808_1_1_WAIT$1", "42_1234_4294967296_WAIT$1", "42__1_WAIT$1",
        std::string(300, '1') + "_1_1_WAIT$1"}},
      {"restart_merge",
       {"\0\0\0\1-o 1|a-o 2|b\0c"s, "\0\0\0\0-o 1|a\0b"s, "\xff\xff\xff\xff-o 1|a\0b"s,
        "\0\0\0\2-o 1|a-o 2|b-o 3|c\0d"s, "\0\0\0\x0c-o 1|a\0b"s, "\0\0\0\1\0"s,
        "\0\0\0\1-o 1|\0-o 1|"s}},
  };
  int n = 0;
  for (const auto& set : sets) {
    const std::string dir = root + "/" + set.dir + "/";
    ::mkdir(dir.c_str(), 0755);
    int k = 0;
    for (const std::string& t : set.texts) {
      if (!writeFile(dir + "seed_" + std::to_string(k++), text(t))) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string records = root + "/record_decoder/";
  const std::string peer = root + "/jobmanager_peer/";
  const std::string xmlDir = root + "/xml_unserialize/";
  ::mkdir(records.c_str(), 0755);
  ::mkdir(peer.c_str(), 0755);
  ::mkdir(xmlDir.c_str(), 0755);
  int written = 0;
  char name[96];
  for (const oxwire::RecordDesc* d : oxwire::allRecords()) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      oxtest::GenOptions opt;
      opt.maxCount = 2;
      std::vector<uint8_t> rec(d->size + 1);
      oxtest::RecordGen(seed * 131 + d->type, opt).fill(*d, rec.data());
      Bytes out(4);
      oxwire::putBig32(out.data(), d->type);
      std::string why;
      bool ok = oxwire::encodeRecord(*d, rec.data(), d->size, out, &why);
      if (!ok) {
        oxwire::freeRecordMembers(*d, rec.data());
        std::fprintf(stderr, "%s: %s\n", d->name, why.c_str());
        return 1;
      }
      std::snprintf(name, sizeof name, "%08x_%u", d->type, static_cast<unsigned>(seed));
      if (!writeFile(records + name, out)) return 1;
      ++written;
      if (seed == 1) {
        int k = 0;
        for (const Bytes& b : neighbours(*d, rec.data(), out)) {
          std::snprintf(name, sizeof name, "%08x_broken_%d", d->type, k++);
          if (!writeFile(records + name, b)) return 1;
          ++written;
        }
      }
      for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
        Bytes p(1, flag);
        p.insert(p.end(), out.begin(), out.end());
        std::snprintf(name, sizeof name, "%08x_%u_%u", d->type, static_cast<unsigned>(seed), flag);
        if (!writeFile(peer + name, p)) return 1;
        ++written;
      }
      oxwire::freeRecordMembers(*d, rec.data());
    }
  }

  JobManager::RegisterSubsystem();
  for (const CNMessageClassDesc* c : CNMessageBase::registeredClasses()) {
    CNMessageBase m(c->nameSpace, c->classType);
    for (size_t i = 0; i < c->fieldCount; ++i) {
      const CNMessageFieldDesc& f = c->fields[i];
      if (f.kind == CNFieldKind::Int64) m.setint64(f.index, c->tagId, f.key, 7);
      if (f.kind == CNFieldKind::String) m.setstring(f.index, c->tagId, f.key, "a&b");
    }
    const std::string xml = m.serialize();
    Bytes p(1, 2);
    p.resize(5);
    oxwire::putBig32(p.data() + 1, c->tagId);
    p.insert(p.end(), xml.begin(), xml.end());
    std::snprintf(name, sizeof name, "xml_%08x", c->tagId);
    if (!writeFile(peer + name, p)) return 1;
    std::snprintf(name, sizeof name, "%08x", c->tagId);
    if (!writeFile(xmlDir + name, Bytes(xml.begin(), xml.end()))) return 1;
    written += 2;
  }
  written += writeTexts(root);
  std::printf("%d seeds\n", written);
  return 0;
}
