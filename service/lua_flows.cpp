#include "lua_flows.h"

#include <spdlog/spdlog.h>

#include <malloc.h>
#include <sys/stat.h>
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern "C" {
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>
}

#include "error_codes.h"
#include "lua_patterns.h"
#include "text.h"

namespace kelm {

namespace {

namespace asio = boost::asio;

// Instructions between two looks at the clock while a flow runs without yielding.
constexpr int kHookInstructions = 10000;
// A flow runs at most this long before the service serves others (it goes on
// at the next turn of the event loop).
constexpr auto kSlice = std::chrono::milliseconds(1);
// A state that grew beyond this is closed beside the event loop.
constexpr std::size_t kLargeState = std::size_t{8} << 20;
// Running a flows file and making its object: a file that takes longer holds
// every request, so it fails instead.
constexpr auto kLoadLimit = std::chrono::milliseconds(50);
// CPU time that a flow may run past its slice where it cannot pause.
constexpr auto kUnpaused = std::chrono::milliseconds(10);
// Calls one flow may nest; a deeper one fails as Lua's own overflow does.
constexpr int kCallDepth = 10000;
// Table elements one flow value may hold (a self-referencing table has no end).
constexpr std::size_t kValueElements = 100000;

// The memory of one flow state. Only the script's own work is refused beyond
// the cap: the service's pushes of values run outside Lua's protection, where
// a refusal would end the process.
struct MemoryCap {
    std::size_t cap = 0;
    std::size_t used = 0;
    std::size_t peak = 0;
    bool script_running = false;
    bool refused = false;
};

void* capped_alloc(void* data, void* block, std::size_t old_size, std::size_t new_size) {
    auto* memory = static_cast<MemoryCap*>(data);
    const std::size_t old_bytes = block ? old_size : 0;  // without a block: a type tag
    if (new_size == 0) {
        std::free(block);
        memory->used -= old_bytes;
        return nullptr;
    }
    // One block is at most a sixteenth of the cap: growing a large table or
    // string is one piece of C work (a rehash, a copy) that no hook cuts.
    if (memory->script_running && new_size > old_bytes &&
        (memory->used - old_bytes + new_size > memory->cap || new_size > memory->cap / 16)) {
        memory->refused = true;
        return nullptr;
    }
    void* moved = std::realloc(block, new_size);
    if (!moved) return nullptr;
    memory->used = memory->used - old_bytes + new_size;
    memory->peak = std::max(memory->peak, memory->used);
    return moved;
}

// Marks the script's turns: allocations beyond the cap are refused only then.
struct ScriptRuns {
    MemoryCap& memory;
    explicit ScriptRuns(MemoryCap& m) : memory(m) { memory.script_running = true; }
    ~ScriptRuns() { memory.script_running = false; }
};

// Runs object[name](object, ...) inside the flow's thread, where an error of
// a metamethod is the thread's error and not the process's.
constexpr const char* kInvoke =
    "local object, name = ...\n"
    "return object[name](object, select(3, ...))\n";

struct StateCloser {
    void operator()(lua_State* state) const { lua_close(state); }
};

// What a flow yielded for: a driver operation, or a pause.
struct PendingCall {
    std::string name;
    Args args;
    std::optional<std::chrono::milliseconds> pause;
};

class LuaFlow;
LuaFlow*& flow_of(lua_State* state) {
    return *static_cast<LuaFlow**>(lua_getextraspace(state));
}

// error(TypeError(text)) and error(ValueError(text)) in a flow: errors that
// carry their status code, so that they are told apart by that code, never by
// what a message says (it may quote anything, a module's text included).
constexpr const char* kFlowErrorType = "kelm.FlowError";

struct FlowErrorKind {
    const char* name;
    StatusCode code;
};
constexpr FlowErrorKind kFlowErrorKinds[] = {
    {"TypeError", StatusCode::WrongArgumentCount},
    {"ValueError", StatusCode::InvalidArguments},
};

// A field of a table, read without metamethods; empty when not a text.
std::string raw_text(lua_State* state, int index, const char* key) {
    index = lua_absindex(state, index);
    lua_pushstring(state, key);
    lua_rawget(state, index);
    std::size_t length = 0;
    const char* text = lua_type(state, -1) == LUA_TSTRING ? lua_tolstring(state, -1, &length) : "";
    std::string field(text, length);
    lua_pop(state, 1);
    return field;
}

bool is_flow_error(lua_State* state, int index) {
    if (!lua_istable(state, index) || !lua_getmetatable(state, index)) return false;
    luaL_getmetatable(state, kFlowErrorType);
    const bool same = lua_rawequal(state, -1, -2);
    lua_pop(state, 2);
    return same;
}

// The status code an error carries: none for a text or anything else (E08).
std::optional<StatusCode> error_code(lua_State* state, int index) {
    if (!is_flow_error(state, index)) return std::nullopt;
    return status_code(raw_text(state, index, "code"));
}

std::string error_message(lua_State* state, int index) {
    if (is_flow_error(state, index))
        return raw_text(state, index, "kind") + ": " + raw_text(state, index, "message");
    const char* text = lua_tostring(state, index);
    return text ? text : "(error object is not a string)";
}

// TypeError(text), ValueError(text): {kind, code, message}, the message
// starting with where the flow made it.
int new_flow_error(lua_State* state) {
    const FlowErrorKind& kind = kFlowErrorKinds[lua_tointeger(state, lua_upvalueindex(1))];
    std::size_t length = 0;
    const char* text = luaL_optlstring(state, 1, "", &length);
    lua_createtable(state, 0, 3);
    lua_pushstring(state, kind.name);
    lua_setfield(state, -2, "kind");
    lua_pushstring(state, code_text(kind.code));
    lua_setfield(state, -2, "code");
    luaL_where(state, 1);
    lua_pushlstring(state, text, length);
    lua_concat(state, 2);
    lua_setfield(state, -2, "message");
    luaL_setmetatable(state, kFlowErrorType);
    return 1;
}

int flow_error_text(lua_State* state) {
    std::string text = error_message(state, 1);
    lua_pushlstring(state, text.data(), text.size());
    return 1;
}

void install_flow_errors(lua_State* state) {
    luaL_newmetatable(state, kFlowErrorType);
    lua_pushcfunction(state, flow_error_text);
    lua_setfield(state, -2, "__tostring");
    lua_pop(state, 1);
    for (lua_Integer i = 0; i < std::ssize(kFlowErrorKinds); ++i) {
        lua_pushinteger(state, i);
        lua_pushcclosure(state, new_flow_error, 1);
        lua_setglobal(state, kFlowErrorKinds[i].name);
    }
}

// table.sort in Lua: the C one compares plain values without a single
// counted instruction, so sorting a large table held the loop for seconds
// whatever the limit. This one is counted, paused at every slice and ended at
// the limit like any other flow code; its comparison may pause too. Heapsort:
// in place, no recursion, n log n at worst.
constexpr const char* kCountedSort = R"lua(
local type, error = type, error
return function(t, lt)
  if type(t) ~= "table" then
    error("bad argument #1 to 'sort' (table expected, got " .. type(t) .. ")", 2)
  end
  if lt == nil then
    lt = function(a, b) return a < b end
  elseif type(lt) ~= "function" then
    error("bad argument #2 to 'sort' (function expected, got " .. type(lt) .. ")", 2)
  end
  local n = #t
  local function sift(root, last)
    while true do
      local child = root * 2
      if child > last then return end
      if child < last and lt(t[child], t[child + 1]) then child = child + 1 end
      if not lt(t[root], t[child]) then return end
      t[root], t[child] = t[child], t[root]
      root = child
    end
  end
  for root = n // 2, 1, -1 do sift(root, n) end
  for last = n, 2, -1 do
    t[1], t[last] = t[last], t[1]
    sift(1, last - 1)
  end
end
)lua";

void install_counted_sort(lua_State* state) {
    if (luaL_loadbufferx(state, kCountedSort, std::strlen(kCountedSort), "=table.sort", "t") !=
        LUA_OK)
        throw std::logic_error(error_message(state, -1));
    lua_call(state, 0, 1);
    lua_getglobal(state, LUA_TABLIBNAME);
    lua_insert(state, -2);
    lua_setfield(state, -2, "sort");
    lua_pop(state, 1);
}

int traceback(lua_State* state) {
    std::string message = error_message(state, 1);
    luaL_traceback(state, state, message.c_str(), 1);
    return 1;
}

// A None inside a list or record: a nil there would drop the field (or cut
// the list), so it is this marker, the global `null` of a flow, and back.
char null_marker;

void push_json(lua_State* state, const Json& value, int depth = 0) {
    luaL_checkstack(state, 3, "value too deep");
    switch (value.type()) {
        case Json::value_t::null:
            if (depth > 0)
                lua_pushlightuserdata(state, &null_marker);
            else
                lua_pushnil(state);
            return;
        case Json::value_t::boolean:
            lua_pushboolean(state, value.get<bool>());
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            lua_pushinteger(state, value.get<lua_Integer>());
            return;
        case Json::value_t::number_float:
            lua_pushnumber(state, value.get<double>());
            return;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            lua_pushlstring(state, text.data(), text.size());
            return;
        }
        case Json::value_t::array:
        case Json::value_t::object:
            if (depth > 20) break;
            lua_createtable(state, 0, 0);
            if (value.is_array()) {
                lua_Integer index = 1;
                for (const auto& element : value) {
                    push_json(state, element, depth + 1);
                    lua_rawseti(state, -2, index++);
                }
            } else {
                for (const auto& [key, element] : value.items()) {
                    push_json(state, element, depth + 1);
                    lua_setfield(state, -2, key.c_str());
                }
            }
            return;
        default:
            break;
    }
    lua_pushnil(state);
}

