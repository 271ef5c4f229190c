/*
 * Implements Lua's string.find, match, gmatch and gsub with a matcher that counts its work. Each
 * call raises "pattern too complex" once it passes kPatternSteps steps or the nesting bound. Each
 * entry point reads its arguments from the Lua stack, strips a leading '^' where that anchors,
 * prepares one Matcher over subject and pattern, and calls restart before trying each start
 * position. Matcher::match recurses through match_here, which handles captures, %b, %f, back
 * references and single-character items with quantifiers; longest and shortest do the
 * backtracking. Captures are kept as start and length inside the Matcher and are pushed onto the
 * Lua stack only once a match has succeeded.
 */
#include "lua_patterns.h"

#include <ctype.h>

#include <cctype>
#include <cstddef>
#include <cstring>

extern "C" {
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
}

namespace kelm {

namespace {

// Lua errors unwind with longjmp: nothing below may own memory or need a
// destructor, and the results are built in Lua's own buffers.

constexpr int kMaxCaptures = 32;  // the library's LUA_MAXCAPTURES
// match decrements depth once per nested call, so 200 nested calls raise an error instead of
// growing the C stack further.
constexpr int kMaxDepth = 200;    // its recursion bound, which it also calls "too complex"
// Both sentinels are negative, so no real capture length can equal them: kUnfinished marks a '('
// whose ')' has not been reached yet, and kPosition marks "()", which yields a position instead of
// text.
constexpr std::ptrdiff_t kUnfinished = -1;
constexpr std::ptrdiff_t kPosition = -2;
constexpr char kEscape = '%';
// hasten_hook does nothing until a call has used at least this many of its steps.
constexpr long kQuietSteps = 10000;  // about 10,000 instructions' time

// char may be signed; going through unsigned char keeps values in 0..255 for the ctype tests and
// range comparisons, so '\xE9' gives 233 rather than -23.
int byte(char c) {
    return static_cast<unsigned char>(c);
}

// Has the same signature as the ctype tests so that it fits into kClasses beside them.
int is_zero(int c) {
    return c == 0;  // %z: deprecated, still served
}

const struct {
    char letter;
    int (*test)(int);
} kClasses[] = {{'a', isalpha}, {'c', iscntrl},  {'d', isdigit}, {'g', isgraph},
                {'l', islower}, {'p', ispunct},  {'s', isspace}, {'u', isupper},
                {'w', isalnum}, {'x', isxdigit}, {'z', is_zero}};

// Whether c is in the class named by letter (%a, %d, ...; a capital negates);
// any other letter stands for itself.
bool in_class(int c, int letter) {
    // A capital letter of a known class flips the test: for %D on '5', tolower gives 'd', isdigit
    // is true and isupper('D') is true, so true != true yields false.
    for (const auto& named : kClasses)
        if (named.letter == std::tolower(letter))
            return (named.test(c) != 0) != (std::isupper(letter) != 0);
    // A letter that names no class matches itself, which is how %. or %% match a literal
    // character.
    return letter == c;
}

// Whether c is in the set [...] from open to its closing close.
bool in_set(int c, const char* open, const char* close) {
    // found is the value returned when an element matches; a leading '^' inverts it, and the
    // loop's fall-through returns the opposite.
    bool found = true;
    const char* p = open + 1;
    if (*p == '^') {
        found = false;
        ++p;
    }
    // close points at the ']' that ends the set, so the loop reads only the set's members.
    for (; p < close; ++p) {
        if (*p == kEscape) {
            ++p;
            if (in_class(c, byte(*p))) return found;
        } else if (p[1] == '-' && p + 2 < close) {
            if (byte(*p) <= c && c <= byte(p[2])) return found;
            p += 2;
        } else if (byte(*p) == c) {
            return found;
        }
    }
    // No member matched: with [^0-9] and 'x', found is false, so this returns true.
    return !found;
}

// All state of one call's search lives here. Because luaL_error longjmps out of any method,
// nothing here owns memory. steps is shared by every start position of the call, since prepare
// sets it and restart does not.
struct Matcher {
    lua_State* L;
    const char* subject;
    const char* subject_end;
    const char* pattern_end;
    int level;   // captures begun
    int depth;   // recursion left
    long steps;  // work left
    struct {
        const char* start;
        std::ptrdiff_t length;  // or kUnfinished, kPosition
    } captures[kMaxCaptures];

