#include "common/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "input_file.h"
#include "kesu/cch/descriptor_name.h"
#include "osm_graph.h"

namespace kesu {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kesu-regular-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegularFileTest, OpensFilesAndLinksToThem) {
  const fs::path file = dir_ / "data.bin";
  std::ofstream(file) << "abc";
  fs::create_symlink(file, dir_ / "link");
  for (const fs::path& path : {file, dir_ / "link"}) {
    RegularFile opened;
    FileOpenError error;
    ASSERT_TRUE(open_regular_file(path, opened, error)) << error.text;
    EXPECT_TRUE(opened.descriptor.valid());
    EXPECT_EQ(opened.info.st_size, 3);
  }
}

TEST_F(RegularFileTest, RefusesFifosDirectoriesAndMissingFilesWithoutBlocking) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileOpenError error;
  EXPECT_FALSE(check_regular_file(fifo, error));  // returns at once: no writer is waited for
  EXPECT_EQ(error.text, "not a regular file");

  EXPECT_FALSE(check_regular_file(dir_, error));
  EXPECT_EQ(error.text, "not a regular file");

  EXPECT_FALSE(check_regular_file(dir_ / "missing", error));
  EXPECT_EQ(error.os_error, ENOENT);
  EXPECT_EQ(error.text, "No such file or directory");

  EXPECT_FALSE(check_regular_file(std::string("a\0b", 3), error));
  EXPECT_EQ(error.os_error, EINVAL);
}

// /proc/self/fd/<n> and /dev/fd/<n> name a descriptor; anything else is a name like any other.
TEST(DescriptorName, OnlyADecimalNumberWithinAnIntNamesADescriptor) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"/proc/self/fd/7", 7},          {"/dev/fd/0", 0},
      {"/proc/self/fd/2147483647", 2147483647},
      {"/proc/self/fd/07", std::nullopt}, {"/proc/self/fd/+7", std::nullopt}, {"/proc/self/fd/-1", std::nullopt},
      {"/proc/self/fd/", std::nullopt},   {"/proc/self/fd/7/", std::nullopt}, {"/proc/self/fd/7x", std::nullopt},
      {"/proc/self/fd/2147483648", std::nullopt}, {"/proc/1/fd/7", std::nullopt}, {"proc/self/fd/7", std::nullopt},
      {"/dev/fd/ 7", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(cch::named_descriptor(name), expected) << name;
}