// A value of a flow as JSON; throws for a value without end (a table that
// holds itself) or beyond kValueElements elements.
Json to_json(lua_State* state, int index, std::size_t& budget, int depth = 0) {
    index = lua_absindex(state, index);
    if (budget == 0) throw std::runtime_error("flow value too large");
    --budget;
    switch (lua_type(state, index)) {
        case LUA_TBOOLEAN:
            return lua_toboolean(state, index) != 0;
        case LUA_TNUMBER:
            if (lua_isinteger(state, index)) return lua_tointeger(state, index);
            return lua_tonumber(state, index);
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(state, index, &length);
            return std::string(text, length);
        }
        case LUA_TLIGHTUSERDATA:
            return nullptr;  // the null marker, or nothing a value can hold
        case LUA_TTABLE: {
            if (depth > 20) throw std::runtime_error("flow value nested too deeply");
            auto length = lua_rawlen(state, index);
            if (length > 0) {
                Json list = Json::array();
                for (lua_Integer i = 1; i <= static_cast<lua_Integer>(length); ++i) {
                    lua_rawgeti(state, index, i);
                    list.push_back(to_json(state, -1, budget, depth + 1));
                    lua_pop(state, 1);
                }
                return list;
            }
            Json object = Json::object();
            lua_pushnil(state);
            while (lua_next(state, index) != 0) {
                if (lua_type(state, -2) == LUA_TSTRING)
                    object[lua_tostring(state, -2)] = to_json(state, -1, budget, depth + 1);
                lua_pop(state, 1);
            }
            return object;
        }
        default:
            return nullptr;
    }
}

