#pragma once

// XML messages exchanged with the Job Manager and kept in the client cache.
//
// A message belongs to a class, named by (namespace, class type) and by its
// tag id; the top byte of a tag id is the namespace. A field is addressed by
// its index within the class together with the class's tag id and the field's
// key; the schema may also give a field number, which the callers that know
// it pass as well. Some fields are addressed by two indexes, one for the
// presence test and one for the read: the class declaration lists the second
// one as an alias, and every operation accepts either.
//
// Every class is a declaration (CNMessageClassDesc) in one registry; one
// generic serialiser turns any message into XML and back. The registry is
// filled once, by JobManager::RegisterSubsystem, which any construction of a
// registered class also triggers, so the order of first use does not matter.
//
// XML form: the message is an element named by the class's tag name; integer
// and text fields are attributes named by the field's name; a nested message
// or a list is a child element named by the field's name that holds the
// message element(s). Fields of a class whose schema is not known to this
// library (the pass-through classes, and messages of an unregistered class)
// travel in a generic form that keeps index, key, number and kind, so such
// messages still round-trip.
//
// Thread-safety: distinct messages may be used from distinct threads; one
// message is not safe for concurrent mutation. The registry is read-only once
// filled.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/oxjob_export.h"

class CNMessageBase;

// A list-of-messages field. Classes derived from CNMessageBase add no data,
// so a JobManager::QueryInfo can be pushed here and comes back as a
// CNMessageBase of the same class (compare getTagID to tell classes apart).
typedef std::vector<CNMessageBase> CNMessageList;

enum class CNFieldKind : uint8_t { Int64, String, Message, List };

struct CNMessageFieldDesc {
  int index;       // the index callers address the field by
  int aliasIndex;  // a second index for the same field, or -1
  int number;      // the schema's field number (0: same as index)
  uint32_t key;    // the schema's key for this field
  CNFieldKind kind;
  const char* name;       // attribute or element name in the XML text
  uint32_t elementTagId;  // Message/List: class of the element(s); 0 any
};

struct CNMessageClassDesc {
  uint32_t nameSpace;
  uint32_t classType;
  uint32_t tagId;
  const char* tagName;  // element name of the class in the XML text
  const CNMessageFieldDesc* fields;
  size_t fieldCount;
  // Pass-through classes: fields beyond the declared ones are accepted and
  // carried in the generic form.
  bool open;
};

class OXJOB_API CNMessageBase {
 public:
  // Limits on text handed to unserialize. Messages come from the network and
  // from cache files; the largest real ones (a batch of archive-check updates
  // for a few thousand streams) stay far below these.
  static constexpr size_t kMaxXmlTextSize = 16u * 1024u * 1024u;
  static constexpr int kMaxXmlDepth = 64;

  // A message of no class: tag id 0, empty tag name, every field accepted.
  CNMessageBase();
  // An empty message of (namespace, class type). An unregistered pair gives a
  // message with tag id 0 that still accepts and round-trips any field.
  CNMessageBase(uint32_t nameSpace, uint32_t classType);
  CNMessageBase(const CNMessageBase& other);
  CNMessageBase(CNMessageBase&& other) noexcept;
  CNMessageBase& operator=(const CNMessageBase& other);
  CNMessageBase& operator=(CNMessageBase&& other) noexcept;
  virtual ~CNMessageBase();

  // The receive side: a new message of the class with this tag id, owned by
  // the caller; null when no class with that tag id is registered.
  static CNMessageBase* createFromTagId(uint32_t tagId);
  // Creates the message named by the text's root element and unserializes
  // the text into it; null when the class is unknown or the text is refused.
  static CNMessageBase* createFromXml(const char* text, size_t length);
  // The class declaration, or null for an unregistered class.
  static const CNMessageClassDesc* findClassByTagId(uint32_t tagId);
  static const CNMessageClassDesc* findClass(uint32_t nameSpace, uint32_t classType);
  // Every registered class, in registration order.
  static std::vector<const CNMessageClassDesc*> registeredClasses();

