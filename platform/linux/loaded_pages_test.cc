// The pages that loading libnbd left resident, let go: the library and its
// dependencies still work, their constants read back as they were, and
// nothing of an object loaded before is touched.
#include "platform/linux/loaded_pages.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libnbd.h>

#include <cstdlib>
#include <string>

namespace host {
namespace {

TEST(LoadedObjectsTest, ALibraryWhosePagesWereLetGoStillWorks) {
  // Loaded already by an earlier test of this process: nothing is new then.
  const bool loaded = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr;
  const LoadedObjects before;
  void* library = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const std::size_t released = before.ReleaseReadOnlyPagesOfNewObjects();
  if (!loaded) {
    EXPECT_GT(released, std::size_t{1} << 20);  // libnbd and its dependencies
  }
  // Nothing new since: nothing to let go.
  EXPECT_EQ(LoadedObjects().ReleaseReadOnlyPagesOfNewObjects(), 0u);

  // Code, constants and the loader's links all as they were.
  auto create = reinterpret_cast<decltype(&nbd_create)>(dlsym(library, "nbd_create"));
  auto close = reinterpret_cast<decltype(&nbd_close)>(dlsym(library, "nbd_close"));
  auto package =
      reinterpret_cast<decltype(&nbd_get_package_name)>(dlsym(library, "nbd_get_package_name"));
  auto version = reinterpret_cast<decltype(&nbd_get_version)>(dlsym(library, "nbd_get_version"));
  auto set_name =
      reinterpret_cast<decltype(&nbd_set_export_name)>(dlsym(library, "nbd_set_export_name"));
  auto get_name =
      reinterpret_cast<decltype(&nbd_get_export_name)>(dlsym(library, "nbd_get_export_name"));
  ASSERT_TRUE(create && close && package && version && set_name && get_name);
  nbd_handle* handle = create();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(package(handle)), "libnbd");
  EXPECT_FALSE(std::string(version(handle)).empty());
  EXPECT_EQ(set_name(handle, "export"), 0);
  char* name = get_name(handle);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), "export");
  free(name);
  close(handle);
  dlclose(library);
}

}  // namespace
}  // namespace host
