#include "server/WindowModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace server {
namespace {

namespace fs = std::filesystem;

// Beside the program's own file, wherever it was started from: an
// installed copy, an unpacked package, a build folder.
fs::path moduleBesideProgram() {
  std::error_code failed;
  const fs::path program = fs::read_symlink("/proc/self/exe", failed);
  return (failed ? fs::path() : program.parent_path()) / kWindowModuleFile;
}

WindowOffer noWindow(std::string problem) { return {nullptr, std::move(problem)}; }

}  // namespace

WindowOffer offerWindow(int& argc, char** argv) {
  const fs::path module = moduleBesideProgram();
  std::error_code failed;
  if (!fs::exists(module, failed))
    return noWindow("no window: " + module.string() + " is not installed (the chat window's package has it)");
  // Never closed: the window's code runs until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return noWindow(std::string("no window: ") + ::dlerror());
  auto* entry = reinterpret_cast<WindowModuleEntry*>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) return noWindow(std::string("no window: ") + ::dlerror());
  WindowOffer offer;
  entry(argc, argv, offer);
  return offer;
}

}  // namespace server
