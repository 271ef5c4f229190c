// Files written beside their name and renamed into place: a reader never finds
// a half-written file under the name, whatever step fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/side_file.h"
#include "tests/profile/test_folder.h"

namespace kqr::test {
namespace {

namespace fs = std::filesystem;

TEST(SideFile, ACommittedFileReplacesTheOldOneWhole) {
    TestFolder folder;
    const std::string path = folder.path() + "export.CSV";
    std::ofstream(path) << "old";
    SideFile file(path);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.write("first,"));
    EXPECT_EQ(file_text(path), "old") << "the name keeps the old file while the new one is made";
    EXPECT_TRUE(file.write(std::string("second\0", 7)));
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(file_text(path), std::string("first,second\0", 13));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(SideFile, AnAbandonedFileLeavesTheOldOneAndNoSideFile) {
    TestFolder folder;
    const std::string path = folder.path() + "export.CSV";
    std::ofstream(path) << "old";
    {
        SideFile file(path);
        file.write("half of it");
        EXPECT_TRUE(fs::exists(path + ".part"));
    }
    EXPECT_EQ(file_text(path), "old");
    EXPECT_FALSE(fs::exists(path + ".part"));
}

// A spreadsheet that shows the old export holds it open. POSIX replaces the
// name under the reader; Windows refuses to, and the refusal must come back as
// a failed write that leaves the old file and no side file.
TEST(SideFile, ATargetHeldOpenIsReplacedOrReportedWhole) {
    TestFolder folder;
    const std::string path = folder.path() + "export.CSV";
    std::ofstream(path) << "old";
    std::ifstream reader(path);
    ASSERT_TRUE(reader.is_open());
    const bool written = write_file_atomically(path, "new");
#ifdef _WIN32
    EXPECT_FALSE(written);
    EXPECT_EQ(file_text(path), "old");
#else
    EXPECT_TRUE(written);
    EXPECT_EQ(file_text(path), "new");
#endif
    EXPECT_FALSE(fs::exists(path + ".part"));
    std::string seen;
    std::getline(reader, seen);
    EXPECT_EQ(seen, "old") << "the reader goes on with the file it opened";
}

TEST(SideFile, AStepThatFailsIsReportedAndLeavesNothing) {
    TestFolder folder;
    // The side file cannot be made in a folder that is not there; the name
    // cannot be taken when a folder holds it.
    const std::string missing = folder.path() + "missing/export.CSV";
    const std::string taken = folder.path() + "taken";
    fs::create_directory(taken);
    for (const std::string& path : {missing, taken}) {
        EXPECT_FALSE(write_file_atomically(path, "text")) << path;
        EXPECT_FALSE(fs::exists(path + ".part")) << path;
    }
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace kqr::test
