/*
 * Implements a message object whose fields are described by tables, and its XML form. Subsystems
 * register class descriptors; a message built for a registered class gets one slot per declared
 * field, and undeclared fields go into extra slots behind them. Setters and getters go through
 * findSlot, which checks tag, index, key and kind. CNMessageCodec writes set slots as attributes
 * or child elements and reads them back, recursing into nested messages. Text is first parsed with
 * limits on size and depth, then read into a new message. Registration must be complete before
 * lookups, as these take no lock.
 */
#include "platform/xml/CNMessageBase.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/xml/CNMessageRegistry.h"
#include "platform/xml/JobManagerMessages.h"

// ---------------------------------------------------------------------------
// Registry

namespace {

// Element names of the generic form. No declared field name starts with '_'.
constexpr const char* kGenericFieldElement = "_field";
// Stands in for the class name of a message without a descriptor; its ns and type attributes then
// identify it.
constexpr const char* kGenericMessageElement = "CNMessage";

// Finds a class descriptor by tag, by element name or by namespace and type. It stores pointers to
// the descriptors and does not own them.
class Registry {
 public:
  static Registry& instance() {
    // A function-local static is built on first use, and the language guarantees this happens once
    // even with several threads.
    static Registry registry;
    return registry;
  }

  void add(const CNMessageClassDesc* classes, size_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < count; ++i) {
      const CNMessageClassDesc* c = &classes[i];
      // One key already taken is enough to skip the class, so a class is in all three maps or in
      // none. The first registration wins, and registering the same table again changes nothing.
      if (byTag_.count(c->tagId) || byName_.count(c->tagName) ||
          byType_.count(typeKey(c->nameSpace, c->classType)))
        continue;
      byTag_.emplace(c->tagId, c);
      // The map key is a view of the descriptor's name, not a copy, so descriptors and their names
      // must outlive the registry.
      byName_.emplace(c->tagName, c);
      byType_.emplace(typeKey(c->nameSpace, c->classType), c);
      all_.push_back(c);
    }
  }

  // Readers run after every add has finished (see CNMessageRegistry.h).
  const CNMessageClassDesc* byTag(uint32_t tagId) const {
    auto it = byTag_.find(tagId);
    return it == byTag_.end() ? nullptr : it->second;
  }
  const CNMessageClassDesc* byName(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }
  const CNMessageClassDesc* byType(uint32_t ns, uint32_t type) const {
    auto it = byType_.find(typeKey(ns, type));
    return it == byType_.end() ? nullptr : it->second;
  }
  // Returns a copy in registration order, so the caller can keep or change it.
  std::vector<const CNMessageClassDesc*> all() const { return all_; }

 private:
  // Packs both numbers into one key: namespace 0x12 and type 0x2e give 0x120000002e. The cast
  // comes first because shifting a 32-bit value by 32 is undefined.
  static uint64_t typeKey(uint32_t ns, uint32_t type) { return (uint64_t(ns) << 32) | type; }

  // Guards the class maps below.
  std::mutex mutex_;
  std::unordered_map<uint32_t, const CNMessageClassDesc*> byTag_;
  std::unordered_map<std::string_view, const CNMessageClassDesc*> byName_;
  std::unordered_map<uint64_t, const CNMessageClassDesc*> byType_;
  std::vector<const CNMessageClassDesc*> all_;
};

// Lookups go through here so that the classes are registered before the first search.
const Registry& registry() {
  JobManager::RegisterSubsystem();
  return Registry::instance();
}

}  // namespace

// Goes to the instance directly. registry() would start registration again from inside a
// registration.
void oxxml::registerClasses(const CNMessageClassDesc* classes, size_t count) {
  Registry::instance().add(classes, count);
}

const CNMessageClassDesc* CNMessageBase::findClassByTagId(uint32_t tagId) {
  return registry().byTag(tagId);
}

const CNMessageClassDesc* CNMessageBase::findClass(uint32_t nameSpace, uint32_t classType) {
  return registry().byType(nameSpace, classType);
}

std::vector<const CNMessageClassDesc*> CNMessageBase::registeredClasses() {
  return registry().all();
}

// ---------------------------------------------------------------------------
// Field storage

struct CNMessageBase::Slot {
  const CNMessageFieldDesc* desc = nullptr;  // null: a generic field
  int index = 0;
  int number = 0;
  uint32_t key = 0;
  CNFieldKind kind = CNFieldKind::Int64;
  // A slot can exist without a value; the getters, the writer and the comparison look at this flag
  // first. When it is true for a Message or List slot, msg or list is not null.
  bool set = false;
  int64_t i = 0;
  std::string s;
  // Held by pointer because messages contain slots and slots contain messages. It also keeps a
  // nested message at its address when the slot vector grows.
  std::unique_ptr<CNMessageBase> msg;
  std::unique_ptr<CNMessageList> list;

