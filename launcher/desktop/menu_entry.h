// The desktop menu entry ("ovclient.desktop") and its icon, and the text
// rules of the Desktop Entry format that it needs.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "errors/errors.h"

namespace ov {

// One quoted Exec argument, escaped once more as a value.
std::string desktop_exec_quote(std::string_view text);
// Backslashes doubled, nothing else changed.
std::string desktop_value_escape(std::string_view text);
bool has_no_line_break(std::string_view text);
// Writes only when the file does not already hold exactly these bytes.
ov::expected<void, MenuEntryError> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// The data home from the values of XDG_DATA_HOME and HOME (each optional).
std::optional<std::filesystem::path> menu_data_home(const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home);
// The entry's text for a launcher path and an icon path (both already checked).
std::string menu_entry_text(std::string_view launcher, std::string_view icon);
// Steps 2-9 with the data home given: checks, then the icon, then the entry.
ov::expected<void, MenuEntryError> write_menu_entry_at(const std::filesystem::path& data_home,
                                                       const std::filesystem::path& data_root,
                                                       const std::filesystem::path& launcher);
// The entry file for a data home.
std::filesystem::path menu_entry_file(const std::filesystem::path& data_home);
// The entry file from the environment, nothing without a home folder.
std::optional<std::filesystem::path> menu_entry_path();

// Never fails its caller: failures are logged as warnings.
void write_menu_entry(const std::filesystem::path& data_root, const std::filesystem::path& launcher);

}  // namespace ov