    void prepare(lua_State* state, const char* s, std::size_t ls, const char* p, std::size_t lp) {
        L = state;
        subject = s;
        subject_end = s + ls;
        pattern_end = p + lp;
        steps = kPatternSteps;
    }
    // Runs before each start position: it drops the captures of the last attempt and resets the
    // nesting bound.
    void restart() {
        level = 0;
        depth = kMaxDepth;
    }
    void step() {
        // Every step costs one unit; once kPatternSteps (400000) units are spent, the next step
        // raises the error.
        if (--steps >= 0) return;
        hasten_hook();
        luaL_error(L, "pattern too complex");
    }
    // A call that worked about as long as the instruction hook's interval
    // lets the hook look at the clock at the next instruction: a loop of
    // such calls runs few instructions, and its slice would end late.
    void hasten_hook() const {
        if (kPatternSteps - steps < kQuietSteps) return;
        // Keeps the hook function and its mask but sets the count to 1, so the hook runs at the
        // very next Lua instruction.
        if (lua_Hook hook = lua_gethook(L)) lua_sethook(L, hook, lua_gethookmask(L), 1);
    }

    // The end of the single-character class at p (past a set's ']').
    const char* item_end(const char* p) const {
        const char c = *p++;
        if (c == kEscape) {
            // A '%' as the last pattern character has nothing to escape.
            if (p >= pattern_end) luaL_error(L, "malformed pattern (ends with '%%')");
            return p + 1;
        }
        if (c != '[') return p;
        // Skipping '^' first lets a ']' right after it, as in "[^]]", count as a member.
        if (p < pattern_end && *p == '^') ++p;
        do {  // the first character may be ']' itself
            if (p >= pattern_end) luaL_error(L, "malformed pattern (missing ']')");
            // An escaped character is stepped over, so "%]" does not close the set.
            if (*p++ == kEscape && p < pattern_end) ++p;
        } while (p == pattern_end || *p != ']');
        return p + 1;
    }

    bool single(const char* s, const char* p, const char* ep) const {
        // Returning false at the end of the subject is what stops every repetition loop there.
        if (s >= subject_end) return false;
        const int c = byte(*s);
        switch (*p) {
            case '.':
                return true;
            case kEscape:
                return in_class(c, byte(p[1]));
            case '[':
                // ep - 1 is the set's closing ']', the close that in_set expects.
                return in_set(c, p, ep - 1);
            default:
                return byte(*p) == c;
        }
    }

    // The end of the match of pattern p at s, or null.
    const char* match(const char* s, const char* p) {
        if (depth-- == 0) luaL_error(L, "pattern too complex");
        s = match_here(s, p);
        // depth is restored on return, so it limits nesting, not the total number of calls.
        ++depth;
        return s;
    }

