#include "window/shell.h"

#include <fmt/format.h>

namespace ov {

std::string ShellError::text() const {
  switch (kind) {
    case Kind::NoDisplay:
      return fmt::format("no X11 or Wayland display could be opened ({})", detail);
    case Kind::Refused:
      return detail;
    case Kind::NotInPress:
      return "the window system moves a window only from the press that starts the move";
  }
  return detail;
}

EventLoopProxy::EventLoopProxy(Deliver deliver) : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

std::unique_ptr<PostedEvent> EventLoopProxy::post(std::unique_ptr<PostedEvent> event) const {
  if (!shared_) return event;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed || !shared_->deliver(event)) return event;
  return nullptr;
}

void EventLoopProxy::close() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

bool EventLoopProxy::closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

}  // namespace ov
