/*
 * Answers the Vulkan loader's entry lookup with a single function, which reports two fixed surface
 * extensions by the usual pair of calls: count first, then fill.
 */
#include "window/vulkan_stub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

struct StubExtensionProperties {
  char name[256];
  std::uint32_t spec_version;
};

int stub_instance_extensions(const char* layer, std::uint32_t* count, StubExtensionProperties* properties) {
  constexpr std::array<const char*, 2> kNames{"VK_KHR_surface", "VK_KHR_wayland_surface"};
  constexpr int kSuccess = 0, kIncomplete = 5;
  if (layer != nullptr) {
    *count = 0;
    return kSuccess;
  }
  if (properties == nullptr) {
    *count = kNames.size();
    return kSuccess;
  }
  // Never writes past the caller's array: with room for 1 of the 2 names, one is written, the
  // count stays 1 and kIncomplete is returned.
  const std::uint32_t given = std::min<std::uint32_t>(*count, kNames.size());
  for (std::uint32_t i = 0; i < given; ++i) {
    properties[i] = {};
    // The entry was zeroed above, so copying at most 255 characters leaves the name terminated.
    std::strncpy(properties[i].name, kNames[i], sizeof properties[i].name - 1);
    properties[i].spec_version = 1;
  }
  *count = given;
  return given < kNames.size() ? kIncomplete : kSuccess;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* vkGetInstanceProcAddr(void* instance, const char* name) {
  if (instance == nullptr && name != nullptr && std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
    return reinterpret_cast<void*>(&stub_instance_extensions);
  return nullptr;
}

namespace ov {

const char* own_vulkan_loader() { return ""; }

}  // namespace ov
