// AppRun of the runtime tests' images. It writes, to the file named by
// PROBE_REPORT, one "name=value" line each for its pid, its own path, every
// argument, the variables the runtime sets (newlines and backslashes
// escaped) and every descriptor above 2 it was given ("fd=N -> what it
// names"), then, with PROBE_WAIT=1, waits for one of the signals a runtime
// passes on and names it in PROBE_REPORT.signal; it exits with PROBE_EXIT.
// PROBE_READ names a file below APPDIR that it reads whole first, with
// read(2) ("read=" in the report is "ok" or the error's text), or through a
// mapping with PROBE_MAP=1, as a program's own pages are read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string read_open(int fd, bool mapped) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (mapped) {
    const auto* bytes = static_cast<const volatile char*>(::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
    if (bytes == MAP_FAILED) return std::strerror(errno);
    for (off_t i = 0; i < st.st_size; i += 4096) (void)bytes[i];
    return "ok";
  }
  char piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n == 0) return "ok";
    if (n < 0 && errno != EINTR) return std::strerror(errno);
  }
}

std::string read_whole(const std::string& path, bool mapped) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string said = read_open(fd, mapped);
  ::close(fd);
  return said;
}

std::string escaped(const char* value) {
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\\') {
      out += "\\\\";
    } else {
      out += *p;
    }
  }
  return out;
}

// Written whole under another name, then renamed: a reader never sees half.
void write_report(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  FILE* out = std::fopen(part.c_str(), "w");
  if (out == nullptr) std::exit(120);
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0 || std::rename(part.c_str(), path.c_str()) != 0) std::exit(120);
}

// Listed before the report's own file is opened, so only what AppRun was
// given shows.
std::string given_descriptors() {
  std::string text;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return "fd=cannot list /proc/self/fd\n";
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
    text += "fd=" + std::to_string(fd) + " -> " + escaped(target) + "\n";
  }
  ::closedir(listing);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("PROBE_REPORT");
  const char* wait = std::getenv("PROBE_WAIT");
  const int status = std::getenv("PROBE_EXIT") ? std::atoi(std::getenv("PROBE_EXIT")) : 0;
  sigset_t waited;
  sigemptyset(&waited);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&waited, s);
  // Blocked before the report exists, so a signal sent once it is read is
  // never lost.
  if (wait != nullptr) sigprocmask(SIG_BLOCK, &waited, nullptr);
  if (report != nullptr) {
    std::string text = "pid=" + std::to_string(::getpid()) + "\n";
    if (const char* file = std::getenv("PROBE_READ"))
      text += "read=" +
              read_whole(std::string(std::getenv("APPDIR") ? std::getenv("APPDIR") : ".") + "/" + file,
                         std::getenv("PROBE_MAP") != nullptr) +
              "\n";
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) > 0) text += "exe=" + escaped(exe) + "\n";
    for (int i = 1; i < argc; ++i) text += "arg=" + escaped(argv[i]) + "\n";
    for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"})
      if (const char* value = std::getenv(name)) text += std::string(name) + "=" + escaped(value) + "\n";
    text += given_descriptors();
    write_report(report, text);
  }
  if (wait != nullptr) {
    int got = 0;
    sigwait(&waited, &got);
    if (report != nullptr) write_report(std::string(report) + ".signal", "signal=" + std::to_string(got) + "\n");
  }
  return status;
}
