// The command line: options, usage text, and the modes that print and end.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/language.h"

namespace ov {

enum class CliPlatform { Linux, Windows };

struct CliOptions {
  std::optional<std::string> snapshot;
  std::optional<std::string> state;
  std::optional<std::string> check_host;
  std::optional<float> scale;
  std::optional<std::uint64_t> exit_after_ms;
  bool fail_surface = false;
  bool build_info = false;
  bool licenses = false;
  std::optional<Language> lang;
  std::optional<CliPlatform> platform;
};

struct TrialHandOff {
  std::string token;
  std::string target;  // raw bytes, absolute
};

extern const char* const kUsageText;

// Parses everything after the program name.
struct ParsedCommandLine {
  enum class Kind { Options, Trial, UsageError, BrokenTrial } kind = Kind::Options;
  CliOptions options;
  TrialHandOff trial;
  std::string message;  // UsageError
};
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The whole program: returns the exit status.
int launcher_main(const std::vector<std::string>& args);

// Modes, each writing its own report and messages; they return the exit status.
int run_build_info();
int run_check_host(std::string_view url);

}  // namespace ov
