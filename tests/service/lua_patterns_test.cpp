// The bounded pattern functions against the library's own: the same results
// and the same errors on a table of patterns and on seeded random patterns and
// subjects, and the pathological pattern ends in its error.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

extern "C" {
#include <lua5.4/lauxlib.h>
#include <lua5.4/lualib.h>
}

#include "lua_patterns.h"

namespace kelm {
namespace {

// Runs a call in a state and describes its results (types and values) or its
// error; the same text from both states means the same behaviour.
constexpr const char* kDescribe = R"(
local function describe(ok, ...)
    local parts = {ok and "ok" or "error"}
    for i = 1, select("#", ...) do
        local v = select(i, ...)
        parts[#parts + 1] = type(v) .. ":" .. tostring(v)
    end
    return table.concat(parts, " ")
end
local function all_matches(s, p, init)
    local it, out = string.gmatch(s, p, init), {}
    for _ = 1, 50 do
        local found = table.pack(it())
        if found[1] == nil then break end
        for i = 1, found.n do out[#out + 1] = type(found[i]) .. ":" .. tostring(found[i]) end
        out[#out + 1] = "|"
    end
    return table.concat(out, " ")
end
local replacements = {
    text = "<%0%1>",
    table = {a = "A", b = false, ["1"] = 7},
    call = function(...) return select("#", ...) > 1 and select(2, ...) or nil end,
}
function run(call, s, p, a, b)
    if call == "find" then return describe(pcall(string.find, s, p, a, b)) end
    if call == "match" then return describe(pcall(string.match, s, p, a)) end
    if call == "gmatch" then return describe(pcall(all_matches, s, p, a)) end
    if call == "method" then return describe(pcall(function() return s:find(p, a) end)) end
    return describe(pcall(string.gsub, s, p, replacements[a] or a, b))
end
)";

// Error texts name the function ("bad argument #2 to 'string.find'"), which
// both states do alike; only the "pattern too complex" of the bound may differ.
class State {
  public:
    // The bounded state differs from the reference only by the install_bounded_patterns call, so
    // any difference in the texts comes from it. If kDescribe fails to load, the failure is
    // recorded but construction goes on, and later calls return "failed:" because the global run
    // is missing.
    explicit State(bool bounded) : state_(luaL_newstate(), lua_close) {
        luaL_openlibs(state_.get());
        if (bounded) install_bounded_patterns(state_.get());
        // kDescribe defines the global run that every call goes through. On error, luaL_dostring
        // leaves the message on top of the stack, and that message is what gets reported.
        if (luaL_dostring(state_.get(), kDescribe) != LUA_OK)
            ADD_FAILURE() << lua_tostring(state_.get(), -1);
    }
    // call(s, p, a, b) with a and b given as Lua expressions.
    std::string run(const std::string& call, const std::string& s, const std::string& p,
                    const std::string& a = "nil", const std::string& b = "nil") {
        // a and b are evaluated as the chunk "return a, b", so a case can pass any Lua value: a
        // string, a number, true, or a table constructor. For example, a = "\"text\"" runs return
        // "text", nil.
        lua_State* L = state_.get();
        // Emptying the stack first puts the two results at indices 1 and 2, which the pushvalue
        // calls below depend on. Anything left over from an earlier run would shift them.
        lua_settop(L, 0);
        // A syntax or runtime error in the argument expressions gives a "bad case:" text instead
        // of a call. Both states compile the same chunk, so both give it alike.
        if (luaL_loadstring(L, ("return " + a + ", " + b).c_str()) != LUA_OK ||
            lua_pcall(L, 0, 2, 0) != LUA_OK)
            return std::string("bad case: ") + lua_tostring(L, -1);
        // The stack becomes run, call, s, p and copies of a and b. Length-counted pushes keep an
        // embedded NUL, such as the "\0" pattern, intact.
        lua_getglobal(L, "run");
        lua_pushlstring(L, call.data(), call.size());
        lua_pushlstring(L, s.data(), s.size());
        lua_pushlstring(L, p.data(), p.size());
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        // run wraps the library call in pcall itself, so an error here means run is absent or
        // failed, not that the pattern call raised.
        if (lua_pcall(L, 5, 1, 0) != LUA_OK) return std::string("failed: ") + lua_tostring(L, -1);
        std::size_t length = 0;
        // Reading with the length keeps any NUL bytes that tostring put into the description.
        const char* text = lua_tolstring(L, -1, &length);
        return std::string(text, length);
    }
    // Gives raw access for tests that run their own chunks in both states.
    lua_State* get() { return state_.get(); }

  private:
    // lua_close is the deleter, so each State closes its own lua_State when destroyed.
    std::unique_ptr<lua_State, void (*)(lua_State*)> state_;
};

// Each test gets two fresh states: ours is bounded and reference is not.
class BoundedPatterns : public ::testing::Test {
  protected:
    State ours{true}, reference{false};
    void expect_same(const std::string& call, const std::string& s, const std::string& p,
                     const std::string& a = "nil", const std::string& b = "nil") {
        // The same description text from both states means the same types, values and error
        // messages. On a mismatch, the case is printed so it can be rerun.
        EXPECT_EQ(ours.run(call, s, p, a, b), reference.run(call, s, p, a, b))
            << call << "(\"" << s << "\", \"" << p << "\", " << a << ", " << b << ")";
    }
};

// Crosses every pattern with each call kind and each replacement, so both normal results and
// raised errors are compared.
TEST_F(BoundedPatterns, TableOfPatternsAsTheLibrary) {
    // The subject holds letters of both cases, digits, parentheses, brackets, punctuation, an
    // exponent number, x=42 and a final newline, so most classes, balances and anchors find
    // something.
    const std::string subject = "The quick (brown) fox, [12] jumps: 3.5e2 over x=42; THE END\n";
    // The malformed entries at the end must raise in both states with the same message, not just
    // fail.
    const char* patterns[] = {
        // classes, sets, anchors, the single-character items
        "%a+",
        "%A+",
        "%d%d",
        "%s",
        "%S+",
        "%w+$",
        "%p",
        "%u%l*",
        "%x+",
        "%c",
        "%g+",
        ".",
        "^The",
        "END\n$",
        "^$",
        "[%d.]+",
        "[^%s]+",
        "[a-f]+",
        "[]]",
        "[^]]+",
        "[%]]",
        "[a-]",
        "[-a]",
        "[%a-]",
        "x$y",
        "%.",
        "%%",
        "%(",
        "a%-",
        "\0",
        // quantifiers
        "o*",
        "o+",
        "o-x",
        "q?u",
        "%d-%.",
        "[%d]*e?%d*",
        "%s*",
        ".-",
        ".-$",
        "x*$",
        // captures, positions, back-references, balance, frontier
        "(%a+) (%a+)",
        "()%d()",
        "(%d)(%d)",
        "((%a)%a*)",
        "(%a)%1",
        "(o)(.-)%1",
        "%b()",
        "%b[]",
        "%bxy",
        "%f[%a]%a+",
        "%f[%A]",
        "%f[%d]%d+",
        "%f[%z]",
        "(h)(e)",
        "()",
        "(%w+)=(%w+)",
        // malformed: each error as the library raises it
        "%",
        "[a",
        "[^",
        "[",
        "[%",
        "[a-",
        "(",
        "(()",
        "%1",
        "(a)%2",
        "%0",
        "a)",
        ")",
        "%b",
        "%ba",
        "%f",
        "%fa",
        "(%1)",
        ("(."),
        "((((((((((((((((((((((((((((((((((.)))))))))))))))"
        "))))))))))))))))))))",
    };
    for (const char* p : patterns) {
        // The "\0" literal ends at its own NUL, so *p is zero there. That entry is rebuilt as a
        // one-character string holding NUL; every other entry is non-empty and used as it is.
        const std::string pattern = *p ? p : std::string(1, '\0');
        for (const char* call : {"find", "match", "gmatch", "method"})
            expect_same(call, subject, pattern);
        // "text", "table" and "call" name entries of kDescribe's replacements table. "[%%]" is not
        // a key, so it is passed through as a replacement string. 2.5 is a number, which gsub
        // takes as a string replacement.
        for (const char* replacement : {"\"text\"", "\"table\"", "\"call\"", "\"[%%]\"", "2.5"})
            expect_same("gsub", subject, pattern, replacement);
    }
}

// Covers negative, zero and past-the-end starts, plain find with magic characters, a non-numeric
// start, bad %-escapes and bad value types in replacements, and replacement limits of 0 and -1.
TEST_F(BoundedPatterns, StartsLimitsPlainSearchAndReplacementErrorsAsTheLibrary) {
    const struct {
        const char *call, *s, *p, *a, *b;
    } cases[] = {
        {"find", "abcabc", "b", "3", "nil"},
        {"find", "abcabc", "b", "-2", "nil"},
        {"find", "abcabc", "b", "-99", "nil"},
        {"find", "abc", "", "4", "nil"},
        {"find", "abc", "", "5", "nil"},
        {"find", "abc", "", "0", "nil"},
        {"find", "a.c", ".", "1", "true"},
        {"find", "a(c", "(", "1", "true"},
        {"find", "a+b", "+b", "1", "true"},
        {"find", "abc", "b", "\"x\"", "nil"},
        {"match", "abcabc", "^b", "2", "nil"},
        {"match", "abc", "()", "10", "nil"},
        {"gmatch", "abc", "", "nil", "nil"},
        {"gmatch", "abc", "^a", "nil", "nil"},
        {"gmatch", "abab", "ab", "2", "nil"},
        {"gmatch", "abc", ".", "10", "nil"},
        {"gmatch", "a,b,,c", "([^,]*)", "nil", "nil"},
        {"gsub", "abc", "", "\"-\"", "nil"},
        {"gsub", "abc", "^", "\"-\"", "nil"},
        {"gsub", "hello world", "%w+", "\"%0 %0\"", "1"},
        {"gsub", "abc", "%w", "\"%1\"", "nil"},
        {"gsub", "abc", "(%w)()", "\"%2\"", "nil"},
        {"gsub", "abc", "b", "\"%\"", "nil"},
        {"gsub", "abc", "b", "\"%x\"", "nil"},
        {"gsub", "abc", "b", "\"%2\"", "nil"},
        {"gsub", "abc", "b", "true", "nil"},
        {"gsub", "abc", "b", "{b = true}", "nil"},
        {"gsub", "abc", "b", "{b = {}}", "nil"},
        {"gsub", "abc", "%w", "{a = 1, b = 2.5}", "nil"},
        {"gsub", "abc", "%w", "\"x\"", "0"},
        {"gsub", "abc", "%w", "\"x\"", "-1"},
        {"gsub", "abc", "(", "\"x\"", "nil"},
    };
    // Each case runs in both states and must describe alike, errors included.
    for (const auto& c : cases) expect_same(c.call, c.s, c.p, c.a, c.b);
    // A number as the subject, and long subjects well within the bound.
    lua_State* states[] = {ours.get(), reference.get()};
    std::string results[2];
    for (int i = 0; i < 2; ++i) {
        // "key=value; " has 11 characters, so s is 22000 long. The swap makes 2000 replacements of
        // equal length, so #a is 22000 and n is 2000. A number subject is coerced: gsub on 123
        // returns a string and 0 replacements.
        const char* code =
            "local s = ('key=value; '):rep(2000)\n"
            "local a, n = string.gsub(s, '(%w+)=(%w+)', '%2=%1')\n"
            "local b = select(2, string.gsub(123, 'x', 'y'))\n"
            "return type(string.gsub(123, 'x', 'y')) .. #a .. n .. b .. a:sub(1, 20) .."
            " select(2, s:find('%b;;', 1000))";
        // If either chunk fails, the test stops here with the Lua message.
        ASSERT_EQ(luaL_dostring(states[i], code), LUA_OK) << lua_tostring(states[i], -1);
        results[i] = lua_tostring(states[i], -1);
    }
    // The concatenated summary must match character for character.
    EXPECT_EQ(results[0], results[1]);
}

// Random patterns from pieces that include every kind of item and the
// malformed ones, on random subjects of a small alphabet.
TEST_F(BoundedPatterns, SeededRandomPatternsAsTheLibrary) {
    // The pieces join freely, so stray quantifiers, a trailing "%" and an unclosed "[" produce
    // malformed patterns as well as valid ones.
    const char* pieces[] = {"a",     "b", "(", ")", ".", "%a", "%d", "%W", "[ab]", "[^a]",
                            "[a-c]", "*", "+", "-", "?", "()", "%1", "%2", "%b()", "%f[%w]",
                            "^",     "$", "%", "[", "]", "x",  " ",  "%s", "[%d(]"};
    // The alphabet contains parentheses, a space, a digit and x, so %b(), %s, %d, [%d(] and the x
    // piece can all match.
    const std::string letters = "ab(c) 1x";
    // The fixed seed repeats the same rounds on every run, so a reported difference can be
    // reproduced.
    std::mt19937 random(20261216);
    // Returns a value from 0 to n-1.
    auto pick = [&](int n) { return static_cast<int>(random() % n); };
    for (int round = 0; round < 1500; ++round) {
        std::string pattern, subject;
        // Each pattern has 1 to 7 pieces.
        for (int n = 1 + pick(7); n > 0; --n) pattern += pieces[pick(std::size(pieces))];
        // Subjects run from 0 to 11 characters, empty included.
        for (int n = pick(12); n > 0; --n) subject += letters[pick(letters.size())];
        // init ranges from -1 to 3, which covers a negative start and a zero start.
        const std::string init = std::to_string(pick(5) - 1);
        expect_same("find", subject, pattern, init);
        expect_same("match", subject, pattern, init);
        expect_same("gmatch", subject, pattern);
        // Odd rounds use the "text" replacement and even rounds the function. The maximum count
        // ranges from 0 to 3.
        expect_same("gsub", subject, pattern, round % 2 ? "\"text\"" : "\"call\"",
                    std::to_string(pick(4)));
        // Later rounds would mostly repeat the same difference, so the loop stops at the first
        // failure.
        if (HasFailure()) return;  // the first difference says enough
    }
}

// The subject holds no b, so the 16 "a*" items try every split of the 30 a's at each start. That
// is C(45,15), more than 10^11 splits from the first position alone, so only a bound ends the
// search.
TEST_F(BoundedPatterns, BacktrackingWithoutEndIsRefused) {
    const std::string subject(30, 'a');
    std::string pattern;
    for (int i = 0; i < 16; ++i) pattern += "a*";
    pattern += "b";
    // The result must start with "error string:", meaning pcall failed with a string message, and
    // must end in "pattern too complex", which is 19 characters long.
    auto refused = [](const std::string& result) {
        return result.rfind("error string:", 0) == 0 &&
               result.size() - result.rfind("pattern too complex") == 19;
    };
    // Only ours is checked; the unbounded reference would run the full search.
    for (const char* call : {"find", "match", "gmatch", "method"})
        EXPECT_TRUE(refused(ours.run(call, subject, pattern))) << call;
    EXPECT_TRUE(refused(ours.run("gsub", subject, pattern, "\"x\"")));
    // The recursion bound is the library's own: a deep nest fails alike.
    expect_same("find", std::string(300, 'a'), [] {
        std::string deep;
        for (int i = 0; i < 300; ++i) deep += "a?";
        return deep;
    }());
}

}  // namespace
}  // namespace kelm
