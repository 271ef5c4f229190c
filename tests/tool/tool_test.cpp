// The command line, the console and the results of kqr_tool, with two commands
// of the test's own: one that reads the board name through the link, one that
// asks a question and fails.

#include <gtest/gtest.h>

#include <regex>

#include <sstream>

#include "link/link.h"
#include "link/register_map.h"
#include "sim/bus.h"
#include "utility/tool/tool.h"

namespace kqr::tool {
namespace {

// Runs run_tool end to end against four commands defined here, which read a word from the board
// through the link, ask a question, print numbers or show a warning before failing. ToolRig owns a
// simulated bus with one default controller and runs any argument list against it, catching
// stdout, stderr and the exit code. The tests call the commands by name and pin the exit codes: 0
// for success, 1 for a failure, 2 for a usage error. They also pin the line and JSON forms of
// results, decimal-only number parsing, help output, and the check of arguments before the port is
// opened.
int run_board(Context& ctx) {
    const auto repeat = ctx.args().value("--repeat");
    // With no --repeat the board is read once; a value outside 1..3 throws UsageError from
    // whole_number, so "--repeat 4" exits 2 before anything is read.
    const long times = repeat ? whole_number(*repeat, 1, 3, "--repeat") : 1;
    // finish() closes the arguments before the link is used, so a mistyped word is reported as a
    // usage error and not as a silent controller.
    ctx.args().finish();
    for (long i = 0; i < times; ++i) {
        std::uint16_t words[1] = {};
        // With --node 9 nothing answers, so the first read throws before word0 is recorded and the
        // run exits 1.
        if (!ctx.link().modbus_read(ctx.link().active_node(), reg::kSegSystem, 0, 1, words))
            throw ToolError("the controller did not answer");
        // The fraction reaches 1.0 on the last pass; with --repeat 2 it goes 0.5 then 1.0, which
        // is the "100% reading" the tests look for on stderr.
        ctx.progress(double(i + 1) / times, "reading");
        ctx.result("word" + std::to_string(i), static_cast<long>(words[0]));
    }
    ctx.result("node", static_cast<long>(ctx.link().active_node()));
    // The embedded quotes make the JSON test see escaping: the text prints as "a \"quoted\" text".
    ctx.result("label", std::string("a \"quoted\" text"));
    return 0;
}
const Command board{"test-board", "test-board [--repeat 1..3]",
                    "Prints a board.\n  --repeat N  prints it N times", run_board};

// queue_choice preloads the answer that save_file_name returns, so the dialog hands back the
// positional file. Without --yes, ask_yes_no answers No, so "file" is already printed when the run
// fails with exit 1.
int run_ask(Context& ctx) {
    const std::vector<std::string> files = ctx.args().positional();
    ctx.args().finish();
    // Checked after finish(), so both no file and two files are usage errors with exit 2.
    if (files.size() != 1) throw UsageError("test-ask takes one file");
    ctx.ui().queue_choice(files[0]);
    const auto chosen = ctx.ui().save_file_name("Save", "", "");
    ctx.result("file", *chosen);
    if (!ctx.ui().ask_yes_no("Overwrite?", "Question")) throw ToolError("not confirmed");
    ctx.result("ratio", 0.25);
    return 0;
}
const Command ask{"test-ask", "test-ask FILE", "Asks before writing FILE.", run_ask};

// Values as the controller and the fits give them: floats widened to double,
// and doubles a float cannot hold.
int run_numbers(Context& ctx) {
    ctx.args().finish();
    // The tests expect 3.7 and -1.25e-07 for these widened floats, not the longer digits of the
    // widened double. Meanwhile 1.0/3 keeps all sixteen digits and 100.0 prints as 100.
    ctx.result("float", static_cast<double>(3.7f));
    ctx.result("small_float", static_cast<double>(-1.25e-7f));
    ctx.result("double", 0.1);
    ctx.result("third", 1.0 / 3);
    ctx.result("whole", 100.0);
    return 0;
}
const Command numbers{"test-numbers", "test-numbers", "Prints numbers.", run_numbers};

// A failure whose message the page has already shown.
int run_warned(Context& ctx) {
    ctx.args().finish();
    // The same text is shown and then thrown; the test expects it only once on stderr.
    ctx.ui().message("The device did not answer.", "Warning", MessageIcon::Warning);
    throw ToolError("The device did not answer.");
}
const Command warned{"test-warned", "test-warned", "Shows a warning.", run_warned};

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// bus is declared first because port and clock are built from it, and members are constructed in
// declaration order.
struct ToolRig {
    sim::Bus bus;
    sim::InProcessPort port{bus};
    sim::SimClock clock{bus};

    // Only one controller sits on the bus; the tests find that node 1 answers and node 9 does not.
    ToolRig() { bus.add(sim::ControllerConfig{}); }

