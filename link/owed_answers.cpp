/*
 * Decides whether an arriving frame answers a request, and keeps a ring of up to 256 owed requests
 * in send order. owe adds an entry, and attribute gives each arriving frame to the oldest open
 * entry it fits, then closes that node's older entries. Every public method first expires entries
 * past their deadline. compact then drops finished entries from the front only, so a finished
 * entry in the middle still counts in size() until everything before it is gone.
 */
#include "link/owed_answers.h"

#include "link/register_map.h"

namespace kqr {

RequestShape shape_of_request(const std::uint8_t* request, int n) {
    RequestShape s;
    // A frame shorter than 4 bytes yields an all-default shape.
    if (n < 4) return s;
    s.node = request[0];
    s.function = request[1];
    s.segment = request[2];
    s.offset = request[3];
    // request[5] is taken as the register count, and the answer carries two bytes per register: a
    // read of 10 registers expects byte count 20.
    if (s.function == reg::kFnRead && n >= 6)
        s.byte_count = static_cast<std::uint8_t>(2 * request[5]);
    return s;
}

AnswerFit answer_fits(const RequestShape& request, const std::uint8_t* f, int n) {
    if (n < 3) return AnswerFit::No;
    if (request.node != reg::kBroadcastNode && f[0] != request.node) return AnswerFit::No;
    // An exception answer is exactly 3 bytes with the function's high bit set, for example 0x84
    // for a read of 0x04.
    if (n == 3 && f[1] == (request.function | reg::kExceptionFlag)) return AnswerFit::Exception;
    if (f[1] != request.function) return AnswerFit::No;
    switch (request.function) {
        case reg::kFnRead:
            // The length check keeps a short answer that claims more bytes than it
            // carries from passing stale slot bytes off as register data.
            return f[2] == request.byte_count && n >= 3 + request.byte_count ? AnswerFit::Good
                                                                             : AnswerFit::No;
        case reg::kFnWriteSingle:
        case reg::kFnWriteMultiple:
            // A write answer is exactly 6 bytes and must echo the request's segment and offset.
            return n == 6 && f[2] == request.segment && f[3] == request.offset ? AnswerFit::Good
                                                                               : AnswerFit::No;
        default:
            return AnswerFit::No;
    }
}

bool answers_collide(const RequestShape& a, const RequestShape& b) {
    if (a.function != b.function) return false;
    if (a.node != b.node && a.node != reg::kBroadcastNode && b.node != reg::kBroadcastNode)
        return false;
    switch (a.function) {
        case reg::kFnRead:
            return a.byte_count == b.byte_count;
        case reg::kFnWriteSingle:
        case reg::kFnWriteMultiple:
            return a.segment == b.segment && a.offset == b.offset;
        default:
            // Any other function is treated as colliding whenever function and node match.
            return true;
    }
}

void OwedAnswers::owe(std::uint64_t call, const RequestShape& shape, std::uint64_t now_ms,
                      std::uint64_t bound_ms) {
    expire(now_ms);
    // When the ring is full, the oldest entry is dropped by advancing the front, whether it was
    // answered or not.
    if (count_ == kCapacity) {  // only after a long silence: the oldest is forgotten
        first_ = (first_ + 1) % kCapacity;
        --count_;
    }
    Entry& e = at(count_++);
    e.call = call;
    e.shape = shape;
    e.deadline_ms = now_ms + bound_ms;
    e.answered.reset();
    e.done = false;
}

OwedAnswers::Attribution OwedAnswers::attribute(const std::uint8_t* frame, int n,
                                                std::uint64_t now_ms) {
    expire(now_ms);
    if (n < 3) return {};
    const std::uint8_t node = frame[0];
    // The scan runs oldest first, so an answer that fits several entries goes to the earliest one
    // still open to its node.
    for (int i = 0; i < count_; ++i) {
        Entry& e = at(i);
        if (!open_to(e, node)) continue;
        const AnswerFit fit = answer_fits(e.shape, frame, n);
        if (fit == AnswerFit::No) continue;
        // The node has answered a later request: its older ones stay unanswered.
        for (int j = 0; j < i; ++j) {
            Entry& older = at(j);
            if (older.shape.node == reg::kBroadcastNode)
                older.answered.set(node);
            else if (older.shape.node == node)
                older.done = true;
        }
        if (e.shape.node == reg::kBroadcastNode)
            e.answered.set(node);
        else
            e.done = true;
        // The attribution is built before compact, which only moves the front index and count, so
        // the entry is read while still in place.
        const Attribution a{e.call, fit};
        compact();
        return a;
    }
    return {};
}

bool OwedAnswers::ambiguous(const RequestShape& shape, std::uint64_t now_ms) {
    expire(now_ms);
    if (shape.node == reg::kBroadcastNode) return false;
    for (int i = 0; i < count_; ++i) {
        Entry& e = at(i);
        // open_to also matches broadcast entries not yet answered by this node, so those count as
        // possible takers too.
        if (!open_to(e, shape.node) || e.shape.function != shape.function) continue;
        if (shape.function == reg::kFnRead
                ? e.shape.byte_count == shape.byte_count
                : e.shape.segment == shape.segment && e.shape.offset == shape.offset)
            return true;
    }
    return false;
}

int OwedAnswers::unowed_read_count(std::uint8_t node, std::uint64_t now_ms) {
    expire(now_ms);
    std::bitset<reg::kMaxReadCount + 1> owed;
    for (int i = 0; i < count_; ++i) {
        Entry& e = at(i);
        // Each entry is recorded by its register count, byte_count / 2. If counts 1 and 2 are
        // owed, 3 is returned.
        if (open_to(e, node) && e.shape.function == reg::kFnRead) owed.set(e.shape.byte_count / 2);
    }
    for (int c = 1; c <= reg::kMaxReadCount; ++c)
        if (!owed[c]) return c;
    return 0;
}

void OwedAnswers::expire(std::uint64_t now_ms) {
    for (int i = 0; i < count_; ++i)
        if (at(i).deadline_ms <= now_ms) at(i).done = true;
    compact();
}

void OwedAnswers::compact() {
    while (count_ > 0 && at(0).done) {
        first_ = (first_ + 1) % kCapacity;
        --count_;
    }
}

}  // namespace kqr