class LuaFlow : public Flow {
  public:
    LuaFlow(const std::string& model, const std::string& path, std::optional<long long> timeout,
            std::shared_ptr<ZarnixSerialComm> driver, std::size_t memory_cap)
        : memory_(std::make_unique<MemoryCap>()), driver_(std::move(driver)) {
        memory_->cap = memory_cap;
        state_.reset(lua_newstate(capped_alloc, memory_.get()));
        log_ = spdlog::get("kelm_utils");
        if (!log_) log_ = spdlog::default_logger();
        if (!state_) throw std::runtime_error("cannot create a Lua state");
        lua_State* state = state_.get();
        flow_of(state) = this;
        auto limit =
            std::chrono::seconds(timeout && *timeout > 0 ? *timeout : kDefaultTimeLimitSeconds);
        auto now = MonoClock::now();
        deadline_ = now + std::min<MonoClock::duration>(limit, kLoadLimit);
        lua_sethook(state, time_hook, LUA_MASKCOUNT, kHookInstructions);
        open_safe_libraries(state);
        push_driver(state);
        lua_setglobal(state, "driver");
        lua_pushlightuserdata(state, &null_marker);
        lua_setglobal(state, "null");
        if (luaL_loadstring(state, kInvoke) != LUA_OK) throw std::runtime_error(error_text(state));
        invoke_ = luaL_ref(state, LUA_REGISTRYINDEX);
        lua_pushcfunction(state, traceback);
        {
            ScriptRuns running(*memory_);
            if (luaL_loadfilex(state, path.c_str(), "t") != LUA_OK ||
                lua_pcall(state, 0, 0, -2) != LUA_OK)
                throw std::runtime_error(load_error(state));
            // <M>Flows.new(time limit or nil, driver), protected: the script's
            // metatables may raise anywhere.
            lua_pushcfunction(state, instantiate);
            lua_pushstring(state, (model + "Flows").c_str());
            if (timeout)
                lua_pushinteger(state, *timeout);
            else
                lua_pushnil(state);
            lua_getglobal(state, "driver");
            if (lua_pcall(state, 3, 1, 1) != LUA_OK) throw std::runtime_error(load_error(state));
        }
        instance_ = luaL_ref(state, LUA_REGISTRYINDEX);
        lua_settop(state, 0);
        deadline_ = now + limit;
    }

