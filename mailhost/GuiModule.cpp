#include "GuiModule.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "ExitCodes.h"

namespace mailhost {
namespace {

// The folder of the shared object that holds this function: the module is installed beside it.
std::filesystem::path ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return {};
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

int runGuiFromModule(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::filesystem::path beside = ownFolder() / kGuiModuleFile;
  // Loaded for the life of the process: its windows, classes and GTK stay until the end.
  void* module = dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!module) module = dlopen(kGuiModuleFile, RTLD_NOW | RTLD_GLOBAL);
  if (!module) {
    err << "mailhost: cannot load the window module: " << dlerror() << "\n";
    return kExitFailure;
  }
  auto entry = reinterpret_cast<GuiEntry>(dlsym(module, kGuiEntryName));
  if (!entry) {
    err << "mailhost: the window module " << beside.string() << " has no entry " << kGuiEntryName << "\n";
    return kExitFailure;
  }
  return entry(args, out, err);
}

bool hasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

std::string objectPathFor(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) c = c == '.' ? '/' : c;
  return path;
}

bool handURLToRunningGui(const std::string& url) {
  if (!hasSessionBus()) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", url.c_str());
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  // The running window's application answers the desktop's standard open request; when no
  // window runs nobody owns the name and the call fails at once (nothing is started for it).
  GVariant* reply = g_dbus_connection_call_sync(bus, kGuiApplicationId, objectPathFor(kGuiApplicationId).c_str(),
                                                "org.freedesktop.Application", "Open",
                                                g_variant_new("(asa{sv})", &uris, &platform), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace mailhost
