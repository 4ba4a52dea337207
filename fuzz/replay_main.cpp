// Replays a fuzz target's seed corpus: every file under the given folders
// (or the given files) is fed once to LLVMFuzzerTestOneInput.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Returns 1 only when the file can't be opened. An input that breaks a target's promise aborts the
// whole process inside the call.
static int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p = argv[i];
    // A path that doesn't exist is no directory either, so it goes to run_file, which reports it.
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> all;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) all.push_back(e.path());
      // The iterator gives files in no fixed order; sorting makes each replay run the same way.
      std::sort(all.begin(), all.end());
      for (const auto& f : all) {
        if (run_file(f)) return 1;
        ++files;
      }
    } else {
      if (run_file(p)) return 1;
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  // A replay of nothing fails, so an empty corpus folder can't pass for a good run.
  return files > 0 ? 0 : 1;
}
