#include "platform/CZuLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

// dlerror clears the message it returns, so call this once, directly after the failing call and
// before any other loader call.
std::string dlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown loader error";
}

}  // namespace

CZuLibrary::~CZuLibrary() {
  if (handle_ && unloadOnDestroy_) dlclose(handle_);
}

CZuError CZuLibrary::Load(const char* path) {
  if (!path || path[0] != '/')
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "Refusing to load library [%s]: not an absolute path",
                                   path ? path : "(null)");
  // A library anyone else can write is code anyone else can run in this
  // process; the folder holding it is the installer's business.
  struct stat st;
  if (stat(path, &st) != 0)
    return FXErrorUtil::ErrorFromErrno(FX_CODE_LOCATION, errno, false, "Cannot load library [%s]",
                                       path);
  if (!S_ISREG(st.st_mode))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "Refusing to load library [%s]: not a regular file", path);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 1 /* EPERM */,
                                   "Refusing to load library [%s]: writable by group or others",
                                   path);
  if (handle_) Free();
  dlerror();
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to load library [%s]: %s", path, dlErrorText().c_str());
  handle_ = handle;
  path_ = path;
  return CZuError();
}

CZuError CZuLibrary::GetAddress(const char* symbol, void*& address) const {
  address = nullptr;
  if (!handle_)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument, "No library loaded");
  if (!symbol || !*symbol)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "No symbol name given");
  dlerror();
  void* found = dlsym(handle_, symbol);
  // A symbol may legitimately be null; only dlerror says it is missing.
  const char* failure = dlerror();
  if (failure)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile,
                                   "Symbol [%s] not found in [%s]: %s", symbol, path_.c_str(),
                                   failure);
  address = found;
  return CZuError();
}

CZuError CZuLibrary::Free() {
  if (!handle_) return CZuError();
  void* handle = handle_;
  handle_ = nullptr;
  std::string path;
  path.swap(path_);
  if (dlclose(handle) != 0)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to unload library [%s]: %s", path.c_str(),
                                   dlErrorText().c_str());
  return CZuError();
}

std::string CZuLibrary::GetLibraryNameForName(const char* base) {
  return std::string("lib") + (base ? base : "") + ".so";
}
