#pragma once

// Run-time loading of a shared library by absolute path.

#include <string>

#include "platform/CZuError.h"
#include "platform/oxjob_export.h"

class OXJOB_API CZuLibrary {
 public:
  // `unloadOnDestroy` false keeps the library mapped after this object goes,
  // for callers that keep entry points for the rest of the process.
  explicit CZuLibrary(bool unloadOnDestroy = true) : unloadOnDestroy_(unloadOnDestroy) {}
  ~CZuLibrary();
  CZuLibrary(const CZuLibrary&) = delete;
  CZuLibrary& operator=(const CZuLibrary&) = delete;

  // Loads the library at an absolute path. Refused (error 22) for a relative
  // name, which the loader would look up on a search path, and (error 1) for
  // a file that group or others may write; a load failure carries the
  // loader's text. Loading while loaded frees the earlier library first.
  CZuError Load(const char* path);
  CZuError Load(const std::string& path) { return Load(path.c_str()); }
  // The address of a symbol; error 2 with the loader's text when missing.
  CZuError GetAddress(const char* symbol, void*& address) const;
  template <typename F>
  CZuError GetAddress(const char* symbol, F*& function) const {
    void* address = nullptr;
    CZuError err = GetAddress(symbol, address);
    function = reinterpret_cast<F*>(address);
    return err;
  }
  // Unloads (unless told not to on destruction only); no error when not loaded.
  CZuError Free();
  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& GetPath() const { return path_; }
  void SetUnloadOnDestroy(bool unload) { unloadOnDestroy_ = unload; }

  // The platform's file name for a library base name: "lib<base>.so".
  static std::string GetLibraryNameForName(const char* base);

 private:
  void* handle_ = nullptr;
  std::string path_;
  bool unloadOnDestroy_;
};