    ~LuaFlow() override {
        if (memory_->peak <= kLargeState) return;
        // Freeing millions of objects takes a while: a large state is closed
        // beside the event loop (it touches nothing of the service), and its
        // memory goes back to the system (small blocks freed stay with the
        // allocator otherwise).
        std::thread([state = std::move(state_), memory = std::move(memory_)]() mutable {
            state.reset();
            ::malloc_trim(0);
        }).detach();
    }

    bool has(const std::string& function) const override {
        lua_State* state = state_.get();
        lua_pushcfunction(state, method_type);
        lua_rawgeti(state, LUA_REGISTRYINDEX, instance_);
        lua_pushstring(state, function.c_str());
        bool found = false;
        {
            ScriptRuns running(*memory_);
            found = lua_pcall(state, 2, 1, 0) == LUA_OK && lua_toboolean(state, -1);
        }
        lua_settop(state, 0);
        return found && function != "new";
    }

    // (class name, limit, driver): the object <class>.new(limit, driver).
    static int instantiate(lua_State* state) {
        const char* class_name = lua_tostring(state, 1);
        if (lua_getglobal(state, class_name) != LUA_TTABLE)
            return luaL_error(state, "the script defines no class %s", class_name);
        lua_getfield(state, -1, "new");
        lua_pushvalue(state, 2);
        lua_pushvalue(state, 3);
        lua_call(state, 2, 1);
        if (!lua_istable(state, -1)) return luaL_error(state, "%s.new made no object", class_name);
        return 1;
    }

    // (object, name): whether object[name] is a function.
    static int method_type(lua_State* state) {
        lua_pushboolean(state, lua_getfield(state, 1, lua_tostring(state, 2)) == LUA_TFUNCTION);
        return 1;
    }

    std::string load_error(lua_State* state) {
        if (memory_->refused) return "flow memory cap reached while loading";
        if (timed_out_) return "flows file ran past its load limit";
        return error_text(state);
    }

    asio::awaitable<FlowResult> call(const std::string& function, const Args& args) override {
        started_ = MonoClock::now();
        int arguments = start(function, args);
        while (resume(arguments)) {
            if (!pending_) {  // its slice is over: others are served first
                asio::steady_timer turn(co_await asio::this_coro::executor);
                co_await turn.async_wait(asio::use_awaitable);
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw std::runtime_error("cancelled");
                arguments = 0;
                continue;
            }
            PendingCall request = std::move(*pending_);
            pending_.reset();
            if (request.pause) {
                asio::steady_timer timer(co_await asio::this_coro::executor, *request.pause);
                co_await timer.async_wait(asio::use_awaitable);
                arguments = 0;
                continue;
            }
            std::optional<ZarnixReturnStruct> record =
                co_await driver_->call(request.name, request.args);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw std::runtime_error("cancelled");
            arguments = push_result(record);
        }
        co_return finish(function);
    }

    // driver:call(name, ...): the arguments as text, then a yield until the
    // module has answered; resumed with ok, value.
    static int driver_call(lua_State* state) {
        int top = lua_gettop(state);
        luaL_checkstring(state, 2);
        for (int i = 3; i <= top; ++i)
            if (!lua_isstring(state, i)) luaL_argerror(state, i, "text or number expected");
        {
            PendingCall request{lua_tostring(state, 2), {}, std::nullopt};
            for (int i = 3; i <= top; ++i) request.args.emplace_back(lua_tostring(state, i));
            wait_for_service(state, std::move(request));
        }
        return lua_yield(state, 0);
    }

    // driver:sleep(ms): a pause on a timer; other requests are served meanwhile.
    static int driver_sleep(lua_State* state) {
        lua_Integer ms = luaL_checkinteger(state, 2);
        wait_for_service(
            state, PendingCall{{}, {}, std::chrono::milliseconds(std::max<lua_Integer>(ms, 0))});
        return lua_yield(state, 0);
    }

    // Where a thread cannot yield (inside a metamethod or a library callback)
    // it cannot wait either: the request is not kept for a later turn.
    static void wait_for_service(lua_State* state, PendingCall request) {
        if (!lua_isyieldable(state)) luaL_error(state, "attempt to yield across a C-call boundary");
        LuaFlow* flow = flow_of(state);
        flow->pending_ = std::move(request);
        flow->waiting_ = state;
    }