    const char* match_here(const char* s, const char* p) {
        // Plain items advance in this loop; recursion happens only for captures, '?' and
        // repetitions, which may have to backtrack.
        for (;;) {
            step();
            if (p == pattern_end) return s;
            switch (*p) {
                case '(':
                    // "()" records a position, not text.
                    if (p + 1 < pattern_end && p[1] == ')')
                        return begin_capture(s, p + 2, kPosition);
                    return begin_capture(s, p + 1, kUnfinished);
                case ')':
                    return end_capture(s, p + 1);
                case '$':
                    // '$' anchors only as the last pattern character; anywhere else it falls
                    // through and matches a literal '$'.
                    if (p + 1 == pattern_end) return s == subject_end ? s : nullptr;
                    break;
                case kEscape:
                    // A trailing '%' falls through to item_end, which raises the error.
                    if (p + 1 == pattern_end) break;  // item_end reports it
                    if (p[1] == 'b') {
                        s = balanced(s, p + 2);
                        if (!s) return nullptr;
                        // Skips the four characters "%bxy".
                        p += 4;
                        continue;
                    }
                    if (p[1] == 'f') {
                        p = frontier(s, p + 2);
                        if (!p) return nullptr;
                        continue;
                    }
                    if (std::isdigit(byte(p[1]))) {
                        s = back_reference(s, byte(p[1]));
                        if (!s) return nullptr;
                        p += 2;
                        continue;
                    }
                    break;
                default:
                    break;
            }
            const char* ep = item_end(p);
            // The character after the item may be a quantifier; at the end of the pattern '\0'
            // stands for none.
            const char quantifier = ep < pattern_end ? *ep : '\0';
            if (!single(s, p, ep)) {
                // When the item does not match, only an optional quantifier lets the match go on,
                // past both the item and its quantifier.
                if (quantifier != '*' && quantifier != '?' && quantifier != '-') return nullptr;
                p = ep + 1;  // zero repetitions
                continue;
            }
            switch (quantifier) {
                case '?': {
                    // '?' first tries the rest with the character consumed, then without it.
                    const char* result = match(s + 1, ep + 1);
                    if (result) return result;
                    p = ep + 1;
                    continue;
                }
                case '+':
                    // '+' already has one repetition matched at s, so the greedy search starts at
                    // s + 1.
                    return longest(s + 1, p, ep);
                case '*':
                    return longest(s, p, ep);
                case '-':
                    return shortest(s, p, ep);
                default:
                    // Without a quantifier, exactly one character is consumed.
                    ++s;
                    p = ep;
                    continue;
            }
        }
    }

    // As many repetitions as fit, then fewer until the rest matches.
    const char* longest(const char* s, const char* p, const char* ep) {
        // Counts the most repetitions first: for "a*b" on "aaac", count reaches 3, then the rest
        // is tried at offsets 3, 2, 1 and 0, every try fails, and the result is null.
        std::ptrdiff_t count = 0;
        while (single(s + count, p, ep)) {
            step();
            ++count;
        }
        for (; count >= 0; --count)
            if (const char* result = match(s + count, ep + 1)) return result;
        return nullptr;
    }

    // As few repetitions as let the rest match.
    const char* shortest(const char* s, const char* p, const char* ep) {
        for (;;) {
            // Before each further repetition, the rest of the pattern is tried.
            if (const char* result = match(s, ep + 1)) return result;
            if (!single(s, p, ep)) return nullptr;
            step();
            ++s;
        }
    }

    const char* begin_capture(const char* s, const char* p, std::ptrdiff_t kind) {
        // More than 32 open captures raise an error instead of writing past the array.
        if (level >= kMaxCaptures) luaL_error(L, "too many captures");
        captures[level].start = s;
        captures[level].length = kind;
        ++level;
        const char* result = match(s, p);
        // On failure the slot is released, so another alternative can reuse it.
        if (!result) --level;
        return result;
    }

    const char* end_capture(const char* s, const char* p) {
        int open = level - 1;
        while (open >= 0 && captures[open].length != kUnfinished) --open;
        if (open < 0) luaL_error(L, "invalid pattern capture");
        captures[open].length = s - captures[open].start;
        const char* result = match(s, p);
        // On failure the capture becomes unfinished again, so backtracking sees it still open.
        if (!result) captures[open].length = kUnfinished;
        return result;
    }

