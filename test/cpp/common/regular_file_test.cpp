#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kesu