    // coroutine.resume and the function that coroutine.wrap makes: the
    // library's, except that a yield of the resumed coroutine for the service
    // (its slice is over, or it waits for the driver) is passed on to the
    // thread that resumed it, up to the flow's own, and the coroutine is
    // resumed again with what that thread is given back; the script sees none
    // of it. Upvalue 1 is the library's function; `kept` stack slots (the
    // coroutine, for resume) stay below each call.
    static int call_library(lua_State* state, int, lua_KContext kept) {
        push_library_call(state, static_cast<int>(kept));
        lua_call(state, lua_gettop(state) - static_cast<int>(kept) - 1, LUA_MULTRET);
        return after_library(state, static_cast<int>(kept));
    }

    static void push_library_call(lua_State* state, int kept) {
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_insert(state, kept + 1);
        for (int i = 1; i <= kept; ++i) {
            lua_pushvalue(state, i);
            lua_insert(state, kept + 1 + i);
        }
    }

    static int after_library(lua_State* state, int kept) {
        LuaFlow* flow = flow_of(state);
        for (;;) {
            lua_State* resumed = lua_tothread(state, kept ? 1 : lua_upvalueindex(2));
            if (!resumed || flow->waiting_ != resumed) return lua_gettop(state) - kept;
            lua_settop(state, kept);
            if (lua_isyieldable(state)) {
                flow->waiting_ = state;
                return lua_yieldk(state, 0, kept, call_library);
            }
            // A thread that cannot yield goes on at once, as the flow's own would.
            flow->waiting_ = nullptr;
            flow->check_unpaused(state);
            if (flow->pending_) {
                flow->pending_.reset();
                return luaL_error(state, "attempt to yield across a C-call boundary");
            }
            push_library_call(state, kept);
            lua_call(state, lua_gettop(state) - kept - 1, LUA_MULTRET);
        }
    }

    static int resume_coroutine(lua_State* state) { return call_library(state, LUA_OK, 1); }

    static int call_wrapped(lua_State* state) { return call_library(state, LUA_OK, 0); }

    // coroutine.wrap(f): the library's function, called through call_wrapped,
    // which finds the coroutine where the library keeps it: its first upvalue.
    static int wrap_coroutine(lua_State* state) {
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_insert(state, 1);
        lua_call(state, lua_gettop(state) - 1, 1);
        if (!lua_getupvalue(state, -1, 1) || !lua_isthread(state, -1))
            return luaL_error(state, "coroutine.wrap keeps no coroutine");
        lua_pushcclosure(state, call_wrapped, 2);
        return 1;
    }

