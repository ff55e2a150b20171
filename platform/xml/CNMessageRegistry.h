#pragma once

// The class registry behind CNMessageBase. Only the subsystems' Register
// functions add to it, each once (under std::call_once); lookups go through
// JobManager::RegisterSubsystem first, so they never see a half-filled table.

#include <cstddef>

#include "platform/xml/CNMessageBase.h"

namespace oxxml {

// The table must outlive the process (a static array). A tag id, tag name or
// (namespace, class type) registered twice keeps the first declaration.
void registerClasses(const CNMessageClassDesc* classes, size_t count);

}  // namespace oxxml
