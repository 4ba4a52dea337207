#include "net/body_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/posix_io.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class BodyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ov-body-writer-XXXXXX").string();
    ASSERT_NE(::mkstemp(templ.data()), -1);
    path_ = templ;
  }
  void TearDown() override { fs::remove(path_); }

  std::string contents() const {
    std::string out(fs::file_size(path_), '\0');
    auto fd = open_fd(path_.c_str(), O_RDONLY);
    EXPECT_TRUE(fd.has_value());
    EXPECT_EQ(::pread(fd->get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  // Puts `body` in pieces of `piece` bytes.
  static void put_all(BodyWriter& writer, const std::string& body, std::size_t piece) {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      BodyChunk chunk = writer.take();
      chunk.size = std::min(piece, body.size() - at);
      std::copy_n(body.data() + at, chunk.size, chunk.bytes.data());
      writer.put(std::move(chunk));
    }
  }

  fs::path path_;
};

// More chunks than the ring holds, after bytes an earlier attempt left: both
// digests cover the whole file, and the body lands right after those bytes.
TEST_F(BodyWriterTest, ResumedBodyIsWrittenAfterTheHeldBytesAndBothDigestsCoverTheWholeFile) {
  const std::string held(300000, 'h');
  std::string body;
  for (std::size_t i = 0; body.size() < BodyWriter::kBufferSize * (BodyWriter::kBuffers + 3); ++i) {
    body += static_cast<char>('a' + i % 26);
  }
  {
    auto fd = open_fd(path_.c_str(), O_WRONLY);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(write_all(fd->get(), held).has_value());
  }
  auto fd = open_fd(path_.c_str(), O_RDWR);
  ASSERT_TRUE(fd.has_value());
  Sha256 seed;
  seed.update(held);
  BodyWriter writer(fd->get(), held.size(), std::move(seed));
  put_all(writer, body, BodyWriter::kBufferSize - 7);
  auto digests = writer.finish();
  ASSERT_TRUE(digests.has_value()) << digests.error().text();
  const auto whole = sha256(held + body);
  EXPECT_EQ(digests->streamed, whole);
  EXPECT_TRUE(digests->on_disk_matches);
  EXPECT_EQ(contents(), held + body);
}

// The held bytes were hashed when the attempt began; if they change on disk
// before the end, the read-back sees it.
TEST_F(BodyWriterTest, HeldBytesThatChangedMeanTheFileDoesNotMatch) {
  {
    auto fd = open_fd(path_.c_str(), O_WRONLY);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(write_all(fd->get(), std::string_view("now")).has_value());
  }
  auto fd = open_fd(path_.c_str(), O_RDWR);
  ASSERT_TRUE(fd.has_value());
  Sha256 seed;
  seed.update(std::string_view("was"));
  BodyWriter writer(fd->get(), 3, std::move(seed));
  put_all(writer, "body", 4);
  auto digests = writer.finish();
  ASSERT_TRUE(digests.has_value());
  EXPECT_EQ(digests->streamed, sha256(std::string_view("wasbody")));
  EXPECT_FALSE(digests->on_disk_matches);
}

TEST_F(BodyWriterTest, WriteFailureReachesTheReceiver) {
  auto fd = open_fd(path_.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  BodyWriter writer(fd->get(), 0, Sha256());
  put_all(writer, std::string(100, 'x'), 10);
  auto flushed = writer.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().code, EBADF);
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_EQ(writer.failure()->code, EBADF);
}

// A body that gives up early is still written up to where it stopped.
TEST_F(BodyWriterTest, FlushKeepsWhatWasReceived) {
  auto fd = open_fd(path_.c_str(), O_RDWR);
  ASSERT_TRUE(fd.has_value());
  {
    BodyWriter writer(fd->get(), 0, Sha256());
    put_all(writer, std::string(1000, 'r'), 300);
    ASSERT_TRUE(writer.flush().has_value());
  }
  EXPECT_EQ(contents(), std::string(1000, 'r'));
}

}  // namespace
}  // namespace ov