    // %bxy at p (pointing at x).
    const char* balanced(const char* s, const char* p) {
        if (p + 1 >= pattern_end) luaL_error(L, "malformed pattern (missing arguments to '%%b')");
        // The first subject character must be x, or no balance is tried.
        if (s >= subject_end || *s != *p) return nullptr;
        int open = 1;
        while (++s < subject_end) {
            step();
            // The close character is tested first, so with x equal to y, as in %b"", the match
            // ends at the next quote.
            if (*s == p[1]) {
                if (--open == 0) return s + 1;
            } else if (*s == *p) {
                ++open;
            }
        }
        return nullptr;
    }

    // %f[set] at p (pointing at '['): the pattern after it, or null.
    const char* frontier(const char* s, const char* p) {
        if (p == pattern_end || *p != '[') luaL_error(L, "missing '[' after '%%f' in pattern");
        const char* ep = item_end(p);
        // Outside the subject, before its start and at its end, the character counts as '\0':
        // %f[%w] at the start of "ab" matches because 0 is not alphanumeric and 'a' is.
        const int before = s == subject ? 0 : byte(s[-1]);
        const int at = s < subject_end ? byte(*s) : 0;
        if (!in_set(before, p, ep - 1) && in_set(at, p, ep - 1)) return ep;
        return nullptr;
    }

    const char* back_reference(const char* s, int digit) {
        // The digit '1' names capture 0.
        const int index = digit - '1';
        if (index < 0 || index >= level || captures[index].length == kUnfinished)
            luaL_error(L, "invalid capture index %%%d", index + 1);
        const std::ptrdiff_t length = captures[index].length;
        // A position capture has a negative length, so a back reference to it never matches.
        if (length < 0 || subject_end - s < length) return nullptr;  // a position matches nothing
        // Comparing length bytes costs length steps, so long back references count against the
        // bound too.
        steps -= length;
        step();
        if (std::memcmp(captures[index].start, s, static_cast<std::size_t>(length)) != 0)
            return nullptr;
        return s + length;
    }

    // Pushes capture i of the match s..e (the whole match when there are none).
    void push_capture(int i, const char* s, const char* e) {
        if (i >= level) {
            // Only capture 0 may be asked for beyond level, and then only when there are no
            // captures at all; it then yields the whole match.
            if (i != 0) luaL_error(L, "invalid capture index %%%d", i + 1);
            lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
            return;
        }
        const auto& capture = captures[i];
        if (capture.length == kUnfinished) luaL_error(L, "unfinished capture");
        if (capture.length == kPosition)
            lua_pushinteger(L, capture.start - subject + 1);
        else
            lua_pushlstring(L, capture.start, static_cast<std::size_t>(capture.length));
    }

    // The captures, or the whole match when there are none and s is given.
    int push_captures(const char* s, const char* e) {
        // find passes a null s because it pushes its own indices: a pattern without captures then
        // adds no values.
        const int count = level == 0 && s ? 1 : level;
        luaL_checkstack(L, count, "too many captures");
        for (int i = 0; i < count; ++i) push_capture(i, s, e);
        return count;
    }
};

// A start position as the functions take it: negative counts from the end.
std::size_t start_index(lua_Integer position, std::size_t length) {
    // With a length of 5, position 3 gives 2, -2 gives 3, and both 0 and -9 give 0; position 7
    // gives 6, which callers treat as past the end.
    if (position > 0) return static_cast<std::size_t>(position) - 1;
    if (position == 0 || position < -static_cast<lua_Integer>(length)) return 0;
    return length - static_cast<std::size_t>(-position);
}

bool has_specials(const char* p, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (std::strchr("^$*+?.([%-", p[i]) && p[i] != '\0') return true;
    return false;
}

int find_or_match(lua_State* L, bool find) {
    std::size_t ls = 0, lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = start_index(luaL_optinteger(L, 3, 1), ls);
    // init equal to ls is still valid, so an empty pattern can match at the end of the subject.
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    // A true fourth argument, or a pattern with no special characters, means a plain substring
    // search. An empty pattern matches at init: on "hello" from 3 this returns 3 and 2.
    if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
        const void* at = lp == 0 ? s + init : memmem(s + init, ls - init, p, lp);
        if (!at) {
            luaL_pushfail(L);
            return 1;
        }
        const auto start = static_cast<const char*>(at) - s;
        lua_pushinteger(L, start + 1);
        // The end index is inclusive: finding "lo" in "hello" pushes 4 and 5.
        lua_pushinteger(L, start + static_cast<lua_Integer>(lp));
        return 2;
    }
    // '^' is special only as the first character; the matcher then never sees it.
    const bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        ++p;
        --lp;
    }
    Matcher m;
    m.prepare(L, s, ls, p, lp);
    const char* from = s + init;
    // Start positions run up to and including subject_end, so an empty match at the end is found;
    // an anchored pattern tries only the first position.
    do {
        m.restart();
        if (const char* e = m.match(from, p)) {
            m.hasten_hook();
            if (!find) return m.push_captures(from, e);
            lua_pushinteger(L, from - s + 1);
            // e - s is the 1-based index of the last matched character.
            lua_pushinteger(L, e - s);
            return m.push_captures(nullptr, nullptr) + 2;
        }
    } while (from++ < m.subject_end && !anchored);
    m.hasten_hook();
    luaL_pushfail(L);
    return 1;
}