  Slot() = default;
  // A descriptor number of 0 means the number equals the index: index 11 with number 0 gives 11.
  explicit Slot(const CNMessageFieldDesc* d)
      : desc(d),
        index(d->index),
        number(d->number ? d->number : d->index),
        key(d->key),
        kind(d->kind) {}
  // Deep copy: the nested message and list are cloned, so the copies share no data except the
  // descriptor.
  Slot(const Slot& o)
      : desc(o.desc),
        index(o.index),
        number(o.number),
        key(o.key),
        kind(o.kind),
        set(o.set),
        i(o.i),
        s(o.s),
        msg(o.msg ? std::make_unique<CNMessageBase>(*o.msg) : nullptr),
        list(o.list ? std::make_unique<CNMessageList>(*o.list) : nullptr) {}
  Slot(Slot&&) noexcept = default;
  // Takes its argument by value, so one operator serves copy and move. The old content is released
  // when the parameter goes out of scope.
  Slot& operator=(Slot o) noexcept {
    swap(o);
    return *this;
  }
  void swap(Slot& o) noexcept {
    std::swap(desc, o.desc);
    std::swap(index, o.index);
    std::swap(number, o.number);
    std::swap(key, o.key);
    std::swap(kind, o.kind);
    std::swap(set, o.set);
    std::swap(i, o.i);
    s.swap(o.s);
    msg.swap(o.msg);
    list.swap(o.list);
  }
  // Drops the value but keeps index, number, key and kind, so the slot can be set again.
  void reset() {
    set = false;
    i = 0;
    s.clear();
    msg.reset();
    list.reset();
  }
  // Compares the value and kind but not index, key or number; operator== takes care of those. Two
  // unset slots of one kind are equal.
  bool sameValue(const Slot& o) const {
    if (set != o.set || kind != o.kind) return false;
    if (!set) return true;
    switch (kind) {
      case CNFieldKind::Int64:
        return i == o.i;
      case CNFieldKind::String:
        return s == o.s;
      case CNFieldKind::Message:
        return *msg == *o.msg;
      case CNFieldKind::List:
        return *list == *o.list;
    }
    return false;
  }
};

namespace {

// A new message for a nested field of class tagId (0: no class).
CNMessageBase makeElement(uint32_t tagId) {
  // Tag 0 and a tag nobody registered both end in a message without a descriptor.
  if (tagId) {
    if (const CNMessageClassDesc* c = CNMessageBase::findClassByTagId(tagId))
      return CNMessageBase(c->nameSpace, c->classType);
  }
  return CNMessageBase();
}

// Undeclared fields and declared fields with element tag 0 take any message. A message without a
// descriptor has tag 0, so it never fits a field that asks for a class.
bool elementFits(const CNMessageFieldDesc* d, const CNMessageBase& m) {
  return d == nullptr || d->elementTagId == 0 || d->elementTagId == m.getTagID();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and value semantics

CNMessageBase::CNMessageBase() = default;

// A namespace and type pair that is not registered leaves desc_ null. Such a message has no
// declared fields and accepts any it is given.
CNMessageBase::CNMessageBase(uint32_t nameSpace, uint32_t classType)
    : nameSpace_(nameSpace), classType_(classType), desc_(findClass(nameSpace, classType)) {
  initSlots();
}

// Uses the descriptor as given, without a lookup, for callers that already have it.
CNMessageBase::CNMessageBase(uint32_t nameSpace, uint32_t classType, const CNMessageClassDesc* desc)
    : nameSpace_(nameSpace), classType_(classType), desc_(desc) {
  initSlots();
}

// Establishes the rule the rest relies on: slot n belongs to desc_->fields[n], and undeclared
// fields come after the declared ones.
void CNMessageBase::initSlots() {
  if (desc_) {
    slots_.reserve(desc_->fieldCount);
    for (size_t i = 0; i < desc_->fieldCount; ++i) slots_.emplace_back(&desc_->fields[i]);
  }
}

// Defaulted here and not in the header because the slot vector needs the complete Slot type, which
// is defined above. The copy is deep through Slot's copy constructor.
CNMessageBase::CNMessageBase(const CNMessageBase& other) = default;
CNMessageBase::CNMessageBase(CNMessageBase&& other) noexcept = default;
CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this message as it was. It also allows
    // assigning a message one of its own nested messages, which is copied before the old slots go
    // away.
    CNMessageBase copy(other);
    *this = std::move(copy);
  }
  return *this;
}
CNMessageBase& CNMessageBase::operator=(CNMessageBase&& other) noexcept = default;
CNMessageBase::~CNMessageBase() = default;

