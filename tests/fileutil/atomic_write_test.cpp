/*
 * Exercises the atomic file-replacement helpers: AtomicWriteWith and AtomicWriteStreamWith build
 * the new content in a ".tmp-" file beside the destination, optionally hand that file to a
 * validator, then rename it over the destination. ChownChmodNoFollow repairs owner and mode of an
 * existing regular file without following links, and RemoveTempLeftovers sweeps stale temporary
 * files from the destination's directory. Each test works inside its own TempDir. Most tests
 * finish by checking that no ".tmp-" entry remains, which is how both the success and the failure
 * paths are shown to clean up.
 */
#include "fileutil/atomic_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mhaven::fileutil {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names of leftover temporary files in `dir`.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    // Prefix-only match, looser than the sweep's own name rule tested below, so any stray entry
    // starting with ".tmp-" counts as a leftover here.
    if (name.starts_with(".tmp-")) {
      out.push_back(name);
    }
  }
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st{};
  // lstat reports a symlink itself rather than its target, which is what lets the symlink tests
  // assert S_ISLNK on the link. On failure it only records a non-fatal expectation and returns the
  // zeroed struct.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Scoped umask change: ::umask returns the previous mask, which the destructor puts back even when
// an assertion leaves the block early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWriteWith, NewFileGetsExactlyPermWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t perm;
  };
  // Without an explicit chmod the umask would strip bits: 0644 under 077 would become 0600, and
  // anything under 0777 would become 0000. Expecting exactly perm shows the mode is applied
  // independently of the umask.
  const Case cases[] = {{077, 0644}, {0, 0600}, {022, 0640}, {0777, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.umask << " " << c.perm);
    TempDir dir;
    const auto dest = dir.Join("zones.conf");
    {
      // The guard lives only for the write, so the reads and stat checks below run under the
      // process's normal umask.
      UmaskGuard um(c.umask);
      ASSERT_TRUE(AtomicWriteWith(dest, "hello\n", c.perm, Ownership::kKeep, 0, 0, nullptr));
    }
    EXPECT_EQ(ReadFile(dest), "hello\n");
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits from st_mode.
    EXPECT_EQ(statOf(dest).st_mode & 07777, c.perm);
    EXPECT_TRUE(tempLeftovers(dir.path()).empty());
  }
}

TEST(AtomicWriteWith, ReplacesContentModeAndOwner) {
  TempDir dir;
  const auto dest = dir.Join("status.json");
  // A 10000-byte 0600 file replaced by five bytes at 0644 shows that no tail of the old content
  // survives and that the old mode is not carried over.
  WriteFile(dest, std::string(10000, 'x'), 0600);
  ASSERT_TRUE(AtomicWriteWith(dest, "short", 0644, Ownership::kSet, 1000, 1001, nullptr));
  EXPECT_EQ(ReadFile(dest), "short");
  const auto st = statOf(dest);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

TEST(AtomicWriteWith, BareFileNameLandsInWorkingDirectory) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The old working directory is restored before any assertion, because a failing ASSERT would
  // return with the process still inside the TempDir that is about to be removed.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const auto r = AtomicWriteWith("plain.txt", "x", 0600, Ownership::kKeep, 0, 0, nullptr);
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dir.Join("plain.txt")), "x");
}

TEST(AtomicWriteWith, SymlinkDestinationIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto target = dir.Join("target");
  const auto link = dir.Join("link");
  WriteFile(target, "original", 0640);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // Refusal is checked from every side: the exact message, the link still being a link, and the
  // target keeping its content and 0640 mode.
  const auto r = AtomicWriteWith(link, "new", 0600, Ownership::kKeep, 0, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "destination path is a symlink: " + link);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_EQ(ReadFile(target), "original");
  EXPECT_EQ(statOf(target).st_mode & 07777, 0640u);
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
}

TEST(AtomicWriteWith, ValidatorSeesFinishedFileAndCanStopTheReplacement) {
  TempDir dir;
  const auto dest = dir.Join("zones.conf");
  WriteFile(dest, "old content", 0644);

  std::string seenPath;
  std::string seenContent;
  mode_t seenMode = 0;
  const auto r = AtomicWriteWith(dest, "new content", 0640, Ownership::kKeep, 0, 0,
                                 [&](const std::string& tmp) -> Status {
                                   seenPath = tmp;
                                   seenContent = ReadFile(tmp);
                                   seenMode = statOf(tmp).st_mode & 07777;
                                   return Fail("named-checkconf failed: bad zone");
                                 });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "named-checkconf failed: bad zone");
  EXPECT_EQ(std::filesystem::path(seenPath).parent_path(), dir.path());
  EXPECT_TRUE(std::filesystem::path(seenPath).filename().string().starts_with(".tmp-"));
  EXPECT_EQ(seenContent, "new content");
  EXPECT_EQ(seenMode, 0640u);
  EXPECT_EQ(ReadFile(dest), "old content");
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());

  // An empty Status counts as success, so the same call with a validator that accepts now commits
  // the new content.
  ASSERT_TRUE(AtomicWriteWith(dest, "new content", 0640, Ownership::kKeep, 0, 0,
                              [](const std::string&) -> Status { return {}; }));
  EXPECT_EQ(ReadFile(dest), "new content");
}

