#pragma once
// CRegistrationGuard: reports the end of the work to OXD on every way out of
// a scope. Neither registration class unregisters in its destructor (a copy
// of a CJobManagerRegistration shares the registration, and only the agent
// knows when the work has ended), so an agent that returns early or lets an
// exception through would leave OXD holding the registration of a process
// that is gone, and a stop of the job would wait on it.
//
// Use, after a successful Register:
//   CRegistrationGuard guard(registration);
//   ... the job; return or throw from anywhere ...
//   CZuError err = guard.UnRegister();   // optional: to see the result
//
// Works with CJobManagerRegistration and CRestoreJobManagerRegistration (and
// anything else with a `CZuError UnRegister()`). The guard unregisters at
// most once; the destructor drops the result, so call UnRegister() where the
// result matters. Not copied or moved: one guard, one scope.

#include "platform/CZuError.h"

template <class Registration>
class CRegistrationGuard {
 public:
  explicit CRegistrationGuard(Registration& registration) : registration_(&registration) {}
  ~CRegistrationGuard() {
    // A destructor must not throw, and there is no one left to tell.
    try {
      (void)UnRegister();
    } catch (...) {
    }
  }
  CRegistrationGuard(const CRegistrationGuard&) = delete;
  CRegistrationGuard& operator=(const CRegistrationGuard&) = delete;

  // Unregisters now and returns the result; later calls and the destructor
  // do nothing.
  CZuError UnRegister() {
    Registration* registration = registration_;
    registration_ = nullptr;
    return registration != nullptr ? registration->UnRegister() : CZuError();
  }
  // Leaves the registration to the caller: the guard will not unregister.
  void Release() { registration_ = nullptr; }
  bool Armed() const { return registration_ != nullptr; }

 private:
  Registration* registration_;
};
