// A program that ends while its news fetch is still in the TLS handshake,
// for the panel test: the fetch thread outlives main, as the launcher's
// detached panel threads do when a player closes it while the panel is slow.
//
// The panel is a bare TCP listener of the program's own that takes the
// connection and the client's first TLS bytes in main and answers them (with
// something that is not TLS) only from an exit handler. That handler is
// registered before the fetch first touches TLS, so every exit handler set up
// from then on has already run (they run newest first) when the fetch goes on
// with its handshake. It prints how the fetch ended on standard error and
// ends with status 0; 2 when a step did not happen within its limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/posix_io.h"
#include "fetch/panel.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStepLimit = 20s;

// Left to the exit handler, and never destroyed: static destructors run
// among the exit handlers.
int g_connection = -1;
ov::NewsChannel::Receiver* g_news = nullptr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "panel_exit_probe: %s\n", what);
  std::_Exit(2);
}

void answer_and_wait() {
  (void)ov::write_all(g_connection, "HTTP/1.1 400 Bad Request\r\n\r\n");
  ::shutdown(g_connection, SHUT_WR);
  const auto answer = g_news->wait_for(kStepLimit);
  if (answer) fail("the fetch succeeded against a host that speaks no TLS");
  if (answer.error().kind == ov::PanelError::Kind::TimedOut) fail("the fetch did not end after the host answered");
  std::fprintf(stderr, "panel_exit_probe: the fetch ended: %s\n", answer.error().text().c_str());
}

ov::UniqueFd listen_on_loopback(int& port) {
  ov::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("no loopback listener");
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

int main() {
  int port = 0;
  const ov::UniqueFd listener = listen_on_loopback(port);
  std::atexit(answer_and_wait);

  auto [sender, receiver] = ov::NewsChannel::make();
  g_news = new ov::NewsChannel::Receiver(std::move(receiver));
  std::thread(ov::fetch_news, std::move(sender), "https://127.0.0.1:" + std::to_string(port), ov::PanelLimits{},
              ov::HostTrust::built_in_roots())
      .detach();

  if (!ov::readable_within(listener.get(), kStepLimit).value_or(false)) fail("the fetch did not connect");
  g_connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (g_connection < 0) fail("the fetch's connection could not be taken");
  // The client's first byte is the start of its hello: the fetch is in the
  // handshake, waiting for the host.
  if (!ov::readable_within(g_connection, kStepLimit).value_or(false)) fail("the fetch sent no TLS hello");
  std::fprintf(stderr, "panel_exit_probe: the fetch is in its handshake\n");
  return 0;
}
