#include "https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/posix_io.h"
#include "temp_dir.h"

namespace ov::test {
namespace {

// The status line's code for a request whose target goes out exactly as
// written: an HTTP client would tidy "." and ".." parts away first.
int status_for(const HttpsServer& server, const std::string& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) return -1;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return -1;
  // The connection stays open for the next request: the status line is enough.
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return -1;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

TEST(ServedFolder, AnswersOnlyForPlainNamesInsideTheFolder) {
  TempDir dir;
  write_file(dir / "served/inside.txt", "in");
  write_file(dir / "served/sub/nested.txt", "nested");
  write_file(dir / "secret.txt", "out");
  HttpsServer server;
  server.serve_folder(dir / "served");

  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/inside.txt", 200},
      {"/sub/nested.txt", 200},
      {"/inside.txt?x=1", 200},
      // An empty part makes the rest an absolute path.
      {"/" + (dir / "secret.txt").string(), 404},
      {"//etc/hostname", 404},
      {"/sub//nested.txt", 404},
      {"/sub/", 404},
      {"/", 404},
      {"/../secret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/sub/../inside.txt", 404},
      {"/./inside.txt", 404},
      {"/sub/./nested.txt", 404},
      {"inside.txt", 404},
      {"", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(status_for(server, c.target), c.status);
  }
}

}  // namespace
}  // namespace ov::test
