// The "state.json" record: its fields, the launcher settings inside it, its
// written form, and reading it back.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "base/path.h"
#include "errors/errors.h"

namespace ov {

// The five middle fields of the state: what a save takes apart from the
// pending lists.
struct StateFields {
  std::optional<std::uint32_t> current_build;
  std::optional<std::uint32_t> previous_build;
  std::optional<std::uint64_t> asset_version;
  std::uint64_t last_sequence = 0;
  // The launcher's preferences. Objects anywhere inside are kept with their
  // keys in ascending byte order, each key once (see normalized_json).
  json::Value launcher_settings = json::Value{json::Object{}};
  bool operator==(const StateFields&) const;
};

// The "state.json" record.
struct StateFile : StateFields {
  std::uint32_t schema = 1;
  std::vector<std::string> pending_files;
  std::vector<std::string> pending_removals;
  // Keys this launcher does not know, written back unchanged.
  std::map<std::string, json::Value> extra;

  const StateFields& fields() const { return *this; }
  bool operator==(const StateFile&) const;
};

// A JSON value with every object's keys sorted by byte value, duplicates
// resolved to their last value: the form the state file holds values in.
json::Value normalized_json(json::Value v);

// Launcher settings access: the settings value is an object in practice;
// these treat anything else as an empty object.
const json::Value* setting(const json::Value& settings, std::string_view key);
void set_setting(json::Value& settings, std::string_view key, json::Value value);
void remove_setting(json::Value& settings, std::string_view key);

// The written form of the state, without the final line feed.
ov::expected<std::string, std::string> serialize_state(const StateFile& state);

// The outcome of reading "state.json".
struct StateLoad {
  enum class Kind { Missing, Unusable, Loaded };
  Kind kind = Kind::Missing;
  StateFile state;  // Loaded
};

// Reads the whole file; only input/output failures (not a missing file)
// are errors.
ov::expected<StateLoad, InstallError> load_state(const Path& path);
// Parses state file content; nullopt when unusable.
std::optional<StateFile> parse_state(std::string_view bytes);

// A path recorded in "pending_files" or "pending_removals": a data path, or
// "client/<canonical build number>/" followed by a safe path.
bool pending_path_ok(std::string_view text);

}  // namespace ov