int bounded_find(lua_State* L) {
    return find_or_match(L, true);
}

int bounded_match(lua_State* L) {
    return find_or_match(L, false);
}

// gmatch's iterator: its subject and pattern are upvalues 1 and 2, where it
// stands upvalue 3.
struct Iteration {
    // Lives inside Lua userdata, which Lua's collector frees without running any destructor.
    Matcher m;
    const char* pattern;
    const char* from;
    // Recording last_end lets the iterator skip an empty match that starts right where the
    // previous match ended.
    const char* last_end;  // an empty match right after the last one is skipped
};

int next_match(lua_State* L) {
    auto* it = static_cast<Iteration*>(lua_touserdata(L, lua_upvalueindex(3)));
    // Each call uses the calling state, which need not be the coroutine that built the iterator,
    // and gets a fresh step budget of its own.
    it->m.L = L;
    it->m.steps = kPatternSteps;
    // The loop goes up to subject_end inclusive, so an empty match at the end is still produced.
    for (const char* from = it->from; from <= it->m.subject_end; ++from) {
        it->m.restart();
        const char* e = it->m.match(from, it->pattern);
        // For "a*" on "ab", the iterator yields "a" (ending at 1), skips the empty match at 1,
        // yields "" at 2, and then stops.
        if (e && e != it->last_end) {
            it->from = it->last_end = e;
            it->m.hasten_hook();
            return it->m.push_captures(from, e);
        }
    }
    it->m.hasten_hook();
    return 0;
}

int bounded_gmatch(lua_State* L) {
    std::size_t ls = 0, lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    std::size_t init = start_index(luaL_optinteger(L, 3, 1), ls);
    // Moving a start past the end makes the loop bound in next_match fail at once.
    if (init > ls) init = ls + 1;  // past the end: no match
    // Leaves subject and pattern at stack slots 1 and 2, so lua_pushcclosure makes them upvalues 1
    // and 2. Holding them there keeps the strings, and the Matcher's pointers into them, alive.
    lua_settop(L, 2);
    auto* it = static_cast<Iteration*>(lua_newuserdatauv(L, sizeof(Iteration), 0));
    it->m.prepare(L, s, ls, p, lp);  // a '^' is no anchor here
    it->pattern = p;
    it->from = s + init;
    it->last_end = nullptr;
    lua_pushcclosure(L, next_match, 3);
    return 1;
}

