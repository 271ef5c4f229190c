/*
 * Shared machinery of the simulated modules. handle_line points out_ at the caller's output while
 * the subclass's command() runs, so a zero-delay answer() goes straight out; delayed answers wait
 * in pending_ until advance() releases those due by bus time. Silence and go_silent drop both
 * input and output, slow adds to every delay and garbage may prefix random junk. Parsing helpers
 * and the model factory live here too.
 */
#include "sim/modules/module_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/modules/jnd.h"
#include "sim/modules/node_module.h"
#include "sim/modules/pump.h"

namespace kqr::sim::modules {

namespace {

// Junk of the garbage fault: no line start ("@", a letter) and no line end.
constexpr char kJunk[] = "#$%&*!?~^|\x01\x02\x7F";

}  // namespace

// "a,,b" gives "a", "", "b"; "a," gives "a" and "".
std::vector<std::string> split_values(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // On the last piece comma is npos, so the length wraps large and substr takes the rest of
        // the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool read_number(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(value)) return false;
    // Only letters may follow the number: "20mm" passes, "20 mm" and "20%" fail.
    for (const char* c = end; *c; ++c)
        if (!std::isalpha(static_cast<unsigned char>(*c))) return false;
    return true;
}

bool parse_plain(const std::string& line, PlainCommand& out) {
    const auto open = line.find('(');
    // First "(" and last ")", so text after the last ")" is ignored and inner parentheses stay in
    // the arguments.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out.name = line.substr(0, open);
    out.args = split_values(line.substr(open + 1, close - open - 1));
    return true;
}

std::string number_text(double value, bool fixed) {
    char buffer[64];
    if (fixed) {
        // Three decimals, e.g. 1.5 gives "1.500".
        std::snprintf(buffer, sizeof buffer, "%.3f", value);
        return buffer;
    }
    // Shortest text that reads back to the same double, e.g. 0.1 gives "0.1".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void ModuleLine::handle_line(const std::string& line, std::vector<std::string>& out) {
    // A line heard while silent is not even counted.
    if (faults_.silence || now() < silent_until_) return;
    ++lines_heard_;
    out_ = &out;
    command(line);
    // Cleared so answers made outside handle_line always queue, even with zero delay.
    out_ = nullptr;
}

void ModuleLine::advance(double now_ms, std::vector<std::string>& out) {
    // Stable, so answers due at the same time leave in the order they were queued.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.at < b.at; });
    std::size_t due = 0;
    while (due < pending_.size() && pending_[due].at <= now_ms) ++due;
    const bool quiet = faults_.silence || now_ms < silent_until_;
    // While quiet, due answers are still erased below: dropped, not held back.
    for (std::size_t i = 0; i < due; ++i)
        if (!quiet) out.push_back(with_garbage(pending_[i].text));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(due));
}

void ModuleLine::answer(const std::string& text, double delay_ms) {
    // A negative delay counts as 0 before slow is added, e.g. 500 with slow 80 gives 580.
    const double delay = std::max(0.0, delay_ms) + faults_.slow_ms;
    if (delay <= 0.0 && out_) {
        out_->push_back(with_garbage(text + "\r\n"));
        return;
    }
    // A zero-delay answer made outside handle_line waits for the next advance().
    pending_.push_back({now() + delay, text + "\r\n"});
}

int ModuleLine::cancel_answers(const std::string& prefix) {
    const auto before = pending_.size();
    // Matches only when the text starts with prefix.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return p.text.rfind(prefix, 0) == 0; }),
                   pending_.end());
    return static_cast<int>(before - pending_.size());
}

void ModuleLine::reenumerate() {
    // A few ms after the answer, so that it leaves before the port does.
    bus_.schedule_disappear(now() + 20.0 + faults_.slow_ms, reenumerate_ms);
}

void ModuleLine::go_silent(double ms) {
    silent_until_ = now() + ms;
    // Answers already waiting are dropped too, not just delayed.
    pending_.clear();
}

std::string ModuleLine::with_garbage(const std::string& text) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    // With probability 1 - garbage the line is left unchanged.
    if (faults_.garbage <= 0.0 || uni(rng_) >= faults_.garbage) return text;
    // The last index excludes the array's terminating NUL; one to six junk characters are drawn.
    std::uniform_int_distribution<int> count(1, 6), pick(0, static_cast<int>(sizeof kJunk) - 2);
    std::string junk;
    for (int n = count(rng_); n > 0; --n) junk += kJunk[pick(rng_)];
    return junk + text;
}

std::unique_ptr<ModuleLine> make_module(const ModuleOptions& options, Bus& bus) {
    std::unique_ptr<ModuleLine> module;
    if (options.model == "DLQ")
        module = std::make_unique<PumpModule>(bus, options.seed);
    else if (options.model == "JND")
        module = std::make_unique<JndModule>(bus, options.seed);
    else
        module = NodeModule::make(options.model, options.nodes, bus, options.seed);
    // Only a module actually made is attached; NodeModule::make may return null for an unknown
    // model.
    if (module) bus.attach(*module);
    return module;
}

}  // namespace kqr::sim::modules
