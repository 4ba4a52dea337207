/*
 * Guards the window's event proxy and the two link texts with a mutex each, and turns those texts
 * into the address to open.
 */
#include "engine/commands.h"

namespace ov {

void ProxyEventSink::post(UiEvent event) {
  std::lock_guard lock(mutex_);
  if (proxy_) proxy_(std::move(event));
}

PanelLinks::Texts PanelLinks::get() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void PanelLinks::set(Texts texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
}

std::optional<std::string> link_target(const PanelLinks::Texts& links, LinkKind kind) {
  // Comes before the switch, so the Discord link too is withheld while no panel base is known.
  if (!links.panel_base) return std::nullopt;
  std::string_view base = *links.panel_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  switch (kind) {
    case LinkKind::CreateAccount:
      return std::string(base) + "/register";
    case LinkKind::Website:
      return std::string(base) + "/";
    case LinkKind::Discord:
      return links.discord;
  }
  return std::nullopt;
}

}  // namespace ov
