#pragma once

// The utility's link to the controller: the receive pump with its stores
// (receive ring, line buffer, frame ring, push ring, responder list, command
// log) and the register transactions. One object is created at start and lives
// for the whole run; all its stores are sized once there.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/owed_answers.h"
#include "link/serial_port.h"

namespace kqr {

enum class BlockCommand { Load, Save };
enum class SegmentMode { Load, Save, Erase };

class Link {
  public:
    static constexpr int kReceiveRingSize = 100000;
    static constexpr int kFrameSlots = 10000;
    static constexpr int kFrameSlotSize = 1 + 257;  // length byte, then frame bytes
    static constexpr int kPushSlots = 100000;
    static constexpr int kPushTextMax = 2047;
    static constexpr int kMaxResponders = 247;
    static constexpr int kPumpChunk = 500;
    // How long a request's answer may still come: one later than this after its
    // request is taken for lost. The controller answers within milliseconds.
    static constexpr std::uint64_t kAnswerBoundMs = 5000;

    Link(SerialPort& port, Clock& clock);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The port as callers open and close it: a new connection owes no answers
    // of the old one (another device may answer there).
    SerialPort& port() { return gate_; }
    // The port implementation itself, for what only it can tell (why an open failed).
    const SerialPort& device_port() const { return port_; }
    bool is_open() const { return port_.is_open(); }

    // The node that page traffic and the EEPROM operations address.
    void set_active_node(std::uint8_t node) { active_node_ = node; }
    std::uint8_t active_node() const { return active_node_; }

    // Framing with the command log.
    int encode_frame(char* buffer, int n);
    int decode_line(char* line);

    // One pass of the receive pump: 0 when the port is closed or the pump is
    // already running, else 1.
    int pump_receive();

    int frame_write_position() const { return frame_write_; }
    // Slot at a position: byte 0 the length (0 = empty), then the frame bytes.
    const std::uint8_t* frame_slot(int position) const;

    int pop_push_message(char* destination);  // room for 2048 characters
    int pending_push_count() const;
    const char* latest_push_message() const;

    void set_command_log(bool on, const std::string& path);
    bool command_log_on() const { return log_on_; }
    void set_accept_control_messages(bool on) { accept_control_ = on; }
    bool accept_control_messages() const { return accept_control_; }

    int responder_count() const { return responder_count_; }
    const std::uint8_t* responders() const { return responders_.data(); }
    void clear_responders() { responder_count_ = 0; }

    // Register transactions; each returns the answering node or 0.
    std::uint8_t modbus_read(std::uint8_t node, std::uint8_t segment, std::uint8_t offset,
                             int count, void* destination);
    std::uint8_t modbus_write_single_reg(std::uint8_t node, std::uint8_t segment,
                                         std::uint8_t offset, std::uint16_t value);
    std::uint8_t modbus_write_multiple_reg(std::uint8_t node, std::uint8_t segment,
                                           std::uint8_t offset, int count, const void* source);
    std::uint8_t transfer_eeprom_block(std::uint8_t* buffer, BlockCommand command, int block);
    std::uint8_t AccessEEPROM(SegmentMode mode, std::uint8_t segment);

    // Counters for tests and benchmarks: bytes dropped because the receive ring was full.
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }

  private:
    // Sends an encoded request up to `attempts` times, polling `polls` times
    // after each; the answer frame that belongs to this call, or null after an
    // exception answer or none.
    const std::uint8_t* exchange(const char* text, int length, const RequestShape& shape,
                                 int attempts, int polls);
    // Lets the node answer a read of its own shape first (see OwedAnswers).
    void synchronise(std::uint8_t node);
    // Pumps until the port has nothing more.
    void settle();
    // Gives every frame stored since the last look to its owed request; the first
    // that answers `call`, or null.
    const std::uint8_t* attribute_arrived(std::uint64_t call, AnswerFit& fit);
    int send(const char* text, int length);
    void take_line();
    void store_push(const char* text, std::size_t length, char prefix);
    void store_frame(const std::uint8_t* bytes, int n);
    void note_responder(std::uint8_t address);
    void append_log(const char* text, std::size_t length);

    // Forwards to the port; opening or closing it forgets what was owed.
    class PortGate : public SerialPort {
      public:
        explicit PortGate(Link& link) : link_(link) {}
        bool open(const std::string& device) override;
        void close() override;
        bool is_open() const override { return link_.port_.is_open(); }
        int read(std::uint8_t* destination, int size) override {
            return link_.port_.read(destination, size);
        }
        int write(const std::uint8_t* bytes, int length) override {
            return link_.port_.write(bytes, length);
        }

      private:
        Link& link_;
    };
    void forget_owed();

    SerialPort& port_;
    PortGate gate_{*this};
    Clock& clock_;
    std::uint8_t active_node_ = 1;

    std::vector<std::uint8_t> receive_ring_;
    int receive_read_ = 0;
    int receive_write_ = 0;
    int line_count_ = 0;
    std::array<char, 2048> line_{};
    std::uint64_t dropped_bytes_ = 0;

    std::vector<std::uint8_t> frames_;
    int frame_write_ = 0;
    std::uint64_t frames_stored_ = 0;

    // Requests whose answers may still arrive, and the frames already given to them.
    OwedAnswers owed_;
    std::uint64_t calls_ = 0;
    int attribute_position_ = 0;
    std::uint64_t frames_attributed_ = 0;
    int last_read_ = 0;

    // Push texts are held per slot and sized to their content, so the ring's
    // 100000 x 2047 character limit does not cost its worst case while empty.
    std::vector<std::string> pushes_;
    int push_write_ = 0;
    int push_read_ = 0;

    std::array<std::uint8_t, kMaxResponders> responders_{};
    int responder_count_ = 0;

    bool log_on_ = false;
    std::string log_path_;
    bool accept_control_ = false;
    bool busy_ = false;
};

}  // namespace kqr
