// The messages between the window, the command worker and the engine, and
// the two things those threads share besides channels and flags: the
// EventSink through which every thread reaches the window, and the panel
// links the engine learns and the worker opens.
//
//   window --ui::Command--> command worker --EngineCommand--> engine
//   engine, waiters, art thread --UiEvent (EventSink::post)--> window
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/json.h"
#include "common/language.h"
#include "common/rgba_image.h"
#include "engine/feed.h"
#include "engine/state.h"
#include "fetch/panel.h"
#include "store/state_file.h"

namespace ov {

// The target of an OpenLink action.
enum class LinkKind : std::uint8_t {
  CreateAccount,  // the panel's registration page
  Website,        // the panel's front page
  Discord,        // the community link the manifest names
};

// The window's actions live in their own namespace because the core's
// process starter calls its spawn record ov::ProcessCommand.
namespace ui {

// One action of the player, from a released click, or FirstFrame from the
// frame presenter once the first frame reached the screen.
struct Command {
  enum class Kind : std::uint8_t {
    Start,
    Retry,
    Repair,
    Uninstall,  // keep_user_files
    OpenLogs,
    SetInstallLocation,  // not offered by this launcher: the worker ignores it
    SetCloseAfterStart,  // close_after_start
    SetLanguage,         // language
    OpenLink,            // link
    FirstFrame,
    Minimize,  // the window acts on it itself; the worker ignores it
    Close,
  };
  Kind kind = Kind::Start;
  bool keep_user_files = false;
  bool close_after_start = false;
  Language language = Language::En;
  LinkKind link = LinkKind::CreateAccount;

  static Command of(Kind kind) {
    Command c;
    c.kind = kind;
    return c;
  }
  static Command uninstall(bool keep_user_files) {
    Command c = of(Kind::Uninstall);
    c.keep_user_files = keep_user_files;
    return c;
  }
  static Command set_close_after_start(bool value) {
    Command c = of(Kind::SetCloseAfterStart);
    c.close_after_start = value;
    return c;
  }
  static Command set_language(Language language) {
    Command c = of(Kind::SetLanguage);
    c.language = language;
    return c;
  }
  static Command open_link(LinkKind link) {
    Command c = of(Kind::OpenLink);
    c.link = link;
    return c;
  }
  bool operator==(const Command&) const = default;
};

}  // namespace ui

// One message on the engine channel.
struct EngineCommand {
  enum class Kind : std::uint8_t {
    Retry,
    Start,
    Repair,
    Uninstall,  // keep_user_files; sent after the uninstalling flag was set
    Setting,    // key and value
    ArtReady,   // art_key: the SHA-256 text of the art now shown
    FirstFrame,
    Close,  // sent after the closing flag was set
  };
  Kind kind = Kind::Retry;
  bool keep_user_files = false;
  // Setting: "close_after_start" with a boolean, or "language" with "en" or
  // "pt-BR". The key is one of the worker's own literals.
  std::string_view key;
  json::Value value;
  std::string art_key;

  static EngineCommand of(Kind kind) {
    EngineCommand c;
    c.kind = kind;
    return c;
  }
  static EngineCommand uninstall(bool keep_user_files) {
    EngineCommand c = of(Kind::Uninstall);
    c.keep_user_files = keep_user_files;
    return c;
  }
  static EngineCommand setting(std::string_view key, json::Value value) {
    EngineCommand c = of(Kind::Setting);
    c.key = key;
    c.value = std::move(value);
    return c;
  }
  static EngineCommand art_ready(std::string art_key) {
    EngineCommand c = of(Kind::ArtReady);
    c.art_key = std::move(art_key);
    return c;
  }
  bool operator==(const EngineCommand&) const = default;
};

// One event posted to the window's event loop. Payloads are moved in; the
// window owns them once posted.
struct UiEvent {
  enum class Kind : std::uint8_t {
    State,            // state
    Status,           // status
    News,             // news
    Art,              // art
    CloseAfterStart,  // flag
    LinksEnabled,     // flag (always true)
    DiscordLink,      // flag: the manifest names a Discord link
    GameVersion,      // game_version
    ComeForward,      // activation_token
    Quit,
  };
  Kind kind = Kind::Quit;
  EngineState state;
  ServerStatus status;
  NewsFeed news;
  RgbaImage art;
  bool flag = false;
  std::optional<std::string> game_version;
  // The token a window on Wayland activates itself with (the desktop gave it
  // to the launcher that asked); empty for none.
  std::string activation_token;

  static UiEvent of(Kind kind) {
    UiEvent e;
    e.kind = kind;
    return e;
  }
  static UiEvent of_state(EngineState state) {
    UiEvent e = of(Kind::State);
    e.state = std::move(state);
    return e;
  }
  static UiEvent of_status(ServerStatus status) {
    UiEvent e = of(Kind::Status);
    e.status = std::move(status);
    return e;
  }
  static UiEvent of_news(NewsFeed news) {
    UiEvent e = of(Kind::News);
    e.news = std::move(news);
    return e;
  }
  static UiEvent of_art(RgbaImage art) {
    UiEvent e = of(Kind::Art);
    e.art = std::move(art);
    return e;
  }
  static UiEvent of_flag(Kind kind, bool flag) {
    UiEvent e = of(kind);
    e.flag = flag;
    return e;
  }
  static UiEvent of_game_version(std::optional<std::string> version) {
    UiEvent e = of(Kind::GameVersion);
    e.game_version = std::move(version);
    return e;
  }
  static UiEvent of_come_forward(std::string activation_token) {
    UiEvent e = of(Kind::ComeForward);
    e.activation_token = std::move(activation_token);
    return e;
  }
  bool operator==(const UiEvent&) const = default;
};

// The shared notifier: every thread but the window's reaches the window only
// through post(). Callable from any thread; never fails (an event for a
// loop that has ended is dropped).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void post(UiEvent event) = 0;
};

// The shipped sink: the window event loop's proxy behind a mutex, held for
// one send. The proxy returns false when the loop has ended; the event is
// then dropped.
class ProxyEventSink final : public EventSink {
 public:
  using Proxy = std::function<bool(UiEvent&&)>;
  explicit ProxyEventSink(Proxy proxy) : proxy_(std::move(proxy)) {}
  void post(UiEvent event) override;

 private:
  std::mutex mutex_;
  Proxy proxy_;
};

// The two link targets of the last verified manifest: written by the engine,
// read by the command worker. The mutex is held only to copy or replace them.
class PanelLinks {
 public:
  struct Texts {
    std::optional<std::string> panel_base;  // the endpoints' panel_url; none before the first fetch
    std::optional<std::string> discord;     // the manifest's discord_url
    bool operator==(const Texts&) const = default;
  };
  Texts get() const;
  void set(Texts texts);

 private:
  mutable std::mutex mutex_;
  Texts texts_;
};

// The link an OpenLink opens: the panel base without its trailing "/"s and
// then "/register" or "/", or the Discord link as stored. None before any
// manifest named a panel, or for Discord when it named none.
std::optional<std::string> link_target(const PanelLinks::Texts& links, LinkKind kind);

using CommandChannel = Channel<ui::Command>;
using EngineChannel = Channel<EngineCommand>;
// The worker's one "done" message to start-up.
struct WorkerDone {};
using DoneChannel = Channel<WorkerDone>;

}  // namespace ov
