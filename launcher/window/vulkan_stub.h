// The Vulkan loader SDL is given for a Wayland window: this program itself.
// SDL 2.26 gives every Wayland window that is not a Vulkan window an EGL
// surface, and loads EGL and GL for it (Mesa's software GL on a machine
// without a GPU: about 100 MiB), though our own presenter fills the surface.
// A Vulkan window gets no such surface, and SDL only asks the loader it is
// given which surface extensions there are. So the program exports
// vkGetInstanceProcAddr (see the window library's link options), which
// answers that question and nothing else; nothing ever makes a Vulkan
// instance.
#pragma once

namespace ov {

// The name to give SDL_Vulkan_LoadLibrary: an empty name opens this program.
// Using it is also what links the stub into the program.
const char* own_vulkan_loader();

}  // namespace ov