// The replacement text of gsub with %0..%9 and %%.
void add_text(Matcher& m, luaL_Buffer& out, const char* s, const char* e) {
    std::size_t length = 0;
    // A number replacement is converted to text here, on each match.
    const char* text = lua_tolstring(m.L, 3, &length);
    const char* end = text + length;
    while (const char* escape = static_cast<const char*>(std::memchr(text, kEscape, end - text))) {
        luaL_addlstring(&out, text, static_cast<std::size_t>(escape - text));
        // A '%' as the last character gives '\0', which falls to the error branch.
        const char c = escape + 1 < end ? escape[1] : '\0';
        if (c == kEscape) {
            luaL_addchar(&out, c);
        } else if (c == '0') {
            luaL_addlstring(&out, s, static_cast<std::size_t>(e - s));
        } else if (std::isdigit(byte(c))) {
            // With no captures, %1 gives the whole match, because push_capture allows index 0 in
            // that case.
            m.push_capture(c - '1', s, e);
            // luaL_tolstring pushes the value's text; the value under it is then removed so that
            // luaL_addvalue takes the text.
            luaL_tolstring(m.L, -1, nullptr);  // a position becomes its digits
            lua_remove(m.L, -2);
            luaL_addvalue(&out);
        } else {
            luaL_error(m.L, "invalid use of '%c' in replacement string", kEscape);
        }
        // Skips the '%' and the character after it.
        text = escape + 2;
    }
    luaL_addlstring(&out, text, static_cast<std::size_t>(end - text));
}

// Adds the replacement of the match s..e; false when the match stays as it was.
bool add_replacement(Matcher& m, luaL_Buffer& out, const char* s, const char* e, int kind) {
    lua_State* L = m.L;
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int count = m.push_captures(s, e);
        // A function receives every capture, or the whole match, and one result is kept.
        lua_call(L, count, 1);
    } else if (kind == LUA_TTABLE) {
        m.push_capture(0, s, e);
        // A table is indexed by the first capture, or by the whole match when there are none.
        lua_gettable(L, 3);
    } else {
        add_text(m, out, s, e);
        return true;
    }
    // false or nil keeps the matched text unchanged.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(&out, s, static_cast<std::size_t>(e - s));
        return false;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(&out);
    return true;
}

int bounded_gsub(lua_State* L) {
    std::size_t ls = 0, lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int kind = lua_type(L, 3);
    // By default the limit is one more than the subject's length, more than the number of matches
    // there can be.
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    luaL_argexpected(
        L,
        kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE,
        3, "string/function/table");
    const bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        ++p;
        --lp;
    }
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    Matcher m;
    m.prepare(L, s, ls, p, lp);
    const char* last_end = nullptr;
    lua_Integer count = 0;
    bool changed = false;
    while (count < most) {
        m.restart();
        const char* e = m.match(s, p);
        // An empty match where the previous match ended is not replaced; one subject character is
        // copied instead and the search moves on.
        if (e && e != last_end) {
            ++count;
            changed = add_replacement(m, out, s, e, kind) || changed;
            s = last_end = e;
        } else if (s < m.subject_end) {
            luaL_addchar(&out, *s++);
        } else {
            break;
        }
        // An anchored pattern is tried at the first position only.
        if (anchored) break;
    }
    m.hasten_hook();
    // When nothing was replaced, or every replacement was declined, the original string itself is
    // returned: gsub("abc", "x", "y") gives "abc" and 0.
    if (changed) {
        luaL_addlstring(&out, s, static_cast<std::size_t>(m.subject_end - s));
        luaL_pushresult(&out);
    } else {
        lua_pushvalue(L, 1);
    }
    lua_pushinteger(L, count);
    return 2;
}

}  // namespace

// Writes into the existing global string table, so the string library has to be open already; the
// four entries are overwritten in place.
void install_bounded_patterns(lua_State* state) {
    const luaL_Reg functions[] = {{"find", bounded_find},
                                  {"match", bounded_match},
                                  {"gmatch", bounded_gmatch},
                                  {"gsub", bounded_gsub},
                                  {nullptr, nullptr}};
    lua_getglobal(state, "string");
    luaL_setfuncs(state, functions, 0);
    lua_pop(state, 1);
}

}  // namespace kelm
