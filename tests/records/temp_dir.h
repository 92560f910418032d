// A scratch directory for file tests, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fileio.h"

namespace corvane::records::testing {

// Gives each test its own directory under /tmp, and helpers that take file names relative to it.
// mkdtemp creates the directory in SetUp, so the helpers work only between SetUp and TearDown.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-records-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error_code, a failed removal is not thrown, so it does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    ASSERT_FALSE(common::writeFileAtomic(path(name), text, 0644, false));
  }

  std::string read(const std::string& name) const {
    auto data = common::readFile(path(name));
    EXPECT_TRUE(data.ok()) << name;
    return data.ok() ? data.value() : "";
  }

  unsigned mode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    // Drops the file type: st_mode 0100644 gives 0644.
    return st.st_mode & 0777;
  }

  std::string dir_;
};

}  // namespace corvane::records::testing