    ToolRun run(const std::vector<std::string>& argv) {
        std::ostringstream out, err;
        // A fresh Environment and fresh streams on each run, so runs share the bus state but never
        // output.
        Environment env{&port, &clock, &out, &err};
        const int code = run_tool(argv, env);
        return {code, out.str(), err.str()};
    }
};

TEST(Tool, GlobalOptionsStandBeforeOrAfterTheCommand) {
    ToolRig rig;
    const ToolRun before = rig.run({"--node", "1", "test-board", "--repeat", "2"});
    // The same options in "=" form and after the command must give byte-identical output to the
    // first run.
    const ToolRun after = rig.run({"test-board", "--repeat=2", "--node=1"});
    ASSERT_EQ(before.code, 0) << before.err;
    EXPECT_EQ(before.out, after.out);
    EXPECT_NE(before.out.find("node: 1\n"), std::string::npos);
    EXPECT_NE(before.out.find("word1: "), std::string::npos);
    EXPECT_NE(before.err.find("100% reading"), std::string::npos);
}

TEST(Tool, JsonPrintsOneObjectWithNumbersAndEscapedTexts) {
    ToolRig rig;
    const ToolRun run = rig.run({"--json", "test-board"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.front(), '{');
    EXPECT_NE(run.out.find("\"node\":1"), std::string::npos);
    EXPECT_NE(run.out.find("\"label\":\"a \\\"quoted\\\" text\""), std::string::npos);
    // The whole JSON result is a single line ended by one newline.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_EQ(rig.run({"--json", "--yes", "test-ask", "f"}).out,
              "{\"file\":\"f\",\"ratio\":0.25}\n");
    // A name that is not UTF-8 (a Latin-1 file name) still prints, its stray byte as U+FFFD.
    const ToolRun latin1 = rig.run({"--json", "--yes", "test-ask", "caf\xe9.KQR"});
    EXPECT_EQ(latin1.code, 0) << latin1.err;
    EXPECT_EQ(latin1.out, "{\"file\":\"caf\xef\xbf\xbd.KQR\",\"ratio\":0.25}\n");
}

TEST(Tool, UsageErrorsExitTwoAndNameTheProblem) {
    ToolRig rig;
    struct Case {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{}, "usage: kqr_tool"},
        {{"no-such"}, "unknown command 'no-such'"},
        {{"test-board", "--repeat", "4"}, "--repeat takes a whole number from 1 to 3"},
        {{"test-board", "--repeat"}, "--repeat needs a value"},
        {{"test-board", "--bogus"}, "unexpected argument '--bogus'"},
        {{"--node", "300", "test-board"}, "--node takes a whole number from 0 to 247"},
        {{"test-ask"}, "test-ask takes one file"},
        {{"test-board", "--repeat", "0x2"}, "--repeat takes a whole number from 1 to 3, not '0x2'"},
        {{"test-board", "--repeat", " 2"}, "--repeat takes a whole number from 1 to 3, not ' 2'"},
    };
    for (const Case& c : cases) {
        for (const bool json : {false, true}) {
            // Each case runs both plain and with --json in front; either way the exit code is 2
            // and stdout stays empty.
            std::vector<std::string> argv = c.argv;
            if (json) argv.insert(argv.begin(), "--json");
            const ToolRun run = rig.run(argv);
            EXPECT_EQ(run.code, 2) << c.says;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "") << c.says;  // not even an empty object
        }
    }
}

TEST(Tool, WholeNumbersAreDecimal) {
    EXPECT_EQ(whole_number("08", 0, 247, "--node"), 8);
    // A leading zero is still decimal, not octal: "010" is 10.
    EXPECT_EQ(whole_number("010", 0, 247, "--node"), 10);
    EXPECT_EQ(whole_number("-3", -5, 5, "--x"), -3);
    // Hex, exponent, an explicit plus, empty text, a lone minus and a trailing space are all
    // rejected.
    for (const char* text : {"0x2", "2e1", "+2", "", "-", "1 "})
        EXPECT_THROW(whole_number(text, -5, 247, "--node"), UsageError) << text;
}

TEST(Tool, NumbersPrintAsTheShortestTextThatReadsBack) {
    ToolRig rig;
    const ToolRun lines = rig.run({"test-numbers"});
    ASSERT_EQ(lines.code, 0) << lines.err;
    EXPECT_EQ(lines.out,
              "float: 3.7\nsmall_float: -1.25e-07\ndouble: 0.1\nthird: 0.3333333333333333\n"
              "whole: 100\n");
    EXPECT_EQ(rig.run({"--json", "test-numbers"}).out,
              "{\"float\":3.7,\"small_float\":-1.25e-07,\"double\":0.1,"
              "\"third\":0.3333333333333333,\"whole\":100}\n");
}