    // driver:replies(text): the lines holding text that the module sent since
    // this request began and that answered no request (e.g. the further
    // answers to a line for every board), taken from the receive list; each
    // parsed as {ok, value, status, id}.
    static int driver_replies(lua_State* state) {
        std::string text = luaL_checkstring(state, 2);
        LuaFlow* flow = flow_of(state);
        auto& entries = flow->driver_->rxl->entries();
        lua_createtable(state, 0, 0);
        lua_Integer index = 1;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->time < flow->started_ || it->line.find(text) == std::string::npos) {
                ++it;
                continue;
            }
            push_record(state, flow->driver_->parse_reply(it->line));
            lua_rawseti(state, -2, index++);
            it = entries.erase(it);
        }
        return 1;
    }

    // driver:info(): the module's identity and addressing as a table.
    static int driver_info(lua_State* state) {
        const ZarnixSerialComm& driver = *flow_of(state)->driver_;
        lua_createtable(state, 0, 5);
        lua_pushstring(state, driver.get_module_name().c_str());
        lua_setfield(state, -2, "model");
        push_optional(state, driver.identity.iom_id);
        lua_setfield(state, -2, "id");
        push_optional(state, driver.identity.node_id);
        lua_setfield(state, -2, "node_id");
        push_json(state, Json(driver.identity.node_list));
        lua_setfield(state, -2, "node_list");
        auto limit = driver.channel ? driver.channel->limit() : driver.exchange_limit;
        lua_pushinteger(state, static_cast<lua_Integer>(limit.count()));
        lua_setfield(state, -2, "exchange_ms");
        return 1;
    }

    // driver:reopen(): opens the port again (after Reset); true when it opened.
    static int driver_reopen(lua_State* state) {
        bool opened = flow_of(state)->driver_->reopen();
        lua_pushboolean(state, opened);
        return 1;
    }

    // Past the deadline or near the memory cap the flow ends, and a limit is
    // final: the hook then runs at every instruction, so a pcall that caught
    // the error cannot go on. Within them, the running thread (the flow's, or
    // a coroutine of its script) yields when its slice is over.
    static void time_hook(lua_State* state, lua_Debug*) {
        LuaFlow* flow = flow_of(state);
        auto now = MonoClock::now();
        if (now >= flow->deadline_) flow->timed_out_ = true;
        // At the cap itself Lua collects the whole state before it gives up:
        // tens of milliseconds for a state full of small objects. Growth
        // by instructions ends here first; one large block still meets the cap.
        if (flow->memory_->used > flow->memory_->cap / 8 * 7) flow->memory_->refused = true;
        if (flow->timed_out_ || flow->memory_->refused || flow->held_) {
            lua_sethook(state, time_hook, LUA_MASKCOUNT, 1);
            if (flow->timed_out_) luaL_error(state, "time limit reached");
            if (flow->held_) luaL_error(state, "flow ran too long where it cannot pause");
            luaL_error(state, "not enough memory");
            return;
        }
        // Each doubling of a deep Lua stack copies it in one piece, and the
        // traceback of a failed flow walks it: depth is bounded well below
        // Lua's own (about 200,000 calls, a stack of tens of megabytes).
        lua_Debug deep;
        if (lua_getstack(state, kCallDepth, &deep))
            luaL_error(state, "stack overflow (more than %d calls deep)", kCallDepth);
        // A bounded C function that worked long asks for a look sooner.
        if (lua_gethookcount(state) != kHookInstructions)
            lua_sethook(state, time_hook, LUA_MASKCOUNT, kHookInstructions);
        if (now < flow->slice_end_) return;
        if (!lua_isyieldable(state)) {
            flow->check_unpaused(state);
            return;
        }
        flow->waiting_ = state;
        lua_yield(state, 0);
    }

    // Lua code that C calls (a table.sort comparison, a gsub replacement, a
    // __tostring) cannot pause: a flow that runs there kUnpaused past its
    // slice ends, finally, instead of holding everyone until its limit. CPU
    // time, so that the machine's other work does not count.
    void check_unpaused(lua_State* state) {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        const std::chrono::nanoseconds cpu =
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        if (!unpaused_since_) {
            unpaused_since_ = cpu;
            return;
        }
        if (cpu - *unpaused_since_ < kUnpaused) return;
        held_ = true;
        lua_sethook(state, time_hook, LUA_MASKCOUNT, 1);
        luaL_error(state, "flow ran too long where it cannot pause");
    }

  private:
    static void open_safe_libraries(lua_State* state) {
        const luaL_Reg libraries[] = {
            {LUA_GNAME, luaopen_base},          {LUA_TABLIBNAME, luaopen_table},
            {LUA_COLIBNAME, luaopen_coroutine}, {LUA_STRLIBNAME, luaopen_string},
            {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8}};
        for (const auto& library : libraries) {
            luaL_requiref(state, library.name, library.func, 1);
            lua_pop(state, 1);
        }
        install_bounded_patterns(state);
        install_counted_sort(state);
        install_flow_errors(state);
        lua_getglobal(state, LUA_COLIBNAME);
        lua_getfield(state, -1, "resume");
        lua_pushcclosure(state, resume_coroutine, 1);
        lua_setfield(state, -2, "resume");
        lua_getfield(state, -1, "wrap");
        lua_pushcclosure(state, wrap_coroutine, 1);
        lua_setfield(state, -2, "wrap");
        lua_pop(state, 1);
        // No code from paths or strings, no collector control.
        for (const char* name : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
            lua_pushnil(state);
            lua_setglobal(state, name);
        }
    }

    static void push_driver(lua_State* state) {
        const luaL_Reg functions[] = {{"call", driver_call},   {"reopen", driver_reopen},
                                      {"sleep", driver_sleep}, {"replies", driver_replies},
                                      {"info", driver_info},   {nullptr, nullptr}};
        luaL_newlib(state, functions);
    }

    // A parsed reply as {ok, value, status, id}.
    static void push_record(lua_State* state, const ZarnixReturnStruct& record) {
        lua_createtable(state, 0, 4);
        lua_pushboolean(state, record.status);
        lua_setfield(state, -2, "ok");
        push_json(state, record.retval);
        lua_setfield(state, -2, "value");
        push_optional(state, record.fw_error);
        lua_setfield(state, -2, "status");
        push_optional(state, record.access_id);
        lua_setfield(state, -2, "id");
    }

    static void push_optional(lua_State* state, const std::optional<std::string>& text) {
        if (text)
            lua_pushlstring(state, text->data(), text->size());
        else
            lua_pushnil(state);
    }

    static std::string error_text(lua_State* state) { return error_message(state, -1); }

    // A thread of its own that will run instance:function(args...); returns
    // the argument count of its first resume.
    int start(const std::string& function, const Args& args) {
        lua_State* state = state_.get();
        lua_settop(state, 0);
        thread_ = lua_newthread(state);
        luaL_ref(state, LUA_REGISTRYINDEX);  // kept until the state closes
        lua_sethook(thread_, time_hook, LUA_MASKCOUNT, kHookInstructions);
        lua_rawgeti(thread_, LUA_REGISTRYINDEX, invoke_);
        lua_rawgeti(thread_, LUA_REGISTRYINDEX, instance_);
        lua_pushlstring(thread_, function.data(), function.size());
        for (const auto& arg : args) lua_pushlstring(thread_, arg.data(), arg.size());
        return static_cast<int>(args.size()) + 2;
    }

    // True when the flow yielded for a driver call or at the end of its slice.
    bool resume(int arguments) {
        int results = 0;
        waiting_ = nullptr;
        unpaused_since_.reset();
        slice_end_ = MonoClock::now() + kSlice;
        {
            ScriptRuns running(*memory_);
            status_ = lua_resume(thread_, state_.get(), arguments, &results);
        }
        if (timed_out_) throw TimeLimitError("time limit reached");
        if (held_) throw std::runtime_error("flow ran too long where it cannot pause");
        if (status_ == LUA_YIELD) {
            lua_pop(thread_, results);
            if (waiting_ != thread_) throw std::runtime_error("flow yielded without a driver call");
            return true;
        }
        results_ = results;
        return false;
    }

    // ok (nil when the module did not answer within the exchange bound),
    // value, the module's status text, the answering node's id.
    int push_result(const std::optional<ZarnixReturnStruct>& record) {
        if (record && record->timed_out)
            lua_pushnil(thread_);
        else
            lua_pushboolean(thread_, record ? record->status : true);
        auto value = record ? driver_->reply_value(*record) : std::nullopt;
        push_json(thread_, value.value_or(Json()));
        push_optional(thread_, record ? record->fw_error : std::nullopt);
        push_optional(thread_, record ? record->access_id : std::nullopt);
        return 4;
    }

    FlowResult finish(const std::string& function) {
        if (memory_->refused) throw std::runtime_error("flow memory cap reached");
        if (status_ != LUA_OK) {
            // The error object is read where the stack has room.
            lua_xmove(thread_, state_.get(), 1);
            const auto code = error_code(state_.get(), -1);
            std::string message = error_message(state_.get(), -1);
            luaL_traceback(state_.get(), thread_, message.c_str(), 0);
            log_->error("Flow {} failed: {}", function, error_text(state_.get()));
            if (timed_out_) throw TimeLimitError(message);
            if (code == StatusCode::WrongArgumentCount) throw TypeError(message);
            if (code == StatusCode::InvalidArguments) throw ValueError(message);
            throw std::runtime_error(message);
        }
        int base = lua_gettop(thread_) - results_;
        FlowResult result;
        if (results_ < 1 || !lua_isstring(thread_, base + 1)) {
            log_->error("Flow {} returned no status code", function);
            result.status = code_text(StatusCode::Failed);
            return result;
        }
        result.status = lua_tostring(thread_, base + 1);
        // A value or a status text makes a record.
        const bool has_text = results_ >= 3 && lua_type(thread_, base + 3) == LUA_TSTRING;
        if ((results_ >= 2 && !lua_isnil(thread_, base + 2)) || has_text) {
            ZarnixReturnStruct record;
            record.status = result.status == code_text(StatusCode::Success);
            std::size_t budget = kValueElements;
            record.retval = to_json(thread_, base + 2, budget);
            // A flow's record is a write's: replies with a status text show no value.
            record.optype = "write";
            if (has_text) record.fw_error = lua_tostring(thread_, base + 3);
            result.record = record;
        }
        return result;
    }

    std::unique_ptr<MemoryCap> memory_;  // outlives the state that allocates from it
    std::unique_ptr<lua_State, StateCloser> state_;
    lua_State* thread_ = nullptr;
    int instance_ = LUA_NOREF;
    int invoke_ = LUA_NOREF;
    lua_State* waiting_ = nullptr;  // the thread that yielded for the service
    MonoClock::time_point slice_end_ = MonoClock::time_point::max();  // none while loading
    std::optional<std::chrono::nanoseconds> unpaused_since_;          // CPU time at the first look
    bool held_ = false;
    int status_ = LUA_OK;
    int results_ = 0;
    bool timed_out_ = false;
    std::shared_ptr<ZarnixSerialComm> driver_;
    std::optional<PendingCall> pending_;
    MonoClock::time_point deadline_;
    MonoClock::time_point started_;  // lines received before it belong to others
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

