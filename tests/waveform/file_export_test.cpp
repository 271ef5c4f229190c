// Exports written on a thread of their own: the caller goes on while the body
// writes, the file appears whole or not at all, and what went wrong is told.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "test_folder.h"
#include "utility/operations/logging/file_export.h"

namespace kqr::test {
namespace {

namespace fs = std::filesystem;

// A gate the test opens and the body waits at, and a note the body leaves.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool reached = false;

    void reach_and_wait() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void wait_reached() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return reached; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A body that waits at the gate, then writes on until it sees the cancel, as
// an export looks at it between pieces.
FileExport::Body write_until_cancelled(Gate& gate) {
    return [&gate](SideFile& file, ExportProgress& progress) {
        gate.reach_and_wait();
        while (!progress.cancelled()) file.write("line\r\n");
        return false;
    };
}

TEST(FileExport, TheCallerGoesOnWhileTheBodyWritesAndTheFileAppearsWhole) {
    TestFolder folder;
    const std::string path = folder.path() + "raw.CSV";
    std::ofstream(path) << "previous export";
    Gate gate;
    FileExport job;
    ASSERT_TRUE(job.start(path, [&](SideFile& file, ExportProgress& progress) {
        file.write("first half,");
        progress.set(1, 4);
        gate.reach_and_wait();
        return file.write("second half");
    }));
    gate.wait_reached();
    EXPECT_TRUE(job.busy());
    EXPECT_FALSE(job.ended());
    EXPECT_EQ(job.permille(), 250);
    EXPECT_FALSE(job.start(path, [](SideFile&, ExportProgress&) { return true; }))
        << "one export at a time";
    EXPECT_EQ(file_text(path), "previous export") << "the name keeps the old file meanwhile";

    gate.let_go();
    EXPECT_EQ(job.take_outcome(), FileExport::Outcome::Written);
    EXPECT_EQ(file_text(path), "first half,second half");
    EXPECT_FALSE(fs::exists(path + ".part"));
    EXPECT_FALSE(job.busy());
    EXPECT_EQ(job.take_outcome(), FileExport::Outcome::None) << "an outcome is given once";
}

TEST(FileExport, ACancelledExportLeavesTheOldFileAndNoSideFile) {
    TestFolder folder;
    const std::string path = folder.path() + "raw.CSV";
    std::ofstream(path) << "previous export";
    Gate gate;
    FileExport job;
    job.start(path, write_until_cancelled(gate));
    gate.wait_reached();
    job.cancel();
    gate.let_go();
    EXPECT_EQ(job.take_outcome(), FileExport::Outcome::Cancelled);
    EXPECT_EQ(file_text(path), "previous export");
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(FileExport, AFailedExportIsToldWithItsReasonAndLeavesNothing) {
    TestFolder folder;
    const struct Case {
        const char* what;
        std::string path;
        FileExport::Body body;
        std::string problem;
    } cases[] = {
        {"a write fails", folder.path() + "a.CSV",
         [](SideFile& file, ExportProgress&) { return file.write("x") && false; }, ""},
        {"the body throws", folder.path() + "b.CSV",
         [](SideFile&, ExportProgress&) -> bool { throw std::runtime_error("out of memory"); },
         "out of memory"},
        {"the folder is not there", folder.path() + "missing/c.CSV",
         [](SideFile& file, ExportProgress&) { return file.write("x"); }, ""},
    };
    for (const Case& c : cases) {
        FileExport job;
        ASSERT_TRUE(job.start(c.path, c.body)) << c.what;
        EXPECT_EQ(job.take_outcome(), FileExport::Outcome::Failed) << c.what;
        EXPECT_EQ(job.problem(), c.problem) << c.what;
        EXPECT_FALSE(fs::exists(c.path)) << c.what;
        EXPECT_FALSE(fs::exists(c.path + ".part")) << c.what;
    }
}

TEST(FileExport, ARunningExportIsCancelledWhenItsOwnerGoes) {
    TestFolder folder;
    const std::string path = folder.path() + "raw.CSV";
    Gate gate;
    {
        FileExport job;
        job.start(path, write_until_cancelled(gate));
        gate.wait_reached();
        gate.let_go();
    }  // would hang here if the owner did not cancel
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

}  // namespace
}  // namespace kqr::test
