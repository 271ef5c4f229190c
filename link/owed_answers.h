#pragma once

// Which request an arriving answer belongs to.
//
// Register answers carry no request id: a read answer names only its node,
// function and byte count, a write answer its segment and offset. A late answer
// to a request that gave up therefore fits the next request of the same shape,
// and taking it there reports another request's values as success. So every
// request sent stays owed until its answer arrives or its bound passes, and each
// answer is given, in arrival order, to the oldest owed request of its node
// that it fits. A controller answers its requests in order, so when a node
// answers a later request, its older owed requests will never be answered and
// are forgotten. An answer is taken by a call only when it is attributed to one
// of that call's own attempts; anything else is dropped. The worst a lost
// request can do is cost a later request of the same shape an attempt; the link
// avoids even that by first sending a read whose answer only it can take
// (ambiguous(), unowed_read_count()): the node's answer to it ends every older
// request of that node.
//
// A broadcast (node 0) is answered once by every controller on the line; it
// stays owed until its bound and takes one answer from each node.

#include <array>
#include <bitset>
#include <cstdint>

namespace kqr {

// What an answer must look like to belong to a request: the frame rules of
// the register transactions, with the node compared for addressed requests.
struct RequestShape {
    std::uint8_t node = 0;  // 0: broadcast, every node may answer
    std::uint8_t function = 0;
    std::uint8_t segment = 0;
    std::uint8_t offset = 0;
    std::uint8_t byte_count = 0;  // reads: 2 x count
};

enum class AnswerFit { No, Good, Exception };

// Shape of an encoded request frame's bytes (node, function, segment, offset, ...).
RequestShape shape_of_request(const std::uint8_t* request, int n);
// Whether the frame (n bytes) is the good or the exception answer of the request.
AnswerFit answer_fits(const RequestShape& request, const std::uint8_t* frame, int n);
// Whether one good answer could fit both requests, so that only the order of
// sending would tell whose it is (the same node or a broadcast, the same
// function, and for a read the byte count, for a write the address).
bool answers_collide(const RequestShape& a, const RequestShape& b);

class OwedAnswers {
  public:
    static constexpr int kCapacity = 256;

    // A request of call `call` (non-zero; a call's attempts share it) was sent
    // at now_ms; its answer is owed until now_ms + bound_ms.
    void owe(std::uint64_t call, const RequestShape& shape, std::uint64_t now_ms,
             std::uint64_t bound_ms);

    struct Attribution {
        std::uint64_t call = 0;  // the call whose request the frame answers, 0 for none
        AnswerFit fit = AnswerFit::No;
    };
    // Gives an arrived frame to the request it belongs to.
    Attribution attribute(const std::uint8_t* frame, int n, std::uint64_t now_ms);

    // Whether an owed request of an addressed node could take the good answer of
    // `shape` (never for a broadcast: any node may answer it).
    bool ambiguous(const RequestShape& shape, std::uint64_t now_ms);
    // A register count (1..125) whose read answer no owed request of the node can
    // take, or 0 when every count is owed.
    int unowed_read_count(std::uint8_t node, std::uint64_t now_ms);

    int size() const { return count_; }
    void clear() { count_ = 0; }

  private:
    struct Entry {
        std::uint64_t call = 0;
        RequestShape shape;
        std::uint64_t deadline_ms = 0;
        std::bitset<256> answered;  // broadcasts: the nodes that have answered it
        bool done = false;
    };
    Entry& at(int i) { return entries_[(first_ + i) % kCapacity]; }
    // Whether the entry may still be answered by the node.
    bool open_to(Entry& e, std::uint8_t node) {
        return !e.done && (e.shape.node == node || (e.shape.node == 0 && !e.answered[node]));
    }
    void expire(std::uint64_t now_ms);
    void compact();

    std::array<Entry, kCapacity> entries_{};
    int first_ = 0;
    int count_ = 0;
};

}  // namespace kqr
