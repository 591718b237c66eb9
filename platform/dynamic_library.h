#pragma once
// A shared library loaded into the process, owned by exactly one object and
// unloaded exactly once.

#include <string>

namespace orvel::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads the library at `path` with every symbol bound at once (so a library
  // with unresolved symbols fails here, not in the middle of a call) and its
  // symbols kept private to it. An ELF file whose loadable segments reach
  // past its end (a truncated copy) is refused before loading, since mapping
  // it would crash the process. A failed load leaves the object not Loaded()
  // and its reason in Error(); it never throws.
  explicit DynamicLibrary(const std::string& path);
  // As the constructor, but only a regular file at `path` (links followed)
  // is loaded; anything else (a folder, a FIFO, nothing) leaves the object
  // not Loaded(). The one open that checks the segments also tells the
  // file's kind; it does not block (see platform/regular_file.h).
  static DynamicLibrary LoadRegularFile(const std::string& path);
  ~DynamicLibrary() { Close(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }

  // The address of the symbol named exactly `name` (letter case included), or
  // nullptr when the library is not loaded or lacks it; the reason then goes
  // to Error().
  void* Symbol(const char* name);

  // The loader's text for the last failure of this object, or "".
  const std::string& Error() const { return error_; }
  // True when LoadRegularFile found no regular file to load.
  bool NoRegularFile() const { return no_regular_file_; }

  // Unloads the library now; nothing happens when it is not loaded.
  void Close();

 private:
  // Loads `path` unless the check found it `truncated`.
  DynamicLibrary(const std::string& path, bool truncated);

  void* handle_ = nullptr;
  std::string error_;
  bool no_regular_file_ = false;
};

}  // namespace orvel::platform
