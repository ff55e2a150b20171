#pragma once

// Shared-memory areas on System V shared memory, identified by a 32-bit key.
//
// Areas are created with mode 0600. An existing area that another user owns
// or that others may attach (mode wider than 0600) is refused with EACCES.
// Error numbers are the system's (errno values): 17 the key is in use, 2 no
// area for the key, 13 a foreign or too open area, 22 a bad argument.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/oxjob_export.h"

class OXJOB_API OXSharedMemUtil {
 public:
  // Creates a new area of `size` bytes for `key`, zero-filled, and attaches
  // it. Returns its address, or null with 17 when an area exists for the key.
  // `handle` is set to the area's handle, never 0 (0 means "no area" to the
  // callers); pass it to deleteSharedMemory to remove the area.
  static void* createSharedMemory(key_t key, int& handle, size_t size, int& error);

  // Attaches the existing area for `key`; null when there is none or it is
  // refused. Detach it with deleteSharedMemory(address, error, 0).
  static void* getSharedMemory(key_t key, int& error);
  // The same, also giving the area's size.
  static void* getSharedMemory(key_t key, size_t& size, int& error);

  // Detaches `address` (null: nothing to detach); with a non-zero `handle`
  // from createSharedMemory also removes the area, which then disappears once
  // every process has detached it. True when everything asked for was done.
  static bool deleteSharedMemory(void* address, int& error, int handle);

  // Removes the area for `key` without attaching it (clean-up of a peer's
  // leftovers); false with 2 when there is none.
  static bool removeSharedMemory(key_t key, int& error);

  // A key for a named area: a hash of "<instance prefix><name>", never 0 or
  // IPC_PRIVATE, top bit clear (docs/ipc-names.md).
  static key_t keyForName(const char* name);
};
