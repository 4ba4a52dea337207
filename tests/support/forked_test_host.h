// TestHost's folder of releases served from a child process of its own (see
// forked_server.h), for the crash sweeps that fork: build it while the test
// runs no other thread. There is no request log to read.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "forked_server.h"
#include "net/download.h"
#include "temp_dir.h"
#include "test_release.h"

namespace ov::test {

class ForkedTestHost {
 public:
  ForkedTestHost();
  const DownloadClient& client() const { return client_; }
  const std::filesystem::path& served() const { return served_.path(); }
  std::string base_url() const { return server_.base_url(); }
  const std::array<std::uint8_t, 32>& pin() const { return server_.pin(); }
  // Writes the release under "r<sequence>"; the server reads files as asked.
  Release publish(const ReleaseSpec& desc);

 private:
  TempDir served_;
  ForkedServer server_;
  DownloadClient client_;
};

}  // namespace ov::test
