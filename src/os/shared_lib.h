// A shared library loaded at run time, for code that is needed only by some
// runs: a program that links it instead pays for loading it (and, on a cold
// cache, for reading it from disk) at every start.
//
// A SharedLib owns its handle and unloads the library when destroyed, so
// symbols taken from it must not be used after that. Any thread; one object
// is not meant to be opened from two threads at once.
#pragma once

#include <string>

namespace os {

class SharedLib {
 public:
  SharedLib() = default;
  ~SharedLib();
  SharedLib(const SharedLib&) = delete;
  SharedLib& operator=(const SharedLib&) = delete;

  // Loads `name` (a file name found on the library path, e.g. its soname)
  // with every symbol resolved at once. False when it cannot be loaded;
  // Error() then says why.
  bool Open(const char* name);
  // The address of `symbol`, or null when the library lacks it (or is not
  // open); Error() says why.
  void* Symbol(const char* symbol);
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace os