  uint32_t getNamespace() const { return nameSpace_; }
  uint32_t getClassType() const { return classType_; }
  uint32_t getTagID() const;
  const char* getTagName() const;

  // Field access. An (index, tag id, key) that does not name a field of this
  // class, or names one of another kind, is refused: a set returns false and
  // changes nothing, a read answers as for an unset field. The forms with a
  // number also check it against the schema.
  bool setint64(int index, uint32_t tagId, uint32_t key, int64_t value);
  bool setint64(int index, int number, uint32_t tagId, uint32_t key, int64_t value);
  int64_t getint64(int index, uint32_t tagId, uint32_t key) const;  // unset: 0
  bool isSet(int index, uint32_t tagId, uint32_t key) const;

  bool setstring(int index, uint32_t tagId, uint32_t key, const std::string& value);
  bool setstring(int index, int number, uint32_t tagId, uint32_t key, const std::string& value);
  std::string getstring(int index, uint32_t tagId, uint32_t key) const;  // unset: ""

  // Stores a copy of the list (the rvalue forms take it over).
  bool setlistobject(int index, uint32_t tagId, uint32_t key, const CNMessageList& list);
  bool setlistobject(int index, uint32_t tagId, uint32_t key, CNMessageList&& list);
  bool setlistobject(int index, int number, uint32_t tagId, uint32_t key,
                     const CNMessageList& list);
  bool setlistobject(int index, int number, uint32_t tagId, uint32_t key, CNMessageList&& list);
  // The list held by the field, owned by this message and valid until the
  // field is set again or the message is destroyed or assigned. Unset: null,
  // or with create a new empty list that marks the field as set.
  CNMessageList* getlistobject(int index, uint32_t tagId, uint32_t key, bool create = false);
  const CNMessageList* getlistobject(int index, uint32_t tagId, uint32_t key) const;

  // A nested message field: stores a copy of the message.
  bool setobject(int index, uint32_t tagId, uint32_t key, const CNMessageBase& value);
  // The nested message, owned by this message (lifetime as for lists). Unset:
  // with create (the default) a new empty message of the field's class that
  // marks the field as set; without, null.
  CNMessageBase* getObjectAccessor(int index, uint32_t tagId, uint32_t key, bool create = true);
  const CNMessageBase* getObjectAccessor(int index, uint32_t tagId, uint32_t key) const;

  // Unsets the field; false when the address names no field.
  bool clearField(int index, uint32_t tagId, uint32_t key);
  // Unsets every field.
  void clear();

  // The message as XML text (UTF-8, no declaration, no trailing zero).
  std::string serialize() const;
  bool serialize(std::string& out) const;
  // Replaces the content of this message with the text's. The root element
  // must be this message's class. False when the text is malformed or
  // truncated, larger than kMaxXmlTextSize, nested deeper than kMaxXmlDepth,
  // carries a DOCTYPE, a number out of range, or an element of the wrong
  // class; the message is then left unchanged.
  bool unserialize(const char* text, size_t length);
  bool unserialize(const std::string& text) { return unserialize(text.data(), text.size()); }

  // Same class and equal fields (an unset field differs from a set zero).
  bool operator==(const CNMessageBase& other) const;
  bool operator!=(const CNMessageBase& other) const { return !(*this == other); }

  struct Slot;  // one field value; defined with the serialiser

 protected:
  // For the thin classes, which look their declaration up once.
  CNMessageBase(uint32_t nameSpace, uint32_t classType, const CNMessageClassDesc* desc);

 private:
  void initSlots();

  friend class CNMessageCodec;

  Slot* findSlot(int index, uint32_t tagId, uint32_t key, CNFieldKind kind, int number,
                 bool create);
  const Slot* findSlot(int index, uint32_t tagId, uint32_t key, CNFieldKind kind) const;

  uint32_t nameSpace_ = 0;
  uint32_t classType_ = 0;
  const CNMessageClassDesc* desc_ = nullptr;
  // Declared fields first, in declaration order; then generic ones.
  std::vector<Slot> slots_;
};
