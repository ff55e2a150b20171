/*
 * Exercises typed messages that turn themselves into XML text and back, using GoogleTest. A field
 * is addressed by index, optional number, class tag id and key, and these must agree with the
 * class descriptor or the call is refused. Most tests fill a message, call serialize, load the
 * text into a fresh message of the same namespace and class type, then compare fields or the whole
 * text. Others feed text that must be refused and check that the target kept its content. The
 * class registry is the state shared between tests, and fullMessage walks its descriptors, so a
 * newly registered class is covered without a new test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/xml/AppMessages.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

using JobManager::ActivityControlEntity;
using JobManager::JobInfo;
using JobManager::JobInfoReq;
using JobManager::OperationWindowRule;
using JobManager::OpWindowRuleEntity;
using JobManager::QueryInfo;

constexpr uint32_t kReqTag = JobInfoReq::kTagId;
constexpr uint32_t kQueryTag = QueryInfo::kTagId;

// A message of every registered class with every field set; nested fields
// hold a message of their class with its own fields set, down to `depth`.
CNMessageBase fullMessage(const CNMessageClassDesc* c, int depth, int64_t seed) {
  CNMessageBase m(c->nameSpace, c->classType);
  for (size_t n = 0; n < c->fieldCount; ++n) {
    const CNMessageFieldDesc& f = c->fields[n];
    // A descriptor number of 0 means the field has no separate number, and its index is used in
    // that place.
    const int number = f.number ? f.number : f.index;
    switch (f.kind) {
      case CNFieldKind::Int64: {
        // Extremes and a negative value, so the number path is exercised.
        const int64_t values[] = {std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max(), -1,
                                  seed * 1000 + int64_t(n)};
        // The pick rotates with the field position. With seed 1, field 0 gets the int64 maximum,
        // field 1 gets -1, field 2 gets 1002 and field 3 gets the minimum.
        EXPECT_TRUE(m.setint64(f.index, number, c->tagId, f.key, values[(seed + n) % 4]));
        break;
      }
      case CNFieldKind::String:
        EXPECT_TRUE(
            m.setstring(f.index, number, c->tagId, f.key,
                        "a<b>&\"c' \t\n\r" + std::to_string(seed) + " \xc3\xa9t\xc3\xa9 |-o 1"));
        break;
      case CNFieldKind::Message: {
        const CNMessageClassDesc* e = CNMessageBase::findClassByTagId(f.elementTagId);
        if (!e) {
          // The function returns a value, so a fatal ASSERT cannot be used here. The failure is
          // recorded, the field stays unset and the loop goes on to the next field.
          ADD_FAILURE() << c->tagName << "." << f.name << " names no registered class";
          break;
        }
        EXPECT_TRUE(m.setobject(f.index, c->tagId, f.key, fullMessage(e, depth - 1, seed + 1)));
        break;
      }
      case CNFieldKind::List: {
        const CNMessageClassDesc* e = CNMessageBase::findClassByTagId(f.elementTagId);
        if (!e) {
          ADD_FAILURE() << c->tagName << "." << f.name << " names no registered class";
          break;
        }
        // At depth 0 the list stays empty but is still stored, so the field counts as set and the
        // recursion stops here.
        CNMessageList list;
        if (depth > 0) {
          list.push_back(fullMessage(e, depth - 1, seed + 2));
          list.push_back(CNMessageBase(e->nameSpace, e->classType));  // an empty element too
        }
        EXPECT_TRUE(m.setlistobject(f.index, number, c->tagId, f.key, list));
        break;
      }
    }
  }
  // An open class is expected to take fields under keys its descriptor does not list. The first
  // call also gives a number, 5, that differs from its index, 3; the others leave the number out.
  if (c->open) {
    EXPECT_TRUE(m.setint64(3, 5, c->tagId, 0x1234, -42));
    EXPECT_TRUE(m.setstring(4, c->tagId, 0x5678, "pass <through>"));
    CNMessageList list;
    list.push_back(JobInfo());
    list.back().setint64(2, JobInfo::kTagId, JobManager::key::kJobId, 77);
    EXPECT_TRUE(m.setlistobject(7, c->tagId, 0x9abc, list));
    EXPECT_TRUE(m.setobject(8, c->tagId, 0xdef0, QueryInfo()));
  }
  return m;
}

// Equality and identical text are both checked: the first compares content, the second also
// catches a change in field order or formatting between two writes.
TEST(XmlMessages, EveryRegisteredClassRoundTripsWithEveryFieldSet) {
  const auto classes = CNMessageBase::registeredClasses();
  ASSERT_FALSE(classes.empty());
  for (const CNMessageClassDesc* c : classes) {
    SCOPED_TRACE(c->tagName);
    const CNMessageBase original = fullMessage(c, 3, 1);
    const std::string text = original.serialize();

    // The target needs the namespace and type of the source, because unserialize refuses a root
    // element of another class.
    CNMessageBase back(c->nameSpace, c->classType);
    ASSERT_TRUE(back.unserialize(text)) << text;
    EXPECT_TRUE(back == original) << text << "\n" << back.serialize();
    EXPECT_EQ(back.serialize(), text);

    // Here the class comes from the root element alone. The caller owns the returned pointer,
    // hence the unique_ptr.
    std::unique_ptr<CNMessageBase> created(CNMessageBase::createFromXml(text.data(), text.size()));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getTagID(), c->tagId);
    EXPECT_TRUE(*created == original);

    std::unique_ptr<CNMessageBase> byTag(CNMessageBase::createFromTagId(c->tagId));
    ASSERT_NE(byTag, nullptr);
    EXPECT_EQ(std::string(byTag->getTagName()), c->tagName);
    EXPECT_TRUE(byTag->unserialize(text));
  }
}

// Pins namespace, class type and tag id of known classes, so an accidental change to one of them
// fails here. Some rows use decimal: 21 is 0x15 and 18 is 0x12, which is also the top byte of
// 0x128c0c7a.
TEST(XmlMessages, ClassesKeepTheirIdentity) {
  struct Case {
    // Held as the base class, so the derived type is sliced off. The tag id must survive that,
    // which means identity lives in the base object.
    CNMessageBase msg;
    uint32_t ns, type, tag;
  };
  const Case cases[] = {
      {JobInfoReq(), 0x15, 0x43, 0x15470eb3},
      {QueryInfo(), 0x15, 0xa0, 0x15ba6d76},
      {JobManager::JobInfoResp(), 0x15, 0x94, 0x159ac85b},
      {JobInfo(), 0x15, 0x2f, 0x157ee5eb},
      {OpWindowRuleEntity(), 21, 282, 0x155bf230},
      {ActivityControlEntity(), 21, 286, 0x15f438b1},
      {JMArchCheckJobUpdate(), 0x15, 0x10b, 0x15b50b57},
      {JMArchCheckJobUpdateBulk(), 0x15, 0x106, 0x15214d09},
      {StreamMessage(), 0x15, 0x4d, 0x15bd0847},
      {StreamBeginInfo(), 0x15, 0x56, 0x1579cd37},
      {StreamCompleteInfo(), 0x15, 0x9c, 0x15f3e547},
      {App::Entity(), 18, 46, 0x128c0c7a},
      {App::ActivityControlOptions(), 0x1e, 0x2a, 0x1efacb90},
      {JobManager::PreparedJobsFromForeignReq(), 0x15, 0x12e, 0x15d49690},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.msg.getTagID(), c.tag) << c.msg.getTagName();
    // Namespace and type alone must lead to the same tag id as the derived class does.
    CNMessageBase byType(c.ns, c.type);
    EXPECT_EQ(byType.getTagID(), c.tag) << c.msg.getTagName();
  }
  // A tag id's top byte is its namespace.
  for (const CNMessageClassDesc* c : CNMessageBase::registeredClasses())
    EXPECT_EQ(c->tagId >> 24, c->nameSpace);
}

TEST(XmlMessages, JobInfoQueryBuildsThroughCreatedList) {
  JobInfoReq req;
  // Without the fourth argument a missing list gives null and is not created, as the isSet check
  // after it confirms.
  EXPECT_EQ(req.getlistobject(2, kReqTag, JobManager::key::kQueryInfo), nullptr);
  EXPECT_FALSE(req.isSet(2, kReqTag, JobManager::key::kQueryInfo));
  ASSERT_TRUE(req.setint64(1, kReqTag, JobManager::key::kRequestKind, 2));

  QueryInfo q;
  q.setint64(1, kQueryTag, JobManager::key::kQueryKind, 1);
  // Too large for 32 bits, so a narrowed id would not compare equal after the round trip.
  q.setint64(2, kQueryTag, JobManager::key::kJobId, 123456789012345LL);
  q.setint64(3, kQueryTag, JobManager::key::kSubclientId, 9);
  // Passing true creates the list inside req, and the field counts as set at once, even while
  // empty. The pointer refers to req's own storage, so the later push_back changes req directly.
  CNMessageList* list = req.getlistobject(2, kReqTag, JobManager::key::kQueryInfo, true);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(req.isSet(2, kReqTag, JobManager::key::kQueryInfo));
  list->push_back(q);

  JobInfoReq back;
  ASSERT_TRUE(back.unserialize(req.serialize()));
  // The cast to const selects the read-only overload, which cannot create the list and so cannot
  // hide a missing one.
  const CNMessageList* got = static_cast<const CNMessageBase&>(back).getlistobject(
      2, kReqTag, JobManager::key::kQueryInfo);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->size(), 1u);
  const CNMessageBase& first = got->front();
  EXPECT_EQ(first.getTagID(), kQueryTag);
  EXPECT_EQ(first.getint64(2, kQueryTag, JobManager::key::kJobId), 123456789012345LL);
  EXPECT_EQ(first.getint64(3, kQueryTag, JobManager::key::kSubclientId), 9);
  EXPECT_EQ(back.getint64(1, kReqTag, JobManager::key::kRequestKind), 2);

  // An empty list stays set through the text, unlike an absent one.
  JobInfoReq emptyList;
  emptyList.getlistobject(2, kReqTag, JobManager::key::kQueryInfo, true);
  JobInfoReq emptyBack;
  ASSERT_TRUE(emptyBack.unserialize(emptyList.serialize()));
  EXPECT_TRUE(emptyBack.isSet(2, kReqTag, JobManager::key::kQueryInfo));
  JobInfoReq none;
  // emptyBack still has its list from the load before. Loading text without one must unset it, so
  // unserialize replaces the content instead of merging into it.
  ASSERT_TRUE(emptyBack.unserialize(none.serialize()));
  EXPECT_FALSE(emptyBack.isSet(2, kReqTag, JobManager::key::kQueryInfo));
}

TEST(XmlMessages, NestedEntityThroughAccessor) {
  OpWindowRuleEntity ent;
  EXPECT_FALSE(ent.isSet(1, OpWindowRuleEntity::kTagId, JobManager::key::kEntity));
  // Three ways to ask for an absent nested message: the const overload and an explicit false both
  // give null, while the plain non-const call further down creates it. That default is the reverse
  // of getlistobject, which creates only when told to.
  EXPECT_EQ(static_cast<const CNMessageBase&>(ent).getObjectAccessor(1, OpWindowRuleEntity::kTagId,
                                                                     JobManager::key::kEntity),
            nullptr);
  EXPECT_EQ(ent.getObjectAccessor(1, OpWindowRuleEntity::kTagId, JobManager::key::kEntity, false),
            nullptr);

  CNMessageBase* entity =
      ent.getObjectAccessor(1, OpWindowRuleEntity::kTagId, JobManager::key::kEntity);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->getTagID(), App::Entity::kTagId);
  EXPECT_TRUE(ent.isSet(1, OpWindowRuleEntity::kTagId, JobManager::key::kEntity));
  // Creating the nested message sets the field in the parent but none of the fields inside it.
  EXPECT_FALSE(entity->isSet(0, App::Entity::kTagId, App::key::kEntityType));
  EXPECT_TRUE(entity->setint64(0, App::Entity::kTagId, App::key::kEntityType, 7));
  // This is 4294967301; cut to 32 bits it would read back as 5.
  EXPECT_TRUE(entity->setint64(11, App::Entity::kTagId, App::key::kSubclientId, 0x1'0000'0005LL));

  OperationWindowRule rule;
  rule.setint64(3, OperationWindowRule::kTagId, JobManager::key::kDayOfWeek, 62);
  ent.getlistobject(2, OpWindowRuleEntity::kTagId, JobManager::key::kRules, true)->push_back(rule);

  OpWindowRuleEntity back;
  ASSERT_TRUE(back.unserialize(ent.serialize()));
  const CNMessageBase* e = static_cast<const CNMessageBase&>(back).getObjectAccessor(
      1, OpWindowRuleEntity::kTagId, JobManager::key::kEntity);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getint64(0, App::Entity::kTagId, App::key::kEntityType), 7);
  EXPECT_EQ(e->getint64(11, App::Entity::kTagId, App::key::kSubclientId), 0x1'0000'0005LL);
  EXPECT_EQ(back.getlistobject(2, OpWindowRuleEntity::kTagId, JobManager::key::kRules)
                ->front()
                .getint64(3, OperationWindowRule::kTagId, JobManager::key::kDayOfWeek),
            62);
}

// Each date field answers to two indexes under one key: 10 and 13 for the start date, 11 and 14
// for the end date. A value written through either must be visible through the other, also after a
// round trip.
TEST(XmlMessages, DatesAnswerToTheirTestAndReadIndexes) {
  const uint32_t tag = OperationWindowRule::kTagId;
  struct Case {
    int test, read;
    uint32_t key;
  };
  for (const Case& c :
       {Case{10, 13, JobManager::key::kStartDate}, Case{11, 14, JobManager::key::kEndDate}}) {
    OperationWindowRule rule;
    EXPECT_FALSE(rule.isSet(c.test, tag, c.key));
    EXPECT_FALSE(rule.isSet(c.read, tag, c.key));
    ASSERT_TRUE(rule.setint64(c.read, tag, c.key, 1700000000));
    EXPECT_TRUE(rule.isSet(c.test, tag, c.key));
    EXPECT_EQ(rule.getint64(c.test, tag, c.key), 1700000000);
    OperationWindowRule back;
    ASSERT_TRUE(back.unserialize(rule.serialize()));
    EXPECT_TRUE(back.isSet(c.test, tag, c.key));
    EXPECT_EQ(back.getint64(c.read, tag, c.key), 1700000000);
    // Set through the test index lands in the same field.
    ASSERT_TRUE(rule.setint64(c.test, tag, c.key, 5));
    EXPECT_EQ(rule.getint64(c.read, tag, c.key), 5);
  }
}

// Each row breaks one part of the address and leaves the rest plausible. A refused call must
// return false and leave the message identical to a fresh one.
TEST(XmlMessages, MisaddressedFieldsAreRefused) {
  const uint32_t tag = JMArchCheckJobUpdate::kTagId;
  struct Case {
    const char* what;
    int index, number;
    uint32_t tag, key;
  };
  const Case cases[] = {
      {"wrong key", 2, 2, tag, 0x9a999},
      {"tag id of another class", 2, 2, JobInfo::kTagId, JobManager::key::kJobId},
      {"wrong field number", 4, 4, tag, JobManager::key::kPercentDone},
      {"index of no field", 40, 40, tag, JobManager::key::kJobId},
  };
  for (const Case& c : cases) {
    JMArchCheckJobUpdate m;
    EXPECT_FALSE(m.setint64(c.index, c.number, c.tag, c.key, 5)) << c.what;
    EXPECT_FALSE(m.isSet(c.index, c.tag, c.key)) << c.what;
    EXPECT_EQ(m.serialize(), JMArchCheckJobUpdate().serialize()) << c.what;
  }
  JMArchCheckJobUpdate m;
  EXPECT_TRUE(m.setint64(4, 7, tag, JobManager::key::kPercentDone, 50));
  EXPECT_FALSE(m.setstring(4, tag, JobManager::key::kPercentDone, "text in a number field"));
  // Reading a number field as text gives an empty string, not an error, and the refused writes
  // around it leave the stored 50 in place.
  EXPECT_EQ(m.getstring(4, tag, JobManager::key::kPercentDone), "");
  EXPECT_FALSE(m.setint64(3, tag, JobManager::key::kRestartString, 1));  // a text field
  EXPECT_EQ(m.getint64(4, tag, JobManager::key::kPercentDone), 50);

  // A list takes only elements of its class.
  CNMessageList wrong{QueryInfo()};
  JMArchCheckJobUpdateBulk bulk;
  // One element of the wrong class rejects the whole list, and the field stays unset.
  EXPECT_FALSE(
      bulk.setlistobject(4, 7, JMArchCheckJobUpdateBulk::kTagId, JobManager::key::kUpdates, wrong));
  EXPECT_FALSE(bulk.isSet(4, JMArchCheckJobUpdateBulk::kTagId, JobManager::key::kUpdates));
  EXPECT_FALSE(OpWindowRuleEntity().setobject(1, OpWindowRuleEntity::kTagId,
                                              JobManager::key::kEntity, QueryInfo()));
}

// Changes an element in a list, a nested message and a plain field, since a copy that shared any
// of these levels would alter the source.
TEST(XmlMessages, CopiesAndAssignmentsAreIndependent) {
  ActivityControlEntity a;
  a.setint64(3, ActivityControlEntity::kTagId, JobManager::key::kLevel, 3);
  App::ActivityControlOptions opt;
  opt.setint64(1, App::ActivityControlOptions::kTagId, App::key::kActivityType, 128);
  a.getlistobject(2, ActivityControlEntity::kTagId, JobManager::key::kActivityControlOptions, true)
      ->push_back(opt);
  a.getObjectAccessor(1, ActivityControlEntity::kTagId, JobManager::key::kEntity)
      ->setint64(0, App::Entity::kTagId, App::key::kEntityType, 7);
  const std::string before = a.serialize();

  ActivityControlEntity copy(a);
  copy.getlistobject(2, ActivityControlEntity::kTagId, JobManager::key::kActivityControlOptions)
      ->front()
      .setint64(1, App::ActivityControlOptions::kTagId, App::key::kActivityType, 1);
  copy.getObjectAccessor(1, ActivityControlEntity::kTagId, JobManager::key::kEntity)
      ->setint64(0, App::Entity::kTagId, App::key::kEntityType, 4);
  copy.setint64(3, ActivityControlEntity::kTagId, JobManager::key::kLevel, 28);
  EXPECT_EQ(a.serialize(), before);

  // Starts without a class; assignment must bring over the source's class as well as its fields.
  CNMessageBase assigned;
  assigned = a;
  EXPECT_EQ(assigned.getTagID(), ActivityControlEntity::kTagId);
  // Clearing the source after the assignment shows that the target holds its own content.
  a.clear();
  EXPECT_EQ(assigned.serialize(), before);
  EXPECT_FALSE(a.isSet(3, ActivityControlEntity::kTagId, JobManager::key::kLevel));

  assigned = assigned;  // self-assignment keeps the content
  EXPECT_EQ(assigned.serialize(), before);
  CNMessageBase moved(std::move(assigned));
  EXPECT_EQ(moved.serialize(), before);
}

// A class without a descriptor has tag id 0, so its fields are addressed with tag 0 and free keys.
// Its text carries namespace and type, which lets createFromXml rebuild it, although
// createFromTagId gives null for an unknown id.
TEST(XmlMessages, UnregisteredClassesRoundTripGenerically) {
  EXPECT_EQ(CNMessageBase::createFromTagId(0x15ffffff), nullptr);

  CNMessageBase m(0x15, 0x7777);
  EXPECT_EQ(m.getTagID(), 0u);
  EXPECT_TRUE(m.setint64(1, 0, 0x11, 9));
  EXPECT_TRUE(m.setstring(2, 0, 0x22, "x\"y"));
  EXPECT_TRUE(m.setobject(3, 0, 0x33, JobInfo()));
  const std::string text = m.serialize();

  CNMessageBase back(0x15, 0x7777);
  ASSERT_TRUE(back.unserialize(text)) << text;
  EXPECT_TRUE(back == m);
  std::unique_ptr<CNMessageBase> created(CNMessageBase::createFromXml(text.data(), text.size()));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->getClassType(), 0x7777u);
  EXPECT_EQ(created->getstring(2, 0, 0x22), "x\"y");
  // The text of one class does not load into another.
  CNMessageBase other(0x15, 0x7778);
  EXPECT_FALSE(other.unserialize(text));
}

// Text that unserialize must refuse, leaving the message as it was.
struct Refused {
  const char* what;
  std::string text;
};

// Builds generic messages nested in one another, joined by field elements. Two levels give
// message, field, message: three element levels. Closing tags are put in front of the earlier ones
// so they mirror the opening order, and the innermost message gets no field.
std::string nestedGeneric(int levels) {
  std::string open, close;
  for (int n = 0; n < levels; ++n) {
    open += "<CNMessage ns=\"21\" type=\"30000\">";
    close = "</CNMessage>" + close;
    if (n + 1 < levels) {
      open += "<_field index=\"1\" number=\"1\" key=\"0x1\" kind=\"message\">";
      close = "</_field>" + close;
    }
  }
  return open + close;
}

TEST(XmlMessages, HostileAndBrokenTextIsRefused) {
  // Ten times ten times three characters: full expansion would give 300. An undeclared reference
  // without a DOCTYPE is accepted as plain text in EntityReferencesAreNotExpanded, so what is
  // refused here is the declaration.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<JobManager_JMArchCheckJobUpdate restartString=\"&lol3;\"/>";
  const std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<JobManager_JMArchCheckJobUpdate restartString=\"&xxe;\"/>";
  const std::string valid =
      "<JobManager_JMArchCheckJobUpdate jobId=\"5\" "
      "restartString=\"r\"><x/></JobManager_JMArchCheckJobUpdate>";
  std::string oversized = "<JobManager_JMArchCheckJobUpdate restartString=\"";
  // The attribute value alone fills the size limit, so the markup around it pushes the text over.
  oversized.append(CNMessageBase::kMaxXmlTextSize, 'a');
  oversized += "\"/>";

  const Refused cases[] = {
      {"billion laughs", laughs},
      {"external entity", xxe},
      {"oversized", oversized},
      {"empty", ""},
      {"wrong root", "<JobManager_JobInfo jobId=\"5\"/>"},
      {"unknown root", "<Nothing/>"},
      {"two roots", "<JobManager_JMArchCheckJobUpdate/><JobManager_JMArchCheckJobUpdate/>"},
      {"text after root", "<JobManager_JMArchCheckJobUpdate/>junk"},
      {"number overflow", "<JobManager_JMArchCheckJobUpdate jobId=\"9223372036854775808\"/>"},
      {"number with trailing junk", "<JobManager_JMArchCheckJobUpdate jobId=\"12abc\"/>"},
      {"number with plus", "<JobManager_JMArchCheckJobUpdate jobId=\"+5\"/>"},
      {"empty number", "<JobManager_JMArchCheckJobUpdate jobId=\"\"/>"},
      {"hex number", "<JobManager_JMArchCheckJobUpdate jobId=\"0x10\"/>"},
      {"mismatched tag",
       "<JobManager_JMArchCheckJobUpdate><a></b></JobManager_JMArchCheckJobUpdate>"},
      {"list element of another class",
       "<JobManager_JMArchCheckJobUpdateBulk><updates><JobManager_QueryInfo/></updates>"
       "</JobManager_JMArchCheckJobUpdateBulk>"},
      {"list element of a registered class under the generic name",
       "<JobManager_JMArchCheckJobUpdateBulk><updates><CNMessage ns=\"21\" type=\"267\"/></updates>"
       "</JobManager_JMArchCheckJobUpdateBulk>"},
      {"list given twice",
       "<JobManager_JMArchCheckJobUpdateBulk><updates/><updates/></"
       "JobManager_JMArchCheckJobUpdateBulk>"},
  };
  for (const Refused& c : cases) {
    JMArchCheckJobUpdate m;
    // A value is set beforehand so that a partial load or a clear before the failure would show in
    // the text. For the Bulk rows the root is already wrong for this message, so their list rules
    // are reached through createFromXml below.
    m.setstring(3, JMArchCheckJobUpdate::kTagId, JobManager::key::kRestartString, "keep me");
    const std::string before = m.serialize();
    EXPECT_FALSE(m.unserialize(c.text)) << c.what;
    EXPECT_EQ(m.serialize(), before) << c.what;
    std::unique_ptr<CNMessageBase> created(
        CNMessageBase::createFromXml(c.text.data(), c.text.size()));
    // That row is well-formed text of another registered class. It is wrong only for m, and
    // createFromXml takes the class from the root, so no null is expected.
    if (std::string(c.what) != "wrong root") {
      EXPECT_EQ(created, nullptr) << c.what;
    }
  }

  // Every cut of a valid document short of its end is refused.
  JMArchCheckJobUpdate probe;
  ASSERT_TRUE(probe.unserialize(valid));
  // Stops one character short of the full text, which was accepted just above. The cuts fall
  // inside names, attribute values, the ignored child and the closing tag.
  for (size_t len = 0; len < valid.size(); ++len) {
    JMArchCheckJobUpdate m;
    EXPECT_FALSE(m.unserialize(valid.data(), len)) << "cut at " << len;
  }
}

TEST(XmlMessages, NestingIsBoundedAtTheLimit) {
  // n nested messages make 2n - 1 levels of elements.
  const std::string within = nestedGeneric(CNMessageBase::kMaxXmlDepth / 2);
  const std::string beyond = nestedGeneric(CNMessageBase::kMaxXmlDepth / 2 + 1);
  CNMessageBase m(21, 30000);
  EXPECT_TRUE(m.unserialize(within));
  EXPECT_FALSE(m.unserialize(beyond));
  // Depth hidden in an element the schema ignores counts as well.
  std::string deepIgnored = "<JobManager_JobInfo>";
  // Together with the root this makes 201 levels, so the check holds only while the limit is lower
  // than that.
  for (int n = 0; n < 200; ++n) deepIgnored += "<a>";
  for (int n = 0; n < 200; ++n) deepIgnored += "</a>";
  deepIgnored += "</JobManager_JobInfo>";
  JobInfo info;
  EXPECT_FALSE(info.unserialize(deepIgnored));
}

TEST(XmlMessages, EntityReferencesAreNotExpanded) {
  JMArchCheckJobUpdate m;
  // The undeclared reference stays as literal text, while the predefined one and the character
  // reference are decoded: 65 is the letter A.
  const std::string text = "<JobManager_JMArchCheckJobUpdate restartString=\"a&xxe;b&amp;&#65;\"/>";
  ASSERT_TRUE(m.unserialize(text));
  EXPECT_EQ(m.getstring(3, JMArchCheckJobUpdate::kTagId, JobManager::key::kRestartString),
            "a&xxe;b&A");
}

TEST(XmlMessages, RegistrationIsIdempotentUnderConcurrentUse) {
  // Registration is idempotent: calling it again changes nothing.
  const auto before = CNMessageBase::registeredClasses().size();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> texts(8);
  for (int t = 0; t < 8; ++t) {
    // The loop counter is captured by value because it changes while the threads run. A failed
    // load leaves the slot empty, which the comparison after the join reports.
    threads.emplace_back([t, &texts] {
      JobManager::RegisterSubsystem();
      JMArchCheckJobUpdateBulk bulk;
      bulk.setint64(1, 1, JMArchCheckJobUpdateBulk::kTagId, JobManager::key::kJobId, t);
      CNMessageBase back(bulk.getNamespace(), bulk.getClassType());
      if (back.unserialize(bulk.serialize())) texts[t] = back.serialize();
    });
  }
  // The slots may be read only after all threads have finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(CNMessageBase::registeredClasses().size(), before);
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(texts[t],
              "<JobManager_JMArchCheckJobUpdateBulk jobId=\"" + std::to_string(t) + "\"/>");
}

}  // namespace

namespace {

// A byte order mark, the XML declaration, a comment and line breaks may surround the root, unlike
// the plain text refused after it in the earlier test. The unknown child element is skipped, and a
// leading minus is read where a leading plus is refused.
TEST(XmlMessages, DeclarationCommentsAndWhitespaceAroundTheRootAreAccepted) {
  const std::string text =
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- from the cache -->\n"
      "<JobManager_JobInfo jobId=\"-7\">\n  <ignoredByThisSchema "
      "a=\"1\"/>\n</JobManager_JobInfo>\n";
  JobInfo info;
  ASSERT_TRUE(info.unserialize(text));
  EXPECT_EQ(info.getint64(2, JobInfo::kTagId, JobManager::key::kJobId), -7);
}

}  // namespace