// The caller owns the result and must delete it. Null means the tag is not registered.
CNMessageBase* CNMessageBase::createFromTagId(uint32_t tagId) {
  const CNMessageClassDesc* c = findClassByTagId(tagId);
  return c ? new CNMessageBase(c->nameSpace, c->classType, c) : nullptr;
}

uint32_t CNMessageBase::getTagID() const { return desc_ ? desc_->tagId : 0; }
const char* CNMessageBase::getTagName() const { return desc_ ? desc_->tagName : ""; }

// ---------------------------------------------------------------------------
// Field addressing

CNMessageBase::Slot* CNMessageBase::findSlot(int index, uint32_t tagId, uint32_t key,
                                             CNFieldKind kind, int number, bool create) {
  // A message with a descriptor accepts calls made with its own tag only. Without a descriptor
  // there is nothing to compare, so the tag is ignored.
  if (desc_ && tagId != desc_->tagId) return nullptr;
  const size_t declared = desc_ ? desc_->fieldCount : 0;
  for (size_t n = 0; n < declared; ++n) {
    const CNMessageFieldDesc& d = desc_->fields[n];
    // A declared field answers to its index and to its alias index.
    if (d.index != index && d.aliasIndex != index) continue;
    // A wrong key or kind on a declared index ends the search, so an undeclared field can never be
    // stored under an index the class declares.
    if (d.key != key || d.kind != kind) return nullptr;
    // A negative number means the caller gave none. A given one must match the declared number, or
    // the index when that is 0.
    if (number >= 0 && number != (d.number ? d.number : d.index)) return nullptr;
    return &slots_[n];
  }
  // A class that is not open takes declared fields only.
  if (desc_ && !desc_->open) return nullptr;
  for (size_t n = declared; n < slots_.size(); ++n) {
    Slot& s = slots_[n];
    // Index and key together identify an undeclared field, so one index may occur with several
    // keys. The same pair with another kind is refused, not converted.
    if (s.index != index || s.key != key) continue;
    return s.kind == kind ? &s : nullptr;
  }
  if (!create) return nullptr;
  Slot s;
  s.index = index;
  s.number = number >= 0 ? number : index;
  s.key = key;
  s.kind = kind;
  // Growing the vector can move the slots, so a Slot pointer from an earlier call must not be kept
  // past this. Pointers to nested messages and lists stay valid.
  slots_.push_back(std::move(s));
  return &slots_.back();
}

const CNMessageBase::Slot* CNMessageBase::findSlot(int index, uint32_t tagId, uint32_t key,
                                                   CNFieldKind kind) const {
  // The cast does not lead to a write: with create false, findSlot just searches.
  return const_cast<CNMessageBase*>(this)->findSlot(index, tagId, key, kind, -1, false);
}

bool CNMessageBase::setint64(int index, uint32_t tagId, uint32_t key, int64_t value) {
  return setint64(index, -1, tagId, key, value);
}

// False means the field was refused and nothing changed. An undeclared field is created on its
// first set if the class allows it.
bool CNMessageBase::setint64(int index, int number, uint32_t tagId, uint32_t key, int64_t value) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::Int64, number, true);
  if (!s) return false;
  s->i = value;
  s->set = true;
  return true;
}

// Returns 0 for a stored zero as well as for an unset or refused field; isSet tells them apart.
int64_t CNMessageBase::getint64(int index, uint32_t tagId, uint32_t key) const {
  const Slot* s = findSlot(index, tagId, key, CNFieldKind::Int64);
  return s && s->set ? s->i : 0;
}

// Takes no kind, so unlike the getters it does not check that the field has the expected type.
bool CNMessageBase::isSet(int index, uint32_t tagId, uint32_t key) const {
  if (desc_ && tagId != desc_->tagId) return false;
  for (const Slot& s : slots_) {
    const bool sameIndex = s.index == index || (s.desc && s.desc->aliasIndex == index);
    if (sameIndex && s.key == key) return s.set;
  }
  return false;
}

bool CNMessageBase::setstring(int index, uint32_t tagId, uint32_t key, const std::string& value) {
  return setstring(index, -1, tagId, key, value);
}