TEST(Tool, AMessageThePageShowedIsNotRepeated) {
    ToolRig rig;
    const ToolRun run = rig.run({"--json", "test-warned"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    std::size_t times = 0;
    // Counts every occurrence, stepping one past each match so overlapping finds are not skipped.
    for (std::size_t at = run.err.find("did not answer"); at != std::string::npos;
         at = run.err.find("did not answer", at + 1))
        ++times;
    EXPECT_EQ(times, 1u) << run.err;
}

// The words are checked before the port is opened: a mistyped call says what
// is wrong with it, not that a port is missing or busy.
TEST(Tool, ArgumentsAreCheckedBeforeThePortIsOpened) {
    std::ostringstream out, err;
    Environment env{nullptr, nullptr, &out, &err};
    // Channel 7 is outside 1..6, so the call exits 2 even though the port path does not exist.
    EXPECT_EQ(run_tool({"--port", "/nonexistent/ttyKQR", "autotune", "--channels", "7"}, env), 2);
    EXPECT_NE(err.str().find("--channels takes a whole number from 1 to 6"), std::string::npos)
        << err.str();
    EXPECT_EQ(
        run_tool({"--port", "/nonexistent/ttyKQR", "autotune", "--channels", "1", "--method", "9"},
                 env),
        2);
    // err gathers the output of both calls, so the missing "cannot open" covers both runs.
    EXPECT_EQ(err.str().find("cannot open"), std::string::npos) << err.str();
}

TEST(Tool, HelpListsTheCommandsAndExitsZero) {
    ToolRig rig;
    const ToolRun run = rig.run({"--help"});
    EXPECT_EQ(run.code, 0);
    // A line per command: its name and the first line of what it does.
    EXPECT_NE(run.out.find("  test-board  Prints a board.\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  test-ask    Asks before writing FILE.\n"), std::string::npos);
    // Option details appear only in a command's own help, not in the global list.
    EXPECT_EQ(run.out.find("--repeat N"), std::string::npos);
    // COMMAND --help: its usage, what it does and its options; nothing runs.
    for (const auto& argv : {std::vector<std::string>{"test-board", "--help"},
                             std::vector<std::string>{"--help", "test-board", "--repeat", "9"}}) {
        const ToolRun one = rig.run(argv);
        EXPECT_EQ(one.code, 0);
        EXPECT_EQ(one.out.rfind("usage: kqr_tool [global options] test-board [--repeat 1..3]\n\n"
                                "Prints a board.\n  --repeat N  prints it N times\n",
                                0),
                  0u)
            << one.out;
        // No result lines, which shows the command never ran.
        EXPECT_EQ(one.out.find("node:"), std::string::npos);
    }
    const ToolRun version = rig.run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kqr_tool [0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST(Tool, QuestionsAreNoUnlessYesAndFailuresKeepEarlierResults) {
    ToolRig rig;
    const ToolRun no = rig.run({"test-ask", "/tmp/x.KQR"});
    EXPECT_EQ(no.code, 1);
    EXPECT_EQ(no.out, "file: /tmp/x.KQR\n");
    EXPECT_NE(no.err.find("kqr_tool: Question: Overwrite? -> No"), std::string::npos);
    EXPECT_NE(no.err.find("kqr_tool: not confirmed"), std::string::npos);

    const ToolRun yes = rig.run({"--yes", "test-ask", "/tmp/x.KQR"});
    EXPECT_EQ(yes.code, 0) << yes.err;
    EXPECT_EQ(yes.out, "file: /tmp/x.KQR\nratio: 0.25\n");
}

TEST(Tool, ASilentControllerIsAFailureNotAResult) {
    ToolRig rig;
    const ToolRun run = rig.run({"--node", "9", "test-board"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("the controller did not answer"), std::string::npos);
    EXPECT_EQ(run.out.find("word0"), std::string::npos);
}

TEST(Tool, APortThatCannotBeOpenedSaysWhy) {
    std::ostringstream out, err;
    Environment env{nullptr, nullptr, &out, &err};
    // A port that fails to open is a run failure (1), while giving no port at all is a usage error
    // (2).
    EXPECT_EQ(run_tool({"--port", "/nonexistent/ttyKQR", "test-board"}, env), 1);
    EXPECT_NE(err.str().find("cannot open /nonexistent/ttyKQR: "), std::string::npos) << err.str();
    // No port at all is a usage error.
    EXPECT_EQ(run_tool({"test-board"}, env), 2);
    EXPECT_NE(err.str().find("no port given"), std::string::npos);
}

TEST(Tool, NumberListsAreCheckedWordByWord) {
    // Each comma-separated word is range-checked; an empty word between commas or 7 above the
    // maximum of 6 throws.
    EXPECT_EQ(number_list("1,3,6", 1, 6, "--channels"), (std::vector<int>{1, 3, 6}));
    EXPECT_THROW(number_list("1,,3", 1, 6, "--channels"), UsageError);
    EXPECT_THROW(number_list("1,7", 1, 6, "--channels"), UsageError);
    // Trailing text after a number is rejected, while an exponent form is read in full.
    EXPECT_THROW(real_number("1.5x", "--p1"), UsageError);
    EXPECT_DOUBLE_EQ(real_number("-2.5e-3", "--p1"), -2.5e-3);
}

}  // namespace
}  // namespace kqr::tool
