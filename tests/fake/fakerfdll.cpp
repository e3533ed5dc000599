/*
 * Implements the fake reader library on one process-wide State that every entry point and script
 * function shares. Each C entry point first records its call through record, which may then throw,
 * exit or, on Windows, raise a structured exception if one was scripted for that function; only
 * afterwards is the scripted result taken. Results are queues used front first, so they come out
 * in the order scripted, and an empty queue gives 0. reset replaces the whole State, clearing
 * calls and scripts together.
 */
#include "fakerfdll.h"

#include "rfdll.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace fakerfdll {
namespace {

// Each of toThrow, toRaise and toExit holds at most one pending action; scripting another for any
// function replaces it.
struct State {
    std::vector<Call> calls;
    std::deque<std::pair<std::int32_t, std::int32_t>> opens;
    std::deque<std::int32_t> turnOn, turnOff;
    std::optional<std::pair<Fn, std::string>> toThrow;
    std::optional<std::pair<Fn, std::uint32_t>> toRaise;
    std::optional<std::pair<Fn, int>> toExit;
};

State &state()
{
    static State s;
    return s;
}

void record(Fn fn, std::int32_t handle, std::int32_t arg)
{
    state().calls.push_back({fn, handle, arg});
    // The throw is checked first, so an exit or raise scripted for the same function stays pending
    // until that function's next call.
    auto &pending = state().toThrow;
    if (pending && pending->first == fn) {
        // The message is moved out before reset, which would destroy it.
        const std::string message = std::move(pending->second);
        pending.reset();
        throw std::runtime_error(message);
    }
    // Copied, not referenced, because the optional is reset before exit uses its code.
    if (const auto exiting = state().toExit; exiting && exiting->first == fn) {
        state().toExit.reset();
        std::exit(exiting->second);
    }
#ifdef _WIN32
    auto &raising = state().toRaise;
    if (raising && raising->first == fn) {
        const std::uint32_t code = raising->second;
        raising.reset();
        if (code == EXCEPTION_ACCESS_VIOLATION) {
            volatile int *volatile nowhere = nullptr;  // volatile: the write is kept, the null unknown
            *nowhere = 1;
        }
        RaiseException(code, 0, 0, nullptr);
    }
#endif
}

// An empty queue gives 0, the default result.
std::int32_t next(std::deque<std::int32_t> &queue)
{
    if (queue.empty())
        return 0;
    const std::int32_t value = queue.front();
    queue.pop_front();
    return value;
}

}  // namespace

char *toString(const std::vector<Call> &calls)
{
    // Indexed by Fn's value, so this order must match the enum's: AutoOpen is 0, Beep is 4.
    static const char *const names[] = {"auto_open", "closecomm", "turn_on", "turn_off", "dv_beep"};
    std::string out = "[";
    for (const Call &c : calls) {
        // More than "[" means an entry is already there; two calls give "[turn_on(3, 0),
        // dv_beep(3, 2)]".
        if (out.size() > 1)
            out += ", ";
        out += names[static_cast<int>(c.fn)];
        // Appended piece by piece: GCC 12 warns falsely on "(" + std::string.
        out += '(';
        out += std::to_string(c.handle);
        out += ", ";
        out += std::to_string(c.arg);
        out += ')';
    }
    out += "]";
    // The caller owns this buffer and frees it with delete[].
    char *result = new char[out.size() + 1];
    out.copy(result, out.size());
    result[out.size()] = '\0';
    return result;
}

void reset() { state() = State{}; }
const std::vector<Call> &calls() { return state().calls; }

int count(Fn fn)
{
    int n = 0;
    for (const Call &c : state().calls)
        n += c.fn == fn;
    return n;
}

void scriptOpen(std::int32_t result, std::int32_t port) { state().opens.emplace_back(result, port); }
void scriptTurnOn(std::int32_t result) { state().turnOn.push_back(result); }
void scriptTurnOff(std::int32_t result) { state().turnOff.push_back(result); }
void scriptThrow(Fn fn, std::string message) { state().toThrow.emplace(fn, std::move(message)); }
void scriptExit(Fn fn, int code) { state().toExit.emplace(fn, code); }
#ifdef _WIN32
void scriptRaise(Fn fn, std::uint32_t code) { state().toRaise.emplace(fn, code); }
#endif

}  // namespace fakerfdll

using fakerfdll::Fn;

extern "C" {

int32_t RFDLL_CALL auto_open(int32_t *port)
{
    // The port's value on entry is recorded before it can be overwritten below.
    fakerfdll::record(Fn::AutoOpen, 0, *port);
    auto &opens = fakerfdll::state().opens;
    if (opens.empty())
        return 0;
    const auto [result, portNumber] = opens.front();
    opens.pop_front();
    // scriptOpen(5, 3) returns 5 and writes 3; scriptOpen(-1, 3) returns -1 and leaves *port as it
    // was.
    if (result > 0)
        *port = portNumber;
    return result;
}

int32_t RFDLL_CALL closecomm(int32_t handle)
{
    fakerfdll::record(Fn::CloseComm, handle, 0);
    return 0;
}

int32_t RFDLL_CALL turn_on(int32_t handle)
{
    fakerfdll::record(Fn::TurnOn, handle, 0);
    return fakerfdll::next(fakerfdll::state().turnOn);
}

int32_t RFDLL_CALL turn_off(int32_t handle)
{
    fakerfdll::record(Fn::TurnOff, handle, 0);
    return fakerfdll::next(fakerfdll::state().turnOff);
}

int32_t RFDLL_CALL dv_beep(int32_t handle, int32_t count)
{
    fakerfdll::record(Fn::Beep, handle, count);
    return 0;
}

}  // extern "C"