// Same rules as setint64, with the value copied into the slot.
bool CNMessageBase::setstring(int index, int number, uint32_t tagId, uint32_t key,
                              const std::string& value) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::String, number, true);
  if (!s) return false;
  s->s = value;
  s->set = true;
  return true;
}

std::string CNMessageBase::getstring(int index, uint32_t tagId, uint32_t key) const {
  const Slot* s = findSlot(index, tagId, key, CNFieldKind::String);
  return s && s->set ? s->s : std::string();
}

bool CNMessageBase::setlistobject(int index, uint32_t tagId, uint32_t key,
                                  const CNMessageList& list) {
  // The explicit copy selects the rvalue overload, so checking and storing exist in one place.
  return setlistobject(index, -1, tagId, key, CNMessageList(list));
}

bool CNMessageBase::setlistobject(int index, uint32_t tagId, uint32_t key, CNMessageList&& list) {
  return setlistobject(index, -1, tagId, key, std::move(list));
}

bool CNMessageBase::setlistobject(int index, int number, uint32_t tagId, uint32_t key,
                                  const CNMessageList& list) {
  return setlistobject(index, number, tagId, key, CNMessageList(list));
}

bool CNMessageBase::setlistobject(int index, int number, uint32_t tagId, uint32_t key,
                                  CNMessageList&& list) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::List, number, true);
  if (!s) return false;
  // All elements are checked before anything is stored, so a refused list leaves the old value in
  // place and the caller's list is not moved from.
  for (const CNMessageBase& m : list) {
    if (!elementFits(s->desc, m)) return false;
  }
  s->list = std::make_unique<CNMessageList>(std::move(list));
  s->set = true;
  return true;
}

// The list stays owned by the message; the pointer ends when the field is cleared or replaced.
// With create, an unset field becomes set with an empty list, and is then written out even if
// nothing is added.
CNMessageList* CNMessageBase::getlistobject(int index, uint32_t tagId, uint32_t key, bool create) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::List, -1, create);
  if (!s) return nullptr;
  if (!s->set) {
    if (!create) return nullptr;
    s->list = std::make_unique<CNMessageList>();
    s->set = true;
  }
  return s->list.get();
}

const CNMessageList* CNMessageBase::getlistobject(int index, uint32_t tagId, uint32_t key) const {
  const Slot* s = findSlot(index, tagId, key, CNFieldKind::List);
  return s && s->set ? s->list.get() : nullptr;
}

bool CNMessageBase::setobject(int index, uint32_t tagId, uint32_t key, const CNMessageBase& value) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::Message, -1, true);
  if (!s || !elementFits(s->desc, value)) return false;
  // The copy is complete before the old nested message is released, so value may itself lie inside
  // the message being replaced.
  s->msg = std::make_unique<CNMessageBase>(value);
  s->set = true;
  return true;
}

CNMessageBase* CNMessageBase::getObjectAccessor(int index, uint32_t tagId, uint32_t key,
                                                bool create) {
  Slot* s = findSlot(index, tagId, key, CNFieldKind::Message, -1, create);
  if (!s) return nullptr;
  if (!s->set) {
    if (!create) return nullptr;
    // The new message gets the class the field declares. For an undeclared field there is no such
    // class, so it starts without a descriptor.
    s->msg = std::make_unique<CNMessageBase>(makeElement(s->desc ? s->desc->elementTagId : 0));
    s->set = true;
  }
  return s->msg.get();
}

const CNMessageBase* CNMessageBase::getObjectAccessor(int index, uint32_t tagId,
                                                      uint32_t key) const {
  const Slot* s = findSlot(index, tagId, key, CNFieldKind::Message);
  return s && s->set ? s->msg.get() : nullptr;
}

// True means the field was found, even if it had no value. An undeclared field keeps its empty
// slot, which the writer and the comparison skip.
bool CNMessageBase::clearField(int index, uint32_t tagId, uint32_t key) {
  if (desc_ && tagId != desc_->tagId) return false;
  for (Slot& s : slots_) {
    const bool sameIndex = s.index == index || (s.desc && s.desc->aliasIndex == index);
    if (sameIndex && s.key == key) {
      s.reset();
      return true;
    }
  }
  return false;
}

void CNMessageBase::clear() {
  const size_t declared = desc_ ? desc_->fieldCount : 0;
  // Cuts off the undeclared slots; the declared ones stay and are reset, which keeps slot n
  // matched to field n.
  slots_.resize(declared);
  for (Slot& s : slots_) s.reset();
}

