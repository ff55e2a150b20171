#pragma once

// Classes of the App namespace (0x1e) nested in Job Manager messages, and the
// entity object (namespace 0x12) that names what a rule or control applies to.

#include "platform/xml/JobManagerMessages.h"

namespace App {

constexpr uint32_t kNamespace = 0x1e;
constexpr uint32_t kEntityNamespace = 0x12;

// Registers the classes below; JobManager::RegisterSubsystem calls it.
OXJOB_API void RegisterSubsystem();

OX_XML_MESSAGE_CLASS(ActivityControlOptions, 0x1e, 0x2a, 0x1efacb90);
// Fields: entityType (index 0), subclientId (index 11).
OX_XML_MESSAGE_CLASS(Entity, 0x12, 0x2e, 0x128c0c7a);

// The field keys of the classes above, one name per field; a key shared by
// several classes is one name. Readers and writers of these messages (the
// clients, the Job Manager, the tests) address fields by these names.
namespace key {
// ActivityControlOptions
constexpr uint32_t kActivityType = 0x15d6e9;
constexpr uint32_t kEnableActivityType = 0xf3240c;
// Entity
constexpr uint32_t kEntityType = 0xb7bb66;
constexpr uint32_t kSubclientId = 0xa4b486;
}  // namespace key

}  // namespace App
