// What keeps a one-shot request cheap must not change what the service does:
// the flow loader's memory of the functions a script does not offer follows
// every edit of the script, whether it looks at the file or watches its folder, log lines keep
// their format, and the serial reader (one read per wakeup) still gets every line of a long burst.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ZarnixLib/KQR.h"
#include "folder_watch.h"
#include "logging.h"
#include "lua_flows.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A resource folder of its own with Flows/kqr_flows.lua; the loader looks at
// the file at every request, or (parameter true) watches the folder as the
// service does.
class FlowScript : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_fast_path_XXXXXX";
        dir = ::mkdtemp(pattern);
        fs::create_directories(dir / "Flows");
        ::setenv("KELM_RESOURCE_DIR", dir.c_str(), 1);
        if (GetParam()) {
            watch = std::make_unique<FolderWatch>(resource_path("Flows"));
            ASSERT_TRUE(watch->active());
        }
        loader = std::make_unique<LuaFlowLoader>(watch.get());
    }
    void TearDown() override {
        watch.reset();
        ::unsetenv("KELM_RESOURCE_DIR");
        fs::remove_all(dir);
    }
    // A class offering one operation `name` that answers `value`.
    void write(const std::string& name, const std::string& value) {
        std::ofstream(dir / "Flows" / "kqr_flows.lua")
            << "KQRFlows = {}\nKQRFlows.__index = KQRFlows\n"
               "function KQRFlows.new(t, d) return setmetatable({}, KQRFlows) end\n"
               "function KQRFlows:"
            << name << "() return \"E00\", \"" << value << "\" end\n";
    }
    std::unique_ptr<Flow> load_for(const std::string& function) {
        return loader->load_for("KQR", function, std::nullopt, driver);
    }
    bool offers(const std::string& function) { return load_for(function) != nullptr; }
    fs::path dir;
    std::unique_ptr<FolderWatch> watch;
    std::unique_ptr<LuaFlowLoader> loader;
    std::shared_ptr<KQR> driver = std::make_shared<KQR>(std::string("test"), SerialOpener{});
};

// Each step follows the previous one at once (within the file time's tick),
// and most edits keep the file's size: only the text tells them apart.
TEST_P(FlowScript, DeclinedFunctionsFollowEveryEdit) {
    EXPECT_FALSE(offers("GetFWVersion")) << "no script yet";
    struct Step {
        const char* defines;  // the one operation the script offers
        const char* asked;
        bool offered;
    };
    const Step steps[] = {
        {"Fop", "Foo", false}, {"Fop", "Foo", false},  // asked again, unchanged
        {"Foo", "Foo", true},                          // same size, new text
        {"Fop", "Foo", false}, {"Foo", "Foo", true},  {"Foo", "Fop", false},
        {"Fop", "Fop", true},  {"Fop", "Fop", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.defines) + " asked " + step.asked);
        write(step.defines, "x");
        EXPECT_EQ(offers(step.asked), step.offered);
    }
    fs::remove(dir / "Flows" / "kqr_flows.lua");
    EXPECT_FALSE(offers("Fop"));
    write("Fop", "x");
    EXPECT_TRUE(offers("Fop"));
}

// An offered operation always runs in a fresh state: what it answers comes
// from the script as it is now.
TEST_P(FlowScript, OfferedOperationRunsTheCurrentText) {
    auto run = [&](const std::string& function) {
        auto flow = load_for(function);
        if (!flow) return std::string("(none)");
        auto result = run_blocking(flow->call(function, {}));
        return result.status + "," + (result.record ? value_text(result.record->retval) : "");
    };
    write("Foo", "one");
    EXPECT_EQ(run("Foo"), "E00,one");
    write("Foo", "two");
    EXPECT_EQ(run("Foo"), "E00,two");
}

// A script that does not load fails every request, not only the first.
TEST_P(FlowScript, BrokenScriptFailsEveryRequest) {
    std::ofstream(dir / "Flows" / "kqr_flows.lua") << "this is not Lua";
    for (int i = 0; i < 3; ++i) EXPECT_THROW(offers("GetFWVersion"), std::exception);
    write("Foo", "x");
    EXPECT_FALSE(offers("GetFWVersion"));
}