bool CNMessageBase::operator==(const CNMessageBase& other) const {
  // With equal descriptors both sides have the same declared slots, so the loop below can compare
  // them position by position.
  if (nameSpace_ != other.nameSpace_ || classType_ != other.classType_ || desc_ != other.desc_)
    return false;
  const size_t declared = desc_ ? desc_->fieldCount : 0;
  for (size_t n = 0; n < declared; ++n) {
    if (!slots_[n].sameValue(other.slots_[n])) return false;
  }
  // Generic fields may have been set in another order; unset ones do not count.
  auto countSet = [declared](const std::vector<Slot>& v) {
    return std::count_if(v.begin() + declared, v.end(), [](const Slot& s) { return s.set; });
  };
  // Equal counts make the one-way search below sufficient: index and key pairs are unique within a
  // message, so if each set field here has a match, the other side has none left over.
  if (countSet(slots_) != countSet(other.slots_)) return false;
  for (size_t n = declared; n < slots_.size(); ++n) {
    const Slot& a = slots_[n];
    if (!a.set) continue;
    auto it = std::find_if(other.slots_.begin() + declared, other.slots_.end(),
                           [&a](const Slot& b) { return b.index == a.index && b.key == a.key; });
    // The number is compared separately because sameValue does not look at it. A match that is
    // unset fails there.
    if (it == other.slots_.end() || it->number != a.number || !a.sameValue(*it)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Serialiser

class CNMessageCodec {
 public:
  // write and read handle one message each and recurse into nested ones through writeChildren and
  // readNested.
  static void write(const CNMessageBase& m, std::string& out);
  static bool read(const pugi::xml_node& node, CNMessageBase& m);
  // Picks the class from the element name before reading; read expects a message whose class is
  // already set.
  static bool readElement(const pugi::xml_node& node, uint32_t wantTag, CNMessageBase& out);

 private:
  static void writeName(const CNMessageBase& m, std::string& out);
  static void writeAttr(std::string& out, const char* name, std::string_view value);
  static void writeInt(std::string& out, const char* name, int64_t value);
  static void writeChildren(const CNMessageBase::Slot& s, std::string& out);
  static bool readNested(const pugi::xml_node& holder, CNMessageBase::Slot& s);
  static bool readGeneric(const pugi::xml_node& node, CNMessageBase& m);
};

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  // Start of the run not yet copied. For a<b the run "a" is flushed at n = 1, then &lt; is added,
  // plain becomes 2 and the last append adds "b".
  size_t plain = 0;
  for (size_t n = 0; n < text.size(); ++n) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and pass the test for
    // control characters. Unsigned, it is copied unchanged.
    const unsigned char c = static_cast<unsigned char>(text[n]);
    const char* rep = nullptr;
    char buf[8];
    switch (c) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&quot;";
        break;
      default:
        // Attribute values are whitespace-normalised by parsers; control
        // characters go as character references so that they come back.
        if (c < 0x20) {
          // A tab becomes &#9;. The longest result, &#31;, is 5 characters and fits the buffer
          // with its terminator.
          std::snprintf(buf, sizeof buf, "&#%u;", unsigned(c));
          rep = buf;
        }
    }
    if (!rep) continue;
    out.append(text.data() + plain, n - plain);
    out.append(rep);
    plain = n + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

// Accepts text that is a number from start to end. Empty text, as from a missing attribute,
// leading spaces, trailing characters such as 12x, and values that do not fit T all fail.
template <typename T>
bool parseInteger(const char* text, T& value, int base = 10) {
  const size_t len = std::strlen(text);
  if (len == 0) return false;
  const char* begin = text;
  if (base == 16) {
    // from_chars does not take a prefix, so 0x is required and skipped here: 0x1f gives 31. At
    // least one digit must follow, hence the minimum length of 3.
    if (len < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    begin += 2;
  }
  auto [end, ec] = std::from_chars(begin, text + len, value, base);
  return ec == std::errc() && end == text + len;
}

// Returns a pointer into the class's field array; read subtracts the array start from it to get
// the slot position.
const CNMessageFieldDesc* fieldByName(const CNMessageClassDesc* c, const char* name) {
  if (!c) return nullptr;
  for (size_t n = 0; n < c->fieldCount; ++n) {
    if (std::strcmp(c->fields[n].name, name) == 0) return &c->fields[n];
  }
  return nullptr;
}

const char* kindName(CNFieldKind k) {
  switch (k) {
    case CNFieldKind::Int64:
      return "int64";
    case CNFieldKind::String:
      return "string";
    case CNFieldKind::Message:
      return "message";
    case CNFieldKind::List:
      return "list";
  }
  return "";
}

// Compares against kindName, so the names written and the names accepted come from one place. On
// failure k is left untouched.
bool kindFromName(const char* name, CNFieldKind& k) {
  for (CNFieldKind c :
       {CNFieldKind::Int64, CNFieldKind::String, CNFieldKind::Message, CNFieldKind::List}) {
    if (std::strcmp(kindName(c), name) == 0) {
      k = c;
      return true;
    }
  }
  return false;
}

// Refuses documents nested deeper than the bound, without recursion: the
// parser itself does not bound depth.
bool depthWithin(const pugi::xml_node& root, int limit) {
  // Walks the tree in document order, with the root at depth 1. With a limit of 2, an element
  // inside the root passes and a further one inside that is refused. Text nodes count as a level
  // too. The bound also limits the recursion of the reader that runs afterwards.
  pugi::xml_node node = root;
  int depth = 1;
  while (node) {
    if (node.first_child()) {
      node = node.first_child();
      if (++depth > limit) return false;
      continue;
    }
    // Climbs until a node has a next sibling. Stopping at the root keeps the walk from moving on
    // to nodes beside it.
    while (node && node != root && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return true;
}

}  // namespace

void CNMessageCodec::writeName(const CNMessageBase& m, std::string& out) {
  out.append(m.desc_ ? m.desc_->tagName : kGenericMessageElement);
}

void CNMessageCodec::writeAttr(std::string& out, const char* name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  appendEscaped(out, value);
  out.push_back('"');
}

void CNMessageCodec::writeInt(std::string& out, const char* name, int64_t value) {
  // The longest 64-bit value is 20 characters with its sign. to_chars adds no terminator, so the
  // end comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  out.append(buf, res.ptr);
  out.push_back('"');
}

// Expects a set slot of kind Message or List, since it dereferences the pointer without a test.
void CNMessageCodec::writeChildren(const CNMessageBase::Slot& s, std::string& out) {
  if (s.kind == CNFieldKind::Message) {
    write(*s.msg, out);
  } else {
    for (const CNMessageBase& e : *s.list) write(e, out);
  }
}

// Goes over the slots twice, because attributes must be complete before the start tag closes. The
// first pass writes declared integers and strings and notes whether anything else is set; the
// second writes that as child elements. An entity with two values set becomes a single App_Entity
// element with two attributes.
void CNMessageCodec::write(const CNMessageBase& m, std::string& out) {
  out.push_back('<');
  writeName(m, out);
  if (!m.desc_) {
    writeInt(out, "ns", m.nameSpace_);
    writeInt(out, "type", m.classType_);
  }
  const size_t declared = m.desc_ ? m.desc_->fieldCount : 0;
  bool children = false;
  for (size_t n = 0; n < m.slots_.size(); ++n) {
    const CNMessageBase::Slot& s = m.slots_[n];
    if (!s.set) continue;
    // Undeclared fields become child elements whatever their kind, as they have no name to use for
    // an attribute.
    if (n >= declared || s.kind == CNFieldKind::Message || s.kind == CNFieldKind::List) {
      children = true;
    } else if (s.kind == CNFieldKind::Int64) {
      writeInt(out, s.desc->name, s.i);
    } else {
      writeAttr(out, s.desc->name, s.s);
    }
  }
  if (!children) {
    out.append("/>");
    return;
  }
  out.push_back('>');
  for (size_t n = 0; n < m.slots_.size(); ++n) {
    const CNMessageBase::Slot& s = m.slots_[n];
    if (!s.set) continue;
    if (n < declared) {
      // Already written as an attribute in the first pass.
      if (s.kind != CNFieldKind::Message && s.kind != CNFieldKind::List) continue;
      out.push_back('<');
      out.append(s.desc->name);
      out.push_back('>');
      writeChildren(s, out);
      out.append("</");
      out.append(s.desc->name);
      out.push_back('>');
      continue;
    }
    // An undeclared field records its whole identity, for example index="5" number="5" key="0x1f"
    // kind="int64" value="9", so it can be rebuilt without a descriptor.
    out.push_back('<');
    out.append(kGenericFieldElement);
    writeInt(out, "index", s.index);
    writeInt(out, "number", s.number);
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", s.key);
    writeAttr(out, "key", key);
    writeAttr(out, "kind", kindName(s.kind));
    if (s.kind == CNFieldKind::Int64 || s.kind == CNFieldKind::String) {
      if (s.kind == CNFieldKind::Int64)
        writeInt(out, "value", s.i);
      else
        writeAttr(out, "value", s.s);
      out.append("/>");
      continue;
    }
    out.push_back('>');
    // The nested messages take the place of the value attribute.
    writeChildren(s, out);
    out.append("</");
    out.append(kGenericFieldElement);
    out.push_back('>');
  }
  out.append("</");
  writeName(m, out);
  out.push_back('>');
}

// One message element into a fresh message of the class it names; the class
// must be wantTag unless wantTag is 0.
bool CNMessageCodec::readElement(const pugi::xml_node& node, uint32_t wantTag, CNMessageBase& out) {
  // The generic form has no tag, so it cannot satisfy a field that requires a class.
  if (std::strcmp(node.name(), kGenericMessageElement) == 0) {
    if (wantTag) return false;
    uint32_t ns = 0, type = 0;
    if (!parseInteger(node.attribute("ns").value(), ns) ||
        !parseInteger(node.attribute("type").value(), type))
      return false;
    // A registered class must travel under its own name.
    if (registry().byType(ns, type)) return false;
    // The pair was just found to be unregistered, so this message has no descriptor and its fields
    // are read as generic ones.
    out = CNMessageBase(ns, type);
    return read(node, out);
  }
  // An unknown element name fails the whole read, unlike an unknown field, which read skips.
  const CNMessageClassDesc* c = registry().byName(node.name());
  if (!c || (wantTag && c->tagId != wantTag)) return false;
  out = CNMessageBase(c->nameSpace, c->classType, c);
  return read(node, out);
}

bool CNMessageCodec::readNested(const pugi::xml_node& holder, CNMessageBase::Slot& s) {
  const uint32_t wantTag = s.desc ? s.desc->elementTagId : 0;
  if (s.kind == CNFieldKind::Message) {
    pugi::xml_node child =
        holder.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (!child) return false;
    // A message field holds exactly one element; a second one is an error. Comments and text
    // beside it are passed over.
    for (pugi::xml_node n = child.next_sibling(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) return false;
    }
    // Built apart from the slot, so the slot stays unset if reading the nested message fails.
    auto msg = std::make_unique<CNMessageBase>();
    if (!readElement(child, wantTag, *msg)) return false;
    s.msg = std::move(msg);
  } else {
    auto list = std::make_unique<CNMessageList>();
    for (pugi::xml_node n = holder.first_child(); n; n = n.next_sibling()) {
      if (n.type() != pugi::node_element) continue;
      // The element is added first and filled in place, which avoids copying it. A failure drops
      // the whole list.
      list->emplace_back();
      if (!readElement(n, wantTag, list->back())) return false;
    }
    s.list = std::move(list);
  }
  // A holder without elements reaches this point for a list, so an empty list comes back as set,
  // just as it was written.
  s.set = true;
  return true;
}

bool CNMessageCodec::readGeneric(const pugi::xml_node& node, CNMessageBase& m) {
  int index = 0, number = 0;
  uint32_t key = 0;
  CNFieldKind kind;
  if (!parseInteger(node.attribute("index").value(), index) ||
      !parseInteger(node.attribute("number").value(), number) ||
      !parseInteger(node.attribute("key").value(), key, 16) ||
      !kindFromName(node.attribute("kind").value(), kind))
    return false;
  // The message's own tag is passed so that the tag check succeeds. No number is passed, because
  // the one from the text is stored below.
  CNMessageBase::Slot* s = m.findSlot(index, m.getTagID(), key, kind, -1, true);
  // A generic field must not shadow a declared one, nor appear twice.
  if (!s || s->desc || s->set) return false;
  s->number = number;
  switch (kind) {
    case CNFieldKind::Int64:
      if (!parseInteger(node.attribute("value").value(), s->i)) return false;
      break;
    case CNFieldKind::String:
      // Tests for the attribute itself, since an empty string is a legal value but a missing one
      // is not.
      if (!node.attribute("value")) return false;
      s->s = node.attribute("value").value();
      break;
    default:
      // Messages and lists have child elements instead of a value; readNested marks the slot as
      // set.
      return readNested(node, *s);
  }
  s->set = true;
  return true;
}

bool CNMessageCodec::read(const pugi::xml_node& node, CNMessageBase& m) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const CNMessageFieldDesc* d = fieldByName(m.desc_, a.name());
    if (!d) continue;  // ns and type of the generic form, or a newer schema's field
    // The field's position in the descriptor is its slot position: the second declared field is
    // slot 1.
    CNMessageBase::Slot& s = m.slots_[size_t(d - m.desc_->fields)];
    if (d->kind == CNFieldKind::Int64) {
      if (!parseInteger(a.value(), s.i)) return false;
    } else if (d->kind == CNFieldKind::String) {
      s.s = a.value();
    } else {
      // A message or list field cannot be given as an attribute, nor can the element branch below
      // take an integer or string.
      return false;
    }
    s.set = true;
  }
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), kGenericFieldElement) == 0) {
      // A class that is not open ignores generic fields here, where findSlot would have refused
      // them and failed the read.
      if (m.desc_ && !m.desc_->open) continue;
      if (!readGeneric(child, m)) return false;
      continue;
    }
    const CNMessageFieldDesc* d = fieldByName(m.desc_, child.name());
    if (!d) continue;
    if (d->kind != CNFieldKind::Message && d->kind != CNFieldKind::List) return false;
    CNMessageBase::Slot& s = m.slots_[size_t(d - m.desc_->fields)];
    // Rejects a repeated element, which would otherwise replace the first value.
    if (s.set) return false;
    if (!readNested(child, s)) return false;
  }
  return true;
}

