#pragma once

// Lua's pattern functions with a bound on their work. The library's own
// matcher backtracks in C, where no instruction hook runs: one string.find
// with sixteen "a*" held the service for seconds. These follow the same
// semantics (reference manual 6.4.1) and raise "pattern too complex" once a
// call has taken kPatternSteps matching steps. A call that worked long sets
// the state's count hook to run at the next instruction, so that a loop of
// such calls is cut by the hook as soon as its slice is over.

struct lua_State;

namespace kelm {

// About 2 ms of matching on the service's machine; a call in a loop is cut
// by the instruction hook between calls.
constexpr long kPatternSteps = 400000;

// Replaces find, match, gmatch and gsub in the state's string table (the
// table that strings index, so s:find(...) uses them too).
void install_bounded_patterns(lua_State* state);

}  // namespace kelm
