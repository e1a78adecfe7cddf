#include "metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>

namespace {

struct IntCase {
  const char* text;
  bool ok;
  int32_t value;
};

TEST(ParseInt32, FollowsTheExactRule) {
  const IntCase cases[] = {
      {"20", true, 20},
      {"+7", true, 7},
      {"007", true, 7},
      {"0", true, 0},
      {"-0", true, 0},
      {"-5", true, -5},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"20\n", false, 0},
      {"20\r\n", false, 0},
      {" 20", false, 0},
      {"20 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"+-5", false, 0},
      {"-+5", false, 0},
      {"++5", false, 0},
      {"7s", false, 0},
      {"1_000", false, 0},
      {"1,000", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"\xd9\xa3", false, 0},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    auto got = parseInt32(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    if (got && c.ok) {
      EXPECT_EQ(*got, c.value) << '"' << c.text << '"';
    }
  }
}

TEST(ParseInt32, TellsOutOfRangeFromGarbage) {
  EXPECT_EQ(parseInt32("2147483648").error().code, ERANGE);
  EXPECT_EQ(parseInt32("x").error().code, EINVAL);
  EXPECT_EQ(parseInt32("99999999999x").error().code, EINVAL);
}

TEST(ParseInt32, DigitsAfterAnEmbeddedNulAreNotIgnored) {
  EXPECT_FALSE(parseInt32(std::string_view("5\0"
                                           "0",
                                           3))
                   .has_value());
}

TEST(ParseBool, FollowsTheExactRule) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto got = parseBool(t);
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_TRUE(*got) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto got = parseBool(f);
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_FALSE(*got) << f;
  }
  for (const char* bad :
       {"", "yes", "on", "no", "off", "TrUe", "tRUE", "true\n", " true", "2", "10", "truex", "y"})
    EXPECT_FALSE(parseBool(bad).has_value()) << '"' << bad << '"';
}

TEST(MetaPath, PutsKindAndKeyIntoTheTemplate) {
  char path[128];
  ASSERT_TRUE(formatMetaPath("user", "ping-interval", path, sizeof path));
  EXPECT_STREQ(path, "/corvelline/user-meta/tazu.ping-interval");
  ASSERT_TRUE(formatMetaPath("user", "disabled", path, sizeof path));
  EXPECT_STREQ(path, "/corvelline/user-meta/tazu.disabled");
  ASSERT_TRUE(formatMetaPath("device", "x", path, sizeof path));
  EXPECT_STREQ(path, "/corvelline/device-meta/tazu.x");
}

TEST(MetaPath, RefusesToTruncate) {
  char path[16];
  auto got = formatMetaPath("user", "ping-interval", path, sizeof path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ENAMETOOLONG);
}

// A temp dir that stands in for the metadata directory.
class MetaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vigilor-meta-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // NOLINTNEXTLINE(cert-env33-c): removes the dir mkdtemp made, whatever the test left in it.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  void write(const char* name, std::string_view content) const {
    // Closed also when an assertion ends the test early.
    sys::ScopedFd file(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::write(file.fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }

  // Reads `name`; returns the text, or "!" and the error code's value.
  std::string read(const char* name) const {
    MetaValue v;
    auto got = readMetaFile(path(name).c_str(), v);
    if (!got) return "!" + std::to_string(got.error().value());
    return std::string(v.text());
  }

  // Whether a failed read of `name` judged what is there, rather than failing in a call.
  bool judged(const char* name) const {
    MetaValue v;
    EXPECT_FALSE(readMetaFile(path(name).c_str(), v)) << name;
    return v.judged;
  }

  std::string dir_;
};

TEST_F(MetaFile, ReadsARegularFileWhole) {
  write("a", "20\n");
  EXPECT_EQ(read("a"), "20\n");
  write("empty", "");
  EXPECT_EQ(read("empty"), "");
}

TEST_F(MetaFile, ReadsUpToTheBoundAndNoFurther) {
  std::string exact(kMaxMetaBytes, '0');
  write("exact", exact);
  EXPECT_EQ(read("exact"), exact);
  write("over", exact + "0");
  EXPECT_EQ(read("over"), "!" + std::to_string(EFBIG));
}

TEST_F(MetaFile, AHugeFileFailsWithoutBeingRead) {
  sys::ScopedFd file(::open(path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(::ftruncate(file.fd, off_t{1} << 32), 0);  // sparse: costs no disk
  EXPECT_EQ(read("huge"), "!" + std::to_string(EFBIG));
}

TEST_F(MetaFile, MissingFileAndDirectoryFail) {
  EXPECT_EQ(read("missing"), "!" + std::to_string(ENOENT));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_EQ(read("dir").substr(0, 1), "!");
  EXPECT_EQ(read("missing/below").substr(0, 1), "!");
}

TEST_F(MetaFile, SpecialFilesFailAtOnceAndNeverBlock) {
  // A FIFO with no writer would block a plain open for ever: the test would hang.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(read("fifo").substr(0, 1), "!");

  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  EXPECT_EQ(read("zero").substr(0, 1), "!");
  ASSERT_EQ(::symlink("/dev/null", path("null").c_str()), 0);
  EXPECT_EQ(read("null").substr(0, 1), "!");

  sys::ScopedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(sock.fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = path("sock");
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  sp.copy(addr.sun_path, sp.size());
  ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(read("sock").substr(0, 1), "!");
}

TEST_F(MetaFile, SymlinkToARegularFileIsFollowed) {
  write("target", "True");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(read("link"), "True");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_EQ(read("dangling"), "!" + std::to_string(ENOENT));
}

// What is at the path (not a regular file, too long a value) is judged; a missing file and a
// failed call are not: only the reader can tell what they mean.
TEST_F(MetaFile, TellsWhatIsThereFromACallThatFailed) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  write("long", std::string(kMaxMetaBytes + 1, '0'));
  write("file", "x");
  const struct {
    const char* name;
    bool judged;
  } cases[] = {
      {"dir", true},     {"fifo", true},          {"zero", true},
      {"long", true},    {"missing", false},      {"file/below", false},  // ENOTDIR: a failed call
  };
  for (const auto& c : cases) EXPECT_EQ(judged(c.name), c.judged) << c.name;
}

// A lease holder (an NFS delegation, an SMB oplock) that is writing the file: the open would
// block until it lets go, so the non-blocking one fails, and says so.
TEST_F(MetaFile, AFileUnderAWriteLeaseWouldBlock) {
  write("leased", "true");
  // The break of the lease is signalled to its holder, this process: SIGIO would end it.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
  {
    sys::ScopedFd holder(::open(path("leased").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(holder.fd, 0);
    if (::fcntl(holder.fd, F_SETLEASE, F_WRLCK) != 0) {
      ::sigaction(SIGIO, &before, nullptr);
      GTEST_SKIP() << "no leases here: " << std::strerror(errno);
    }
    EXPECT_EQ(read("leased"), "!" + std::to_string(EWOULDBLOCK));
    EXPECT_FALSE(judged("leased"));
    ASSERT_EQ(::fcntl(holder.fd, F_SETLEASE, F_UNLCK), 0);
    EXPECT_EQ(read("leased"), "true");
  }
  ::sigaction(SIGIO, &before, nullptr);
}

TEST_F(MetaFile, UnreadableFileFails) {
  write("secret", "5");
  ASSERT_EQ(::chmod(path("secret").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // only the file itself is closed
  if (::geteuid() != 0) {
    EXPECT_EQ(read("secret"), "!" + std::to_string(EACCES));
    return;
  }
  // Root reads anything; drop to nobody in a child to see the refusal.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(read("secret") == "!" + std::to_string(EACCES) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
