/*
 * Builds a Lua flows file from fuzz bytes, read front to back through one cursor. text() takes a
 * statement count, then statement() picks each statement's kind from the next byte and recurses
 * through block(), expression(), call(), literal(), pattern() and status(), each taking further
 * bytes as it goes. Once the input runs out byte() yields 0, so every choice falls to its first
 * option and generation still finishes with a complete script. Nesting is bounded by kDepth and
 * loop work by iterations_, the product of the counts of the loops being generated around the
 * current point.
 */
#pragma once

// A flows file written from fuzz bytes: a KQRFlows class whose method F runs
// statements drawn from what flows do (driver calls, sleeps, pattern
// functions, coroutines, errors caught and not, metatables that raise,
// values that refer to themselves) and returns a status and values of any
// kind. Every script is valid Lua, so the bytes reach the host's paths rather
// than the parser. Loops are bounded: a flow that runs to its limit is the
// e2e tests' case, and would make each input cost its whole limit here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelm::fuzz {

class FlowScript {
  public:
    FlowScript(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::string text() {
        std::string body;
        // One to ten top-level statements, fewer if the input ends. On empty input the body is
        // empty and the script returns "E00", 1, 1, since each later byte() is 0.
        for (int n = 1 + byte() % 10; n > 0 && !done(); --n) body += statement(0);
        return "KQRFlows = {}\nKQRFlows.__index = KQRFlows\n"
               "function KQRFlows.new(timeout, driver)\n"
               "  return setmetatable({driver = driver}, KQRFlows)\n"
               "end\n"
               "function KQRFlows:F(...)\n"
               "  local driver, v = self.driver, {...}\n" +
               body + "  return " + status() + ", " + expression(0) + ", " + expression(0) +
               "\nend\n";
    }

  private:
    // From this depth on, expressions only pick leaves, literals or integers and statements only
    // append, so recursion stops.
    static constexpr int kDepth = 3;
    static constexpr long kIterations = 2000;  // the product of nested loop counts

    bool done() const { return at_ >= size_; }
    unsigned byte() { return done() ? 0 : data_[at_++]; }

    // Up to eight fuzz bytes as a Lua string literal.
    std::string literal() {
        std::string text = "\"";
        // Zero to eight characters, each written as a decimal escape of a byte from 0 to 255.
        for (unsigned n = byte() % 9; n > 0; --n) text += "\\" + std::to_string(byte());
        return text + "\"";
    }

    std::string status() {
        static const char* const kStatus[] = {"\"E00\"", "\"E08\"", "\"E07\"", "\"E3\"",
                                              "nil",     "1",       "v",       "\"\""};
        // With no input left, index 0 is taken.
        return kStatus[byte() % 8];
    }

    std::string pattern() {
        static const char* const kParts[] = {"a*", "%d+", "(.-)", "[%w_]", "%b()", "%f[%a]",
                                             "^",  "$",   ".",    "(%s*)", "%1",   "[^,]+",
                                             "%",  "[",   "()",   "x?"};
        std::string text;
        // Zero to six parts. Some parts, such as "%" or "[", leave the pattern malformed, and
        // callers run string.find and string.gsub under pcall so that the error stays inside the
        // script.
        for (unsigned n = byte() % 7; n > 0; --n) text += kParts[byte() % 16];
        return "\"" + text + "\"";
    }

    std::string expression(int depth) {
        static const char* const kLeaves[] = {
            "1",   "-0.0", "0/0",         "math.huge", "math.mininteger", "2^63", "1e308",
            "nil", "true", "v",           "#v",        "driver",          "null", "select('#')",
            "{}",  "v[1]", "tostring(v)", "-1"};
        // Only choices 0 to 2 take no nested expression, so limiting the choice at kDepth ends the
        // recursion.
        const unsigned choice = byte() % (depth >= kDepth ? 3 : 8);
        switch (choice) {
            case 0:
                return kLeaves[byte() % 18];
            case 1:
                return literal();
            case 2:
                // A byte minus 64, so from -64 to 191.
                return std::to_string(static_cast<int>(byte()) - 64);
            case 3:
                return "{" + expression(depth + 1) + ", " + expression(depth + 1) + "}";
            case 4:
                // Repeat count from 0 to 9435 (255 times 37).
                return "string.rep(" + literal() + ", " + std::to_string(byte() * 37) + ")";
            case 5:
                return "select(2, pcall(string.find, " + expression(depth + 1) + ", " + pattern() +
                       "))";
            case 6:
                return "(" + expression(depth + 1) + " or " + expression(depth + 1) + ")";
            default:
                return "{k = " + expression(depth + 1) + ", [" + literal() +
                       "] = " + expression(depth + 1) + "}";
        }
    }

    std::string block(int depth) {
        std::string text;
        // One to three statements one level deeper; if the input is used up the block can be
        // empty, which still makes a valid loop or branch body.
        for (unsigned n = 1 + byte() % 3; n > 0 && !done(); --n) text += statement(depth + 1);
        return text;
    }

    std::string call() {
        static const char* const kOperations[] = {
            "GetFWVersion", "GetActualTemp", "SetTargetTemp", "ControlChannel",
            "TPGetStatus",  "Reset",         "NoSuchThing",   "AccessEEPROM"};
        std::string text = "driver:call(\"" + std::string(kOperations[byte() % 8]) + "\"";
        // Zero to three arguments, each taken at kDepth so that it is a leaf, literal or integer.
        for (unsigned n = byte() % 4; n > 0; --n) text += ", " + expression(kDepth);
        return text + ")";
    }

    std::string statement(int depth) {
        if (depth > kDepth) return "v[#v + 1] = " + expression(kDepth) + "\n";
        switch (byte() % 16) {
            case 0:
                return "v[#v + 1] = " + expression(depth) + "\n";
            case 1: {
                // For example, with outer loops of 40 and 50 the product is 2000, which is
                // allowed, but a further loop of 2 would make 4000, so it runs once instead. A
                // count of 1 leaves the product unchanged, so the division afterwards restores it
                // exactly.
                long count = 1 + byte() % 50;
                if (iterations_ * count > kIterations) count = 1;
                iterations_ *= count;
                std::string text =
                    "for i = 1, " + std::to_string(count) + " do\n" + block(depth) + "end\n";
                iterations_ /= count;
                return text;
            }
            case 2:
                return "if " + expression(depth) + " then\n" + block(depth) + "else\n" +
                       block(depth) + "end\n";
            case 3:
                return "v[#v + 1] = {pcall(function()\n" + block(depth) + "end)}\n";
            case 4:
                return "do local ok, value = " + call() + " v[#v + 1] = value end\n";
            case 5:
                return "driver:sleep(" + std::to_string(byte() % 4) + ")\n";
            case 6:
                return "v[#v + 1] = driver:replies(" + literal() + ")\n";
            case 7:
                return "v[#v + 1] = driver:info()\n";
            case 8:
                // From here on, reading a missing key of v, such as v[1] while v is empty, raises
                // the literal as an error, until a later "v = {}" replaces v.
                return "setmetatable(v, {__index = function(t, k) error(" + literal() +
                       ") end, __tostring = function() return " + expression(depth) + " end})\n";
            case 9:
                return "v[#v + 1] = select(2, pcall(string.gsub, " + expression(depth) + ", " +
                       pattern() + ", " + expression(depth) + "))\n";
            case 10:
                return "do local co = coroutine.wrap(function(...)\n" + block(depth) +
                       "coroutine.yield(" + expression(depth) + ")\n" + block(depth) +
                       "end) v[#v + 1] = co() end\n";
            case 11:
                return "if #v > " + std::to_string(byte() % 8) + " then error(" +
                       expression(depth) + ") end\n";
            case 12:
                // Makes v contain itself, so tostring(v) and the returned values hold a cycle.
                return "v[#v + 1] = v\n";
            case 13:
                return byte() % 2 ? "collectgarbage()\n" : "collectgarbage(\"step\")\n";
            case 14:
                return "if #v > " + std::to_string(byte() % 8) + " then return " + status() + ", " +
                       expression(depth) + " end\n";
            default:  // no driver:reopen(): it would change the port under later inputs
                return "v = {}\n";
        }
    }

    // Not owned; the bytes must outlive the object for as long as text() runs.
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    // 1 at top level; multiplied by each loop count while its body is generated.
    long iterations_ = 1;
};

}  // namespace kelm::fuzz
