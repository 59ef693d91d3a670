#include "base/module.h"

#include <dlfcn.h>

#include "base/sprintf.h"

namespace wrenmoor::base {
namespace {

Error LoaderError() {
  return Error::Wrapping(Sprintf("%s: %s", ErrModuleLoad.message(), ::dlerror()), {ErrModuleLoad});
}

}  // namespace

Result<void*> ModuleSymbol(const char* library, const char* symbol) {
  // dlopen counts the references of a library already loaded; the handle is
  // never closed, as the module's code may still run at exit. A module's
  // symbols are global, so that the modules it loads in turn bind to it.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return Fail(LoaderError());
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) return Fail(LoaderError());
  return address;
}

}  // namespace wrenmoor::base