// Pieces land in order, and a producer that fails half-way leaves the old file and no
// temporary file behind.
TEST(AtomicWriteStreamWith, PiecesInOrderOrNothingOnAFailedProducer) {
  TempDir dir;
  const auto dest = dir.Join("zones.conf");
  WriteFile(dest, "old content", 0644);

  const auto r = AtomicWriteStreamWith(
      dest,
      [](const ChunkSink& write) -> Status {
        // Each ChunkSink call returns a Status, and the producer forwards a failed write
        // unchanged. A failure of its own after one piece must still roll everything back.
        if (auto st = write("first half, "); !st) {
          return st;
        }
        return Fail("render: out of names");
      },
      0644, Ownership::kKeep, 0, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render: out of names");
  EXPECT_EQ(ReadFile(dest), "old content");
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());

  // Enough pieces to pass the point where write-back of the early ones is started.
  const std::string piece(1 << 20, 'x');
  std::string want;
  ASSERT_TRUE(AtomicWriteStreamWith(
      dest,
      [&](const ChunkSink& write) -> Status {
        for (int i = 0; i < 20; ++i) {
          // Prefixing each 1 MiB piece with its index makes order visible. For example, piece 3 is
          // "3" followed by 1048576 'x', so swapped pieces would change the result.
          const std::string tagged = std::to_string(i) + piece;
          want += tagged;
          if (auto st = write(tagged); !st) {
            return st;
          }
        }
        return {};
      },
      0644, Ownership::kKeep, 0, 0, nullptr));
  EXPECT_EQ(ReadFile(dest), want);
}

TEST(AtomicWriteWith, FailuresNameTheirStep) {
  TempDir dir;
  // A missing directory fails when the temporary file is made; nothing is created.
  auto r = AtomicWriteWith(dir.Join("missing/zones.conf"), "x", 0644, Ownership::kKeep, 0, 0, nullptr);
  ASSERT_FALSE(r);
  // The temporary-file step reports its name template with "*" in place of the random part, joined
  // to the destination's directory.
  EXPECT_EQ(r.error().message(),
            "createtemp " + dir.Join("missing/.tmp-*") + ": no such file or directory");

  // A directory at the destination passes the checks and fails the rename; the temporary file
  // goes away.
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("sub/x").c_str(), 0755), 0);
  WriteFile(dir.Join("sub/x/keep"), "", 0644);
  r = AtomicWriteWith(dir.Join("sub/x"), "x", 0644, Ownership::kKeep, 0, 0, nullptr);
  ASSERT_FALSE(r);
  // The temporary name is random, so only the prefix "rename <dir>/sub/.tmp-" and the suffix
  // "<dest>: is a directory" are checked.
  EXPECT_TRUE(r.error().message().starts_with("rename " + dir.Join("sub/.tmp-"))) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" " + dir.Join("sub/x") + ": is a directory"))
      << r.error().message();
  EXPECT_TRUE(tempLeftovers(dir.Join("sub")).empty());
}

// A reader that opens the destination while writers keep replacing it must only ever see one
// complete version, never a mix or a truncated file.
TEST(AtomicWriteWith, ConcurrentReaderNeverSeesPartialFile) {
  TempDir dir;
  const auto dest = dir.Join("zones.conf");
  // The two versions have different lengths (256 KiB and 300 KiB), so any truncated or mixed read
  // matches neither of them and is counted as bad.
  const std::string a(256 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(AtomicWriteWith(dest, a, 0644, Ownership::kKeep, 0, 0, nullptr));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const auto got = ReadFile(dest);
      if (got != a && got != b) {
        ++bad;
      }
      ++reads;
    }
  });
  // Alternates b, a, b, ... for 200 replacements while the reader loops until stop is set.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(AtomicWriteWith(dest, i % 2 == 0 ? b : a, 0644, Ownership::kKeep, 0, 0, nullptr));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // At least one read must have happened, otherwise bad == 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(tempLeftovers(dir.path()).empty());
}

TEST(ChownChmodNoFollow, RepairsOwnerThenModeKeepingOnlyPermissionBits) {
  TempDir dir;
  const auto f = dir.Join("mhavennode.conf");
  WriteFile(f, "token=x\n", 0644);
  // The file starts as 1000:1000 so the change of uid to 0 is visible, while the gid of 1000 that
  // is passed leaves the group as it was.
  ASSERT_EQ(::chown(f.c_str(), 1000, 1000), 0);
  // 04755 is requested but 0755 is expected: the setuid bit is dropped and only the permission
  // bits are applied.
  ASSERT_TRUE(ChownChmodNoFollow(f, Ownership::kSet, 0, 1000, FileMode::kSet, 04755));
  const auto st = statOf(f);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // With Ownership::kKeep the uid and gid arguments (0, 0) are ignored, so the gid stays 1000.
  ASSERT_TRUE(ChownChmodNoFollow(f, Ownership::kKeep, 0, 0, FileMode::kSet, 0600));
  EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(f).st_gid, 1000u);

  // With FileMode::kKeep the 0777 argument is ignored and the mode stays 0600, while the owner
  // still changes.
  ASSERT_TRUE(ChownChmodNoFollow(f, Ownership::kSet, 1000, 1000, FileMode::kKeep, 0777));
  EXPECT_EQ(statOf(f).st_uid, 1000u);
  EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);
}

