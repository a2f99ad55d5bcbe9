#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/file_access.hpp"

namespace kc::platform {
namespace {

namespace fs = std::filesystem;

using support::read_file;

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kc-files-" + std::to_string(test::process_id()));
    dir_ = root_ / fs::path(u8"папка");
    fs::remove_all(root_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path dir_;
};

TEST_F(ReplaceFileTest, ReplacesTheWholeFileUnderAWidePathLeavingNothingElse) {
  const fs::path file = dir_ / fs::path(u8"сессия.json");
  ASSERT_FALSE(replace_file_privately(file, "first, longer content"));
  ASSERT_FALSE(replace_file_privately(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(test::owner_only_problem(file), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFileTest, AMissingFolderIsAnErrorAndLeavesNothing) {
  EXPECT_TRUE(replace_file_privately(dir_ / "missing" / "file", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

#ifdef _WIN32
// Wine keeps no access lists of its own on files, so the descriptor that new
// files get is checked as such.
TEST(OwnerOnlyDescriptorTest, IsAProtectedListWithOneFullAccessEntryForTheCurrentUser) {
  std::error_code ec;
  const std::wstring descriptor = owner_only_descriptor(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(descriptor.starts_with(L"D:P(A;;FA;;;S-1-"));
  EXPECT_EQ(test::owner_only_descriptor_problem(descriptor), "");
  EXPECT_NE(test::owner_only_descriptor_problem(L"D:(A;;FA;;;WD)"), "");  // the check sees a list open to all
}
#endif

}  // namespace
}  // namespace kc::platform
