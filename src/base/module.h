// The loader of the program's modules: shared libraries of ours that the
// program opens at run time (the application, its desktop shell and the
// GUI), so that a profile's relay child maps none of them. A module takes
// the symbols of ours that the program links from the program itself, so
// there is one copy of each.
#pragma once

#include "base/result.h"

namespace wrenmoor::base {

// What every failure to load a module or find its symbol wraps; the text
// after it is the loader's.
inline const Error ErrModuleLoad = Error::New("load module");

// The address of `symbol` in the module `library` (a file name, found
// through the program's run path), which is loaded on first use and stays
// loaded. Its symbols serve the modules loaded after it.
Result<void*> ModuleSymbol(const char* library, const char* symbol);

// The entry table a module hands out through its C function `symbol`.
template <typename Entries>
Result<const Entries*> ModuleEntries(const char* library, const char* symbol) {
  Result<void*> found = ModuleSymbol(library, symbol);
  if (!found) return Fail(found.error());
  return reinterpret_cast<const Entries* (*)()>(*found)();
}

}  // namespace wrenmoor::base