std::unique_ptr<Flow> LuaFlowLoader::load(const std::string& model,
                                          std::optional<long long> timeout,
                                          std::shared_ptr<ZarnixSerialComm> driver) {
    std::string path = resource_path("Flows/" + lower(model) + "_flows.lua");
    if (!std::filesystem::exists(path)) return nullptr;
    return std::make_unique<LuaFlow>(model, path, timeout, std::move(driver), memory_cap);
}

LuaFlowLoader::ModelScript& LuaFlowLoader::script_of(const std::string& model) {
    auto found = models_.find(model);
    if (found != models_.end()) return found->second;
    std::string path = resource_path("Flows/" + lower(model) + "_flows.lua");
    Script* script = &scripts_[path];
    return models_.emplace(model, ModelScript{std::move(path), script}).first->second;
}

std::unique_ptr<Flow> LuaFlowLoader::load_for(const std::string& model, const std::string& function,
                                              std::optional<long long> timeout,
                                              std::shared_ptr<ZarnixSerialComm> driver) {
    auto& [path, script] = script_of(model);
    if (!script->refresh(path, watch_)) return nullptr;
    // A file that fails to load fails alike until it changes: it is not run
    // again for every request (a loop at its top would cost each one).
    auto made_for = std::make_pair(driver.get(), timeout.value_or(LLONG_MIN));
    auto declined = script->declined.find(made_for);
    if (declined != script->declined.end() && declined->second.count(function)) return nullptr;
    auto failed = script->failed.find(made_for);
    if (failed != script->failed.end()) throw std::runtime_error(failed->second);
    std::unique_ptr<LuaFlow> flow;
    try {
        flow = std::make_unique<LuaFlow>(model, path, timeout, std::move(driver), memory_cap);
    } catch (const std::exception& error) {
        if (script->failed.size() >= 4096) script->failed.clear();
        script->failed.emplace(made_for, error.what());
        throw;
    }
    if (flow->has(function)) return flow;
    // Client-chosen names: bounded.
    if (script->declined_count >= 4096) {
        script->declined.clear();
        script->declined_count = 0;
    }
    if (script->declined[made_for].insert(function).second) ++script->declined_count;
    return nullptr;
}

