#pragma once

// Flows in Lua: "Flows/<m>_flows.lua" in the resource folder defines the class
// "<M>Flows". The script is read and run anew for every request in a state of
// its own with only the safe libraries; the instance is made with
// <M>Flows.new(time limit or nil, driver). An operation is a method returning
// a status code, a value and optionally the module's status text.
// driver:call(name, ...) runs a driver operation and yields to the event loop
// until the module has answered (ok, value, status text, answering node; ok
// is nil when no answer came within the exchange bound);
// driver:sleep(ms) pauses on a timer; driver:replies(text) takes the lines
// holding text that the module sent during the request and no request
// claimed; driver:info() gives model, id, node_id, node_list and exchange_ms.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "folder_watch.h"
#include "kelm_utils.h"

namespace kelm {

class LuaFlowLoader : public FlowLoader {
  public:
    // With a watch on the Flows folder, a script is looked at again only
    // after something in that folder changed; without one, at every request.
    explicit LuaFlowLoader(FolderWatch* flows_folder = nullptr) : watch_(flows_folder) {}

    // The memory one flow state may take (KELM_FLOW_MEMORY_MB).
    std::size_t memory_cap = std::size_t{64} << 20;

    std::unique_ptr<Flow> load(const std::string& model, std::optional<long long> timeout,
                               std::shared_ptr<ZarnixSerialComm> driver) override;
    // As load(), except that a script whose text is unchanged since it last
    // declined the same function for the same module and time limit is not
    // run again: a one-shot request then costs no Lua state. Any edit of the
    // file is seen at the next request.
    std::unique_ptr<Flow> load_for(const std::string& model, const std::string& function,
                                   std::optional<long long> timeout,
                                   std::shared_ptr<ZarnixSerialComm> driver) override;

  private:
    // A script file as last read, and the requests its text did not answer.
    struct Script {
        std::string text;
        std::array<long long, 7> stamp{};  // device, inode, size, mtime and ctime (s, ns)
        bool settled = false;  // its times lie well before the read: the stamp shows any edit
        bool present = false;
        bool watched = false;                 // a plain file in the watched folder
        unsigned long long seen_changes = 0;  // the watch's count when last looked at
        // Function names, by module and time limit (looked up without a copy).
        std::map<std::pair<const ZarnixSerialComm*, long long>, std::set<std::string, std::less<>>>
            declined;
        std::size_t declined_count = 0;
        // Why the text failed to load, by module and time limit.
        std::map<std::pair<const ZarnixSerialComm*, long long>, std::string> failed;
        // False when the file is not there.
        bool refresh(const std::string& path, FolderWatch* watch);

      private:
        bool look(const std::string& path);
    };
    // The script of a model: its file is named once per model, not per request.
    struct ModelScript {
        std::string path;
        Script* script;
    };
    ModelScript& script_of(const std::string& model);

    FolderWatch* watch_;
    std::map<std::string, Script> scripts_;                   // by path
    std::map<std::string, ModelScript, std::less<>> models_;  // by model
};

}  // namespace kelm