// Writes the set fields only, so an unset field and an integer set to 0 differ in the text.
std::string CNMessageBase::serialize() const {
  std::string out;
  CNMessageCodec::write(*this, out);
  return out;
}

bool CNMessageBase::serialize(std::string& out) const {
  // Replaces the content of out instead of appending to it.
  out.clear();
  CNMessageCodec::write(*this, out);
  return true;
}

namespace {

// Parses untrusted text into doc and returns its single root element, or a
// null node when the text is refused.
pugi::xml_node parseBounded(pugi::xml_document& doc, const char* text, size_t length) {
  // The size is checked before parsing, so oversized text costs no parser work. Null is allowed
  // with length 0, but empty text is refused further down for lack of a root element.
  if (length > CNMessageBase::kMaxXmlTextSize || (text == nullptr && length != 0))
    return pugi::xml_node();
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused, and
  // parse_fragment keeps stray text beside the root for the same reason. The
  // parser never expands entities beyond the five predefined ones and
  // character references.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment;
  // The nodes belong to doc, so the returned root can be used for as long as the caller keeps doc
  // alive.
  pugi::xml_parse_result res =
      doc.load_buffer(text ? text : "", length, options, pugi::encoding_utf8);
  if (!res) return pugi::xml_node();
  pugi::xml_node root;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return pugi::xml_node();
    if (n.type() == pugi::node_element) {
      // A fragment may hold several top-level elements; a message is exactly one.
      if (root) return pugi::xml_node();
      root = n;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      return pugi::xml_node();
    }
  }
  // The depth must be checked before the reader starts, because that recurses once per nested
  // message.
  if (!root || !depthWithin(root, CNMessageBase::kMaxXmlDepth)) return pugi::xml_node();
  return root;
}

}  // namespace