// Editors that write a new file and rename it into place, a script that is a
// link to a file elsewhere, and a Flows folder that is removed and made again.
TEST_P(FlowScript, ReplacedLinkedAndRemovedScriptsAreFollowed) {
    const fs::path script = dir / "Flows" / "kqr_flows.lua";
    write("Foo", "x");
    EXPECT_TRUE(offers("Foo"));
    write("Fop", "x");
    fs::rename(script, dir / "Flows" / ".kqr_flows.lua.new");
    write("Foo", "x");
    fs::rename(dir / "Flows" / ".kqr_flows.lua.new", script);
    EXPECT_FALSE(offers("Foo"));
    EXPECT_TRUE(offers("Fop"));

    // Edits of a linked file happen outside the folder.
    fs::rename(script, dir / "elsewhere.lua");
    fs::create_symlink(dir / "elsewhere.lua", script);
    EXPECT_TRUE(offers("Fop"));
    std::ofstream(dir / "elsewhere.lua") << "KQRFlows = {}\nKQRFlows.__index = KQRFlows\n"
                                            "function KQRFlows.new() return KQRFlows end\n"
                                            "function KQRFlows:Foo() return \"E00\" end\n";
    EXPECT_TRUE(offers("Foo"));
    EXPECT_FALSE(offers("Fop"));

    fs::remove_all(dir / "Flows");
    EXPECT_FALSE(offers("Foo"));
    fs::create_directories(dir / "Flows");
    write("Foo", "x");
    EXPECT_TRUE(offers("Foo"));
    write("Fop", "x");
    EXPECT_FALSE(offers("Foo"));
}

INSTANTIATE_TEST_SUITE_P(LookedAtOrWatched, FlowScript, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "LookedAt"; });

TEST(LogLine, SameTextAsThePattern) {
    spdlog::pattern_formatter pattern("%Y-%m-%d %H:%M:%S,%e %n: %v");
    auto fast = line_formatter();
    using std::chrono::milliseconds;
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1733389623));
    // Within a second, across seconds and at its last millisecond.
    for (auto offset : {milliseconds(0), milliseconds(7), milliseconds(999), milliseconds(1000),
                        milliseconds(61'042), milliseconds(86'399'999)}) {
        spdlog::details::log_msg msg(base + offset, spdlog::source_loc{}, "kelm_manager",
                                     spdlog::level::debug, "KQR (KXR-01) -> :(0104022604)\\r\\n");
        spdlog::memory_buf_t expected, got;
        pattern.format(msg, expected);
        fast->format(msg, got);
        EXPECT_EQ(fmt::to_string(got), fmt::to_string(expected)) << offset.count();
    }
}

// A burst far longer than one read of the port: every line comes, in order.
TEST(SerialBurst, EveryLineOfALongBurstIsRead) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    boost::asio::io_context io;
    AsioSerialLine line(io.get_executor(), ::ptsname(master));
    const int count = 2000;  // 20 bytes each: ten reads of the port at least
    std::string burst;
    for (int i = 0; i < count; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, ":(01040200%06d)\n", i);
        burst += text;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::thread device([&] {  // as fast as the reader takes it, for at most 5 s
        auto deadline = std::chrono::steady_clock::now() + 5s;
        for (std::size_t sent = 0;
             sent < burst.size() && std::chrono::steady_clock::now() < deadline;) {
            ssize_t n = ::write(master, burst.data() + sent, burst.size() - sent);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::string> lines;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < count; ++i) lines.push_back(co_await line.read_line());
        },
        boost::asio::detached);
    io.run_for(5s);
    device.join();
    ::close(master);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; i += 499) {
        char text[32];
        std::snprintf(text, sizeof text, ":(01040200%06d)\n", i);
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], text);
    }
}

}  // namespace
}  // namespace kelm