bool LuaFlowLoader::Script::refresh(const std::string& path, FolderWatch* watch) {
    unsigned long long changes = watch ? watch->changes() : 0;
    if (watched && watch->active() && seen_changes == changes) return present;
    present = look(path);
    struct stat link {};
    watched = watch && watch->active() &&
              std::filesystem::path(path).parent_path() == watch->folder() &&
              (!present || (::lstat(path.c_str(), &link) == 0 && !S_ISLNK(link.st_mode)));
    seen_changes = changes;
    return present;
}

bool LuaFlowLoader::Script::look(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        text.clear();
        stamp = {};
        settled = false;
        declined.clear();
        declined_count = 0;
        failed.clear();
        return false;
    }
    std::array<long long, 7> now_stamp = {static_cast<long long>(info.st_dev),
                                          static_cast<long long>(info.st_ino),
                                          static_cast<long long>(info.st_size),
                                          info.st_mtim.tv_sec,
                                          info.st_mtim.tv_nsec,
                                          info.st_ctim.tv_sec,
                                          info.st_ctim.tv_nsec};
    if (settled && now_stamp == stamp) return true;
    // File times tick coarsely: an edit within the tick of the last read may
    // leave the stamp as it was, so a recent file is compared by its text.
    std::time_t read_at = std::time(nullptr);
    std::ifstream in(path, std::ios::binary);
    std::string now_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (now_text != text) {
        text = std::move(now_text);
        declined.clear();
        declined_count = 0;
        failed.clear();
    }
    stamp = now_stamp;
    settled = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec) + 2 <= read_at;
    return true;
}

}  // namespace kelm
