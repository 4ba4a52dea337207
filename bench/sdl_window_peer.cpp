// The window benchmarks' peer: the smallest SDL2 program a developer would
// write to show an 860 x 540 window, with nothing of the launcher in it. It
// fills the window's surface with one colour, presents that single frame,
// says "first frame" on standard error and then waits for events until it is
// asked to quit (SIGTERM becomes SDL_QUIT through SDL's own signal handler),
// so its first frame, idle CPU and resident memory are measured exactly as
// the launcher's are.
//
//   sdl_window_peer             on X11, the frame sent by the CPU
//   sdl_window_peer --wayland   on Wayland, the window surface SDL gives there
#include <SDL.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool wayland = argc > 1 && std::strcmp(argv[1], "--wayland") == 0;
  if (argc > 2 || (argc == 2 && !wayland)) {
    std::fprintf(stderr, "usage: sdl_window_peer [--wayland]\n");
    return 2;
  }
  if (wayland) {
    // On Wayland even when an X server is there too. The acceleration hint
    // stays unset: SDL has no software window surface on Wayland, so its
    // default, the surface drawn through GL, is all a developer can have
    // there (with it off, SDL_GetWindowSurface fails).
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland");
  } else {
    // A frame drawn by the CPU goes straight to the X server, as the
    // launcher's does: without this SDL may put an OpenGL texture behind the
    // window surface, which on a machine without a GPU loads a software GL
    // (about 100 MiB more and twice the start) to show the same pixels.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "sdl_window_peer: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window =
      SDL_CreateWindow("peer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 860, 540, SDL_WINDOW_SHOWN);
  SDL_Surface* surface = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
  if (surface == nullptr) {
    std::fprintf(stderr, "sdl_window_peer: %s\n", SDL_GetError());
    SDL_Quit();
    return 1;
  }
  // Not black: a benchmark that reads the window back from the display sees
  // the frame arrive.
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0x2c, 0x36, 0x54));
  if (SDL_UpdateWindowSurface(window) != 0) {
    std::fprintf(stderr, "sdl_window_peer: %s\n", SDL_GetError());
    SDL_Quit();
    return 1;
  }
  std::fprintf(stderr, "first frame\n");
  std::fflush(stderr);
  for (SDL_Event event; SDL_WaitEvent(&event) != 0;) {
    if (event.type == SDL_QUIT) break;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
      SDL_UpdateWindowSurface(window);
    }
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
