#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace platform {
namespace {

std::atomic<uint32_t> errorMode{0};

bool EndsWithDll(const char* name, size_t length) {
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'l' &&
         (tail[3] | 0x20) == 'l';
}

// dlerror keeps the last failure until it is asked for; asking here keeps a
// stale text from turning up in someone else's later dlerror call.
void ForgetLoaderError() { (void)dlerror(); }

uint32_t CopyCut(const char* text, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  size_t length = std::strlen(text);
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<uint32_t>(length);
}

// The folder this library was loaded from, with a trailing '/'; empty when
// unknown.
const std::string& OwnFolder() {
  static const std::string folder = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&CopyCut), &info) == 0 || info.dli_fname == nullptr) {
      return std::string();
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }();
  return folder;
}

// The path of a loaded library whose file is named file or a versioned name
// of it (file.0.1, ...); empty when none is. A library that the program
// links is known to the loader by its versioned soname only, and another
// file of the plain name may lie on the search path: asking for the name
// gives the library that is loaded, as a linked one is.
std::string LoadedPathOf(const std::string& file) {
  struct Search {
    const std::string* file;
    std::string path;
  } search{&file, std::string()};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        const std::string_view path(info->dlpi_name);
        const size_t slash = path.rfind('/');
        const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::string& name = *s->file;
        if (base == name || (base.size() > name.size() + 1 && base.substr(0, name.size()) == name &&
                             base[name.size()] == '.')) {
          s->path = std::string(path);
          return 1;
        }
        return 0;
      },
      &search);
  return search.path;
}

}  // namespace

std::string LinuxLibraryName(const char* name) {
  if (name == nullptr) return std::string();
  size_t length = std::strlen(name);
  if (std::strchr(name, '/') != nullptr || !EndsWithDll(name, length)) return std::string(name);
  std::string mapped = "lib";
  for (size_t i = 0; i < length - 4; ++i) {
    char c = name[i];
    mapped += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  mapped += ".so";
  return mapped;
}

ModuleHandle LoadModule(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::string file = LinuxLibraryName(name);
  if (file.find('/') == std::string::npos) {
    const std::string loaded = LoadedPathOf(file);
    if (!loaded.empty()) file = loaded;
  }
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader searches the run path of whoever calls dlopen. When dlopen is
  // interposed (as the sanitizers do) that caller is not this library, so the
  // folder it came from, where the project's libraries are installed side by
  // side, is tried as well.
  if (handle == nullptr && file.find('/') == std::string::npos && !OwnFolder().empty()) {
    ForgetLoaderError();
    handle = dlopen((OwnFolder() + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) ForgetLoaderError();
  return handle;
}

ModuleHandle FindLoadedModule(const char* name) {
  if (auto find = internal::Overrides().findLoadedModule) return find(name);
  if (name == nullptr || *name == '\0') return nullptr;
  std::string file = LinuxLibraryName(name);
  if (file.find('/') == std::string::npos) {
    const std::string loaded = LoadedPathOf(file);
    if (!loaded.empty()) file = loaded;
  }
  // RTLD_NOLOAD still raises the count of a module it finds; give that back
  // at once, so the module stays loaded only by whoever loaded it.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) {
    ForgetLoaderError();
    return nullptr;
  }
  dlclose(handle);
  return handle;
}

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  void* address = dlsym(module, name);
  if (address == nullptr) ForgetLoaderError();
  return address;
}

int FreeModule(ModuleHandle module) {
  if (module == nullptr) return 0;
  if (dlclose(module) != 0) {
    ForgetLoaderError();
    return 0;
  }
  return 1;
}

uint32_t ModuleFilePath(ModuleHandle module, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (module == nullptr) return 0;
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    ForgetLoaderError();
    return 0;
  }
  if (map->l_name != nullptr && map->l_name[0] != '\0') return CopyCut(map->l_name, buffer, size);
  // The program itself has no name in the loader's list.
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return CopyCut(path, buffer, size);
}

uint32_t SetErrorMode(uint32_t mode) { return errorMode.exchange(mode); }

}  // namespace platform
