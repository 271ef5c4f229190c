#pragma once

// Driver of the node-addressed modules: lines "/" node "#" command "("
// arguments ")", replies "@" access id "#" command "(" values ")". One object
// per board; the boards of one USB port share its connection. An HXR object on
// node "00" is the probe that enumerates a bus.

#include <map>
#include <string>
#include <vector>

#include "ZarnixLib/text_module.h"

namespace kelm {

class HXR : public ZarnixSerialComm {
  public:
    // With a shared connection (a node of an enumerated bus) nothing is opened.
    HXR(std::optional<std::string> port_path, SerialOpener opener,
        std::shared_ptr<SerialLine> connection = nullptr);

    std::string get_module_name() const override { return "HXR"; }
    bool has_bootloader() const override { return true; }
    const OperationTable& operations() const override;

    // Access id, command and values; the status text is the second value for
    // the commands that name a motor, object or item first, else the first.
    ZarnixReturnStruct parse_reply(const std::string& line) override;
    // "@" id "#" command: the same command, from the addressed board (any
    // board for node 00 or a line without node).
    bool reply_fits(const std::string& request, const std::string& reply) const override;
    bool answers_clash(const std::string& a, const std::string& b) const override;
    bool moves_hardware(const std::string& line) const override;
    // A board answers its identity queries and bootloader commands in the
    // order it heard them: the node is their order key (none for node 00 or
    // no node, which several boards answer, and for moves and waits).
    std::optional<std::string> answer_order_key(const std::string& line) const override;
    // An identity query to the line's node that no owed line can take.
    std::optional<std::string> probe_line(const std::string& line,
                                          const std::vector<std::string>& owed) const override;
    // id ":" function "(" status "," values ")"; E08 alone when no values came.
    std::string format_reply(const std::string& module_id, const std::string& function,
                             const std::string& status,
                             const std::optional<ZarnixReturnStruct>& record) const override;

    // Discovery's device-info round on node 00: every board's record in order
    // of arrival, until a read brings nothing, `limit` has passed or
    // `max_lines` lines came (a device that keeps talking ends it too).
    boost::asio::awaitable<std::vector<ZarnixReturnStruct>> enumerate_bus(
        std::chrono::milliseconds limit, std::size_t max_lines);

    // The command line to a node (none: "/" command without node part).
    static std::string command_line(const std::optional<std::string>& node,
                                    const std::string& command, const Args& args);

  protected:
    // A model's table: the HXR operations and its own, which win where both
    // name one.
    static OperationTable with_hxr_operations(OperationTable own);
    // Sends `command` to the object's own node with the arguments as given.
    static DriverOperation own_operation(const char* command, std::size_t count,
                                         const char* optype);

    // One exchange with a node; the record's operation type is set.
    RecordTask send_recv_status(std::optional<std::string> node, std::string command, Args args,
                                std::string optype);
    RecordTask own(std::string command, Args args, std::string optype) {
        return send_recv_status(identity.node_id, std::move(command), std::move(args),
                                std::move(optype));
    }

  private:
    static const OperationTable& hxr_operations();
};

// The models that add only "Init" to their own node (WIB, GEQ, NAX; YOL adds
// a filter change too).
class InitBoard : public HXR {
  public:
    using HXR::HXR;
    const OperationTable& operations() const override;
};

}  // namespace kelm
