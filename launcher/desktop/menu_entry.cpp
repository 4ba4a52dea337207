/*
 * Installs the launcher in the user's desktop menu as an entry file plus an icon. write_menu_entry
 * finds the data home from the environment and passes it to write_menu_entry_at, which checks the
 * names before it touches the disk, then writes the icon and last the entry. Both go through
 * write_if_changed, which swaps a finished temporary file into place. Failures travel up as
 * MenuEntryError and end as a log line.
 */
#include "desktop/menu_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/mascot.h"
#include "store/file_ops.h"
#include "store/paths.h"

namespace ov {

namespace {

constexpr std::string_view kBrandName = "Orvalis";
// Names the entry file and fills StartupWMClass, by which a desktop matches the running window to
// this entry.
constexpr std::string_view kClientName = "ovclient";

MenuEntryError write_error(const std::filesystem::path& path, IoError io) {
  MenuEntryError e;
  e.kind = MenuEntryError::Kind::Write;
  e.path = path;
  e.io = std::move(io);
  return e;
}

MenuEntryError cant_name(const std::filesystem::path& path) {
  MenuEntryError e;
  e.kind = MenuEntryError::Kind::CantName;
  e.path = path;
  return e;
}

// A missing or unreadable file counts as different, so the caller goes on to write and reports any
// real failure there.
bool same_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto have = read_whole_file(path);
  return have && *have == bytes;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Two layers of escaping in one pass. Quoting puts a backslash before a quote, dollar, backtick or
// backslash, and the value rule then doubles every backslash: a$b becomes "a\\$b", and a single
// backslash becomes four. A percent sign is doubled because Exec would read it as the start of a
// field code.
std::string desktop_exec_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
      case '$':
      case '`':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_value_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_no_line_break(std::string_view text) { return text.find_first_of("\n\r") == std::string_view::npos; }

ov::expected<void, MenuEntryError> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  if (same_bytes(path, bytes)) return {};
  std::error_code ec;
  // A bare file name has no parent to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ov::unexpected(write_error(path, IoError::from(ec)));
  }
  // The temporary lies beside the target, so the rename stays on one filesystem and readers see
  // either the old file or the complete new one.
  const std::filesystem::path tmp = tmp_sibling(path);
  auto r = write_new_file(tmp, bytes);
  // The error is taken at once, before the unlink below can change errno.
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = ov::unexpected(IoError::last());
  if (!r) {
    ::unlink(tmp.c_str());
    // Covers a failed write as well as a failed rename, and names the target, not the temporary.
    return ov::unexpected(write_error(path, r.error()));
  }
  return {};
}

std::optional<std::filesystem::path> menu_data_home(const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home) {
  // An empty or relative value counts as unset and falls through to HOME: "relative" with HOME
  // "/home/p" gives /home/p/.local/share.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/')
    return std::filesystem::path(*xdg_data_home);
  if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path menu_entry_file(const std::filesystem::path& data_home) {
  return data_home / "applications" / (std::string(kClientName) + ".desktop");
}

std::optional<std::filesystem::path> menu_entry_path() {
  auto home = menu_data_home(env_value("XDG_DATA_HOME"), env_value("HOME"));
  if (!home) return std::nullopt;
  return menu_entry_file(*home);
}

std::string menu_entry_text(std::string_view launcher, std::string_view icon) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + desktop_value_escape(kBrandName) + "\n";
  out += "Exec=" + desktop_exec_quote(launcher) + "\n";
  // TryExec holds a bare path, not a command line, so it gets the value escaping without quotes or
  // doubled percent signs.
  out += "TryExec=" + desktop_value_escape(launcher) + "\n";
  out += "Icon=" + desktop_value_escape(icon) + "\n";
  out += "Terminal=false\n";
  out += "Categories=Game;\n";
  out += "StartupWMClass=" + std::string(kClientName) + "\n";
  return out;
}

ov::expected<void, MenuEntryError> write_menu_entry_at(const std::filesystem::path& data_home,
                                                       const std::filesystem::path& data_root,
                                                       const std::filesystem::path& launcher) {
  const std::filesystem::path entry = menu_entry_file(data_home);
  const std::string& l = launcher.native();
  // The empty test comes first because front() needs a character. A line break would end the value
  // and let the rest of the path be read as another key.
  if (l.empty() || !is_valid_utf8(l) || l.front() != '/' || !has_no_line_break(l))
    return ov::unexpected(cant_name(launcher));
  const std::filesystem::path icon = data_root / "ovclient.png";
  if (!is_valid_utf8(icon.native()) || !has_no_line_break(icon.native())) return ov::unexpected(cant_name(icon));
  if (!has_no_line_break(kBrandName)) {
    MenuEntryError e;
    e.kind = MenuEntryError::Kind::CantHold;
    return ov::unexpected(e);
  }
  const std::string text = menu_entry_text(l, icon.native());
  // Comes before the icon is written, since write_if_changed would otherwise create this folder
  // with default permissions.
  if (auto r = create_private_dir(data_root); !r) return ov::unexpected(write_error(data_root, r.error()));
  auto png = resources::mascot_png();
  // If the icon fails, the entry that points to it is left as it was.
  if (auto r = write_if_changed(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())); !r)
    return r;
  return write_if_changed(entry, text);
}

void write_menu_entry(const std::filesystem::path& data_root, const std::filesystem::path& launcher) {
  auto home = menu_data_home(env_value("XDG_DATA_HOME"), env_value("HOME"));
  if (!home) {
    log_warn("no menu entry: no home folder");
    return;
  }
  if (auto r = write_menu_entry_at(*home, data_root, launcher); !r) log_warn("no menu entry: {}", r.error().text());
}

}  // namespace ov
