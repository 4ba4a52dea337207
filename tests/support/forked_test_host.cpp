/*
 * Serves a temporary folder from a forked server and builds a client pinned to that server's
 * certificate.
 */
#include "forked_test_host.h"

#include <fmt/format.h>

#include <stdexcept>

namespace ov::test {

// served_ is declared before server_, so the folder's path is set before the fork.
ForkedTestHost::ForkedTestHost() : server_([this](HttpsServer& s) { s.serve_folder(served_.path()); }) {
  auto c = client_from_hosts({HostEntry{server_.base_url(), HostTrust::pinned(server_.pin())}}, test_host_policy());
  if (!c) throw std::runtime_error("download client: " + c.error().text());
  client_ = std::move(*c);
}

Release ForkedTestHost::publish(const ReleaseSpec& desc) {
  return write_release(desc, served_.path(), fmt::format("r{}", desc.sequence));
}

}  // namespace ov::test
