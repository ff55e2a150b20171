/*
 * Describes two message classes as constant tables and hands them to the shared message registry,
 * once per process.
 */
#include "platform/xml/AppMessages.h"

#include <mutex>

#include "platform/xml/CNMessageRegistry.h"

namespace App {
namespace {

const CNMessageFieldDesc kActivityControlOptions[] = {
    {1, -1, 0, key::kActivityType, CNFieldKind::Int64, "activityType", 0},
    {2, -1, 0, key::kEnableActivityType, CNFieldKind::Int64, "enableActivityType", 0},
};
// The indexes are not consecutive: 11 is the second entry. The 2 in kClasses is the number of
// entries, not the highest index.
const CNMessageFieldDesc kEntity[] = {
    {0, -1, 0, key::kEntityType, CNFieldKind::Int64, "entityType", 0},
    {11, -1, 0, key::kSubclientId, CNFieldKind::Int64, "subclientId", 0},
};

const CNMessageClassDesc kClasses[] = {
    {ActivityControlOptions::kNamespace, ActivityControlOptions::kClassType,
     ActivityControlOptions::kTagId, "App_ActivityControlOptions", kActivityControlOptions, 2,
     false},
    {Entity::kNamespace, Entity::kClassType, Entity::kTagId, "App_Entity", kEntity, 2, false},
};

}  // namespace

void RegisterSubsystem() {
  // Repeated or concurrent calls run the registration one time. The registry keeps pointers into
  // these static tables.
  static std::once_flag once;
  std::call_once(once,
                 [] { oxxml::registerClasses(kClasses, sizeof(kClasses) / sizeof(kClasses[0])); });
}

}  // namespace App