// A descriptor's name opens no file: it is a duplicate of that very descriptor, whatever its file
// is called since, checked as an open is; the host's descriptor keeps its offset and flags.
TEST_F(RegularFileTest, ADescriptorsNameIsThatDescriptor) {
  const fs::path path = dir_ / "data";
  std::ofstream(path) << "checked";
  const int held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::ofstream(dir_ / "other") << "another file";
  fs::rename(dir_ / "other", path);
  ASSERT_EQ(::lseek(held, 3, SEEK_SET), 3);
  for (const std::string& name : {"/proc/self/fd/" + std::to_string(held), "/dev/fd/" + std::to_string(held)}) {
    SCOPED_TRACE(name);
    RegularFile opened;
    FileOpenError error;
    ASSERT_TRUE(open_regular_file(name, opened, error)) << error.text;
    EXPECT_NE(opened.descriptor.get(), held);
    EXPECT_GE(opened.descriptor.get(), 3);
    EXPECT_EQ(opened.info.st_size, 7);
    std::string bytes;
    EXPECT_EQ(append_file_bytes(opened, 0, 100, bytes, error), 7);
    EXPECT_EQ(bytes, "checked");
    EXPECT_EQ(::lseek(held, 0, SEEK_CUR), 3);
    EXPECT_NE(::fcntl(held, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ::close(held);

  // Refused as an open of a path would be, or in EBADF's words where no read is possible.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A number well above those the opens below take, closed.
  const int closed = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ::close(closed);
  const struct {
    const char* what;
    int fd;
    FileOpenError expected;
  } cases[] = {
      {"a descriptor not open", closed, {EBADF, "Bad file descriptor"}},
      {"a FIFO open to read and write", ::open(fifo.c_str(), O_RDWR | O_CLOEXEC), {0, "not a regular file"}},
      {"a directory", ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), {0, "not a regular file"}},
      {"a file open to write only", ::open(path.c_str(), O_WRONLY | O_CLOEXEC), {EBADF, "Bad file descriptor"}},
      {"a path only", ::open(path.c_str(), O_PATH | O_CLOEXEC), {EBADF, "Bad file descriptor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegularFile opened;
    FileOpenError error;
    EXPECT_FALSE(open_regular_file("/proc/self/fd/" + std::to_string(c.fd), opened, error));
    EXPECT_EQ(error.os_error, c.expected.os_error);
    EXPECT_EQ(error.text, c.expected.text);
    if (c.fd != closed) ::close(c.fd);
  }
}

// The tools read their inputs through the same check (tools/input_file.h).
TEST_F(RegularFileTest, ToolsReadTheFileTheyCheckedAndRefuseAFifoAtOnce) {
  const fs::path fifo = dir_ / "pipe.osm.pbf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    tools::read_walking_graph(fifo);  // returns at once: no writer is waited for
    ADD_FAILURE() << "a FIFO was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fifo.string() + ": not a regular file");
  }

  // The descriptor's name opens the file that was checked, whatever the path names since.
  const fs::path path = dir_ / "input";
  std::ofstream(path) << "checked";
  const RegularFile file = tools::open_input_file(path);
  fs::rename(fifo, path);
  const int again = ::open(tools::descriptor_name(file).c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(again, 0);
  char bytes[16] = {};
  EXPECT_EQ(::read(again, bytes, sizeof bytes), 7);
  EXPECT_EQ(std::string(bytes), "checked");
  ::close(again);
}

TEST_F(RegularFileTest, ToolsReadAWholeFileUpToTheMostBytes) {
  const fs::path path = dir_ / "text";
  std::ofstream(path) << std::string(3000, 'x');
  const RegularFile file = tools::open_input_file(path);
  for (const auto& [most, expected] : {std::pair{std::uint64_t{3000}, tools::FileText::read},
                                       std::pair{std::uint64_t{2999}, tools::FileText::too_large},
                                       std::pair{UINT64_MAX, tools::FileText::read}}) {
    std::string text = "kept ";
    EXPECT_EQ(tools::read_file_text(file, most, text), expected) << most;
    if (expected == tools::FileText::read) {
      EXPECT_EQ(text, "kept " + std::string(3000, 'x'));
    }
  }
  // A file that grows past the most after it was opened is refused as well.
  std::ofstream(path, std::ios::app) << "y";
  std::string text;
  EXPECT_EQ(tools::read_file_text(file, 3000, text), tools::FileText::too_large);
}

// What a tool read of a file is refused where the file changed meanwhile: grown, cut short, or
// written in place at its size with another time.
TEST_F(RegularFileTest, ToolsRefuseAFileWrittenWhileTheyReadIt) {
  const fs::path path = dir_ / "x.osm.pbf";
  const auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; };
  const auto later = [&] {
    const timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"grown", [&] { std::ofstream(path, std::ios::app) << "y"; }},
      {"cut short", [&] { fs::resize_file(path, 3); }},
      {"the same size, another time", [&] { write("other!"); later(); }},
  };
  for (const auto& [label, change] : cases) {
    write("bytes!");
    const RegularFile file = tools::open_input_file(path);
    EXPECT_NO_THROW(tools::check_unchanged(path, file)) << label;
    change();
    try {
      tools::check_unchanged(path, file);
      ADD_FAILURE() << label << ": a changed file was taken as read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ": it changed while it was read (is it still being written?)") << label;
    }
  }
}

}  // namespace
}  // namespace kesu