bool CNMessageBase::unserialize(const char* text, size_t length) {
  pugi::xml_document doc;
  pugi::xml_node root = parseBounded(doc, text, length);
  if (!root) return false;
  // The message's class is fixed: text for another class is refused. createFromXml is the call for
  // text of unknown class.
  const char* want = desc_ ? desc_->tagName : kGenericMessageElement;
  if (std::strcmp(root.name(), want) != 0) return false;
  // The generic element name is shared by all unregistered classes, so namespace and type must be
  // compared as well.
  if (!desc_) {
    uint32_t ns = 0, type = 0;
    if (!parseInteger(root.attribute("ns").value(), ns) ||
        !parseInteger(root.attribute("type").value(), type) || ns != nameSpace_ ||
        type != classType_)
      return false;
  }
  // Reading into a new message means a failure leaves this one unchanged, and a field missing from
  // the text ends up unset instead of keeping its old value.
  CNMessageBase fresh(nameSpace_, classType_, desc_);
  if (!CNMessageCodec::read(root, fresh)) return false;
  *this = std::move(fresh);
  return true;
}

// Takes the class from the root element. Returns null for refused text or an unknown class;
// otherwise the caller owns the message and must delete it.
CNMessageBase* CNMessageBase::createFromXml(const char* text, size_t length) {
  pugi::xml_document doc;
  pugi::xml_node root = parseBounded(doc, text, length);
  if (!root) return nullptr;
  registry();
  auto msg = std::make_unique<CNMessageBase>();
  // A wanted tag of 0 accepts any registered class as well as the generic form.
  if (!CNMessageCodec::readElement(root, 0, *msg)) return nullptr;
  return msg.release();
}