TEST(ChownChmodNoFollow, RefusesLinksAndNonRegularFilesChangingNothing) {
  TempDir dir;
  const auto target = dir.Join("target");
  const auto link = dir.Join("link");
  WriteFile(target, "x", 0644);
  ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const auto fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {link, "open " + link + ": too many levels of symbolic links"},
      {sub, "refusing non-regular file: " + sub},
      // A planted pipe must be refused, not block the open.
      {fifo, "refusing non-regular file: " + fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = ChownChmodNoFollow(c.path, Ownership::kSet, 0, 0, FileMode::kSet, 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The target's unchanged owner and mode confirm that the refused link was not followed.
  const auto st = statOf(target);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(sub).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(fifo).st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace mhaven::fileutil

namespace mhaven::fileutil {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A directory as a kill during a commit leaves it, beside entries that merely look alike.
TEST(RemoveTempLeftovers, RemovesOnlyUnsharedRegularTempFilesOfOurOwn) {
  TempDir dir;
  const auto dest = dir.Join("zones.conf");
  WriteFile(dest, "current\n");
  // Both names are ".tmp-" followed only by digits. 4294967295 has ten digits and is removed,
  // while the eleven-digit ".tmp-12345678901" among the lookalikes is kept.
  WriteFile(dir.Join(".tmp-123"), std::string(4096, 'z'), 0600);
  WriteFile(dir.Join(".tmp-4294967295"), "", 0640);
  // Another name for the same file: somebody keeps it, so it is data, not a leftover.
  WriteFile(dir.Join(".tmp-77"), "shared", 0600);
  ASSERT_EQ(::link(dir.Join(".tmp-77").c_str(), dir.Join("kept-copy").c_str()), 0);
  // A planted link must neither be followed nor removed.
  WriteFile(dir.Join("target"), "target", 0600);
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join(".tmp-55").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join(".tmp-66").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Join(".tmp-88").c_str(), 0600), 0);
  // Each lookalike breaks the pattern in one way: an empty suffix, a letter, too many digits, a
  // leading character, a trailing extension, a sign, upper case, a missing dot, a space or a
  // newline.
  const char* lookalikes[] = {".tmp-",      ".tmp-12a",  ".tmp-12345678901", "x.tmp-1",
                              ".tmp-1.bak", ".tmp--1",   ".TMP-1",           "tmp-1",
                              ".tmp- 1",    ".tmp-1\n"};
  for (const char* name : lookalikes) {
    WriteFile(dir.Join(name), "not ours", 0600);
  }
  bool chowned = false;
  // Only root can give a file to another user (65534 here), so the foreign-owner case runs only
  // then and is skipped otherwise.
  if (::geteuid() == 0) {
    WriteFile(dir.Join(".tmp-99"), "other user", 0600);
    ASSERT_EQ(::chown(dir.Join(".tmp-99").c_str(), 65534, 65534), 0);
    chowned = true;
  }

  auto swept = RemoveTempLeftovers(dest);
  ASSERT_TRUE(swept) << swept.error().message();
  // The removed names are copied and sorted because the sweep's order follows directory iteration,
  // which is unspecified.
  std::vector<std::string> removed = swept->removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".tmp-123", ".tmp-4294967295"}));
  EXPECT_TRUE(swept->failures.empty());

  EXPECT_FALSE(std::filesystem::exists(dir.Join(".tmp-123")));
  EXPECT_EQ(ReadFile(dest), "current\n");
  EXPECT_EQ(ReadFile(dir.Join(".tmp-77")), "shared");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join(".tmp-55")));
  EXPECT_EQ(ReadFile(dir.Join("target")), "target");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join(".tmp-66")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.Join(".tmp-88")));
  for (const char* name : lookalikes) {
    EXPECT_TRUE(std::filesystem::exists(dir.Join(name))) << name;
  }
  if (chowned) {
    EXPECT_TRUE(std::filesystem::exists(dir.Join(".tmp-99")));
  }
}

TEST(RemoveTempLeftovers, LooksInTheDirectoryAtomicWriteWithUses) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  WriteFile(dir.Join("sub/.tmp-1"), "left", 0600);
  WriteFile(dir.Join(".tmp-2"), "parent's", 0600);
  // The doubled slash still resolves to sub. Only that directory is swept, and the parent's .tmp-2
  // is left alone.
  auto swept = RemoveTempLeftovers(dir.Join("sub//zones.conf"));
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, std::vector<std::string>{".tmp-1"});
  EXPECT_TRUE(std::filesystem::exists(dir.Join(".tmp-2")));

  // A destination whose directory does not exist makes the whole sweep fail, rather than returning
  // an empty result.
  auto missing = RemoveTempLeftovers(dir.Join("nowhere/zones.conf"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace mhaven::fileutil
