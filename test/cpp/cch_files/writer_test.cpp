// Staged writing: the temporary is created exclusively (a planted link is neither followed nor
// removed), every failure removes the temporary and leaves the target as it was, and only
// commit() puts the new file in place.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include "cch/graph_fixture.h"
#include "cch_files/file_fixture.h"
#include "kesu/cch/files.h"
#include "kesu/cch/order.h"

namespace kesu::cch {
namespace {

using test::Bytes;
using V = std::vector<std::uint32_t>;

// Checks that a staged write goes to a temporary file beside the target and reaches the target
// only when commit() is called. Each test works in a ScratchDir: it stages a write through a
// write_cch_* function or stage_file/stage_file_as, then checks the directory listing and the
// target's bytes. small_cch gives a two-node hierarchy whose query index the tests expect to be
// 148 bytes, and write_text feeds raw text to a FileSink. The full-disk case runs in a forked
// child, so its file-size limit and ignored signal stay out of the rest of the run.
Cch small_cch() {
  const auto g = test::make_graph(2, {{0, 1, 5}});
  return build_cch(g.input(), V{0, 1});
}

// strlen leaves out the terminating NUL, so only the visible characters reach the sink.
void write_text(FileSink& sink, const char* text) { sink.write(text, std::strlen(text)); }

TEST(CchFileWriting, TemporaryIsNamedAfterTheTargetAndRenamedOnCommit) {
  test::ScratchDir dir;
  const std::string target = dir.file("index.cch");
  StagedFile staged = write_cch_query_index(small_cch(), target);
  const std::string& name = staged.temporary_path();
  // The temporary is expected to be named <target>.<pid>.<digits>.tmp; with pid 4242 that would
  // look like index.cch.4242.7.tmp.
  const std::string prefix = target + "." + std::to_string(::getpid()) + ".";
  // The extra 4 is the length of ".tmp", and the strict inequality demands at least one counter
  // digit, so the substr calls below cannot run past the name.
  ASSERT_GT(name.size(), prefix.size() + 4) << name;
  const std::string ns = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_TRUE(!ns.empty() && std::all_of(ns.begin(), ns.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
  EXPECT_FALSE(std::filesystem::exists(target));
  struct stat info {};
  ASSERT_EQ(::stat(staged.temporary_path().c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 here and restored on the next
  // line; the file mode must then be 0666 with the mask applied (umask 022 gives 0644).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);

  staged.commit();
  EXPECT_FALSE(staged.pending());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.cch"}));
  EXPECT_EQ(test::read_bytes(target).size(), 148u);
  // Once committed, the staged file is no longer pending, so a second commit must throw rather
  // than rename again.
  EXPECT_THROW(staged.commit(), CchFileError);
}

TEST(CchFileWriting, DroppedOrFailedWritesLeaveTheOldTarget) {
  test::ScratchDir dir;
  const std::string target = dir.file("index.cch");
  test::write_bytes(target, Bytes{1, 2, 3});
  { StagedFile dropped = write_cch_bundle_with_customization(small_cch(), target); }
  // The writer has already written data before it throws, so the temporary is non-empty when it
  // has to be removed; the writer's exception must come out of stage_file.
  EXPECT_THROW((void)stage_file(target,
                                [](FileSink& sink) {
                                  write_text(sink, std::string(20000, 'x').c_str());
                                  throw CchError("stopped half way");
                                }),
               CchError);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.cch"}));
  EXPECT_EQ(test::read_bytes(target), (Bytes{1, 2, 3}));

  StagedFile discarded = write_cch_metric(CchMetric{}, target);
  discarded.discard();
  EXPECT_FALSE(discarded.pending());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.cch"}));

  // The temporary cannot be created when its parent directory is absent; the error is reported as
  // Kind::Io with the OS message and errno 2.
  const std::string missing_dir = dir.file("no/such/dir/index.cch");
  EXPECT_EQ(test::file_error_of([&] { (void)write_cch_query_index(small_cch(), missing_dir); }, CchFileError::Kind::Io),
            "No such file or directory (os error 2)");
}

TEST(CchFileWriting, PlantedLinksAreNeitherFollowedNorRemoved) {
  test::ScratchDir dir;
  const std::string victim = dir.file("victim");
  test::write_bytes(victim, Bytes{7, 7, 7});
  const std::string target = dir.file("index.cch");
  // One planted link points at an existing file, the other dangles; exclusive creation must refuse
  // both.
  for (const std::string& pointee : {victim, dir.file("nowhere")}) {
    SCOPED_TRACE(pointee);
    // The planted name is handed to stage_file_as as the temporary path, so the link sits exactly
    // where the temporary would be created.
    const std::string planted = target + ".1.2.tmp";
    std::filesystem::create_symlink(pointee, planted);
    bool ran = false;
    const std::string message = test::file_error_of(
        [&] { (void)stage_file_as(planted, target, [&](FileSink& sink) { ran = true, write_text(sink, "x"); }); },
        CchFileError::Kind::Io);
    // Exclusive creation fails with EEXIST (17) even for a dangling link, so the link is never
    // followed.
    EXPECT_EQ(message, "File exists (os error 17)");
    // The writer callback must not run when the temporary could not be created.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    std::filesystem::remove(planted);
  }
  EXPECT_EQ(test::read_bytes(victim), (Bytes{7, 7, 7}));
  // Had the dangling link been followed, creating the temporary would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));

  // A link at the target itself is replaced by the new file, its pointee untouched.
  std::filesystem::create_symlink(victim, target);
  test::write_committed([&] { return write_cch_query_index(small_cch(), target); });
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(test::read_bytes(target).size(), 148u);
  EXPECT_EQ(test::read_bytes(victim), (Bytes{7, 7, 7}));
}

// The target is a non-empty directory, so the rename in commit fails; the temporary must still be
// removed and the staged file stop being pending.
TEST(CchFileWriting, FailedRenameRemovesTheTemporary) {
  test::ScratchDir dir;
  const std::string target = dir.file("taken");
  std::filesystem::create_directories(target + "/inside");
  StagedFile staged = write_cch_query_index(small_cch(), target);
  EXPECT_THROW(staged.commit(), CchFileError);
  EXPECT_FALSE(staged.pending());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"taken"}));
}

TEST(CchFileWriting, FullDiskReportsTheErrorAndLeavesNoFile) {
  // A file-size limit makes the writes fail part way, like a full disk. In a child process,
  // so that the limit stays there.
  test::ScratchDir dir;
  const std::string target = dir.file("graph.cch");
  test::write_bytes(target, Bytes{1});
  const auto g = test::random_street_graph(3, 60, 60);
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 20000 bytes is the cap on file size, so a bundle larger than this stops part way through.
    const rlimit limit{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit codes: 0 means EFBIG was reported and only the old target remains, 1 means no error, 2
    // another OS error, 3 another exception, 4 leftover files.
    int code = 1;
    try {
      (void)write_cch_bundle_with_customization(cch, target);
    } catch (const CchFileError& error) {
      code = error.os_error() == EFBIG ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    // The directory is checked only on the expected failure, so a leftover temporary turns an
    // otherwise passing run into code 4.
    if (code == 0 && dir.entries() != std::vector<std::string>{"graph.cch"}) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  // The parent reads the child's exit code; the old one-byte target must survive the failed write.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_bytes(target), (Bytes{1}));
}

}  // namespace
}  // namespace kesu::cch
