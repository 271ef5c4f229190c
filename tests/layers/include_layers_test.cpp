// The utility's folders form layers: link/ and models/ at the bottom, then the
// operations, the pages (widgets) and the application with the main window on
// top. A file includes only its own layer or those below, so nothing below the
// main window can reach it and no two files include each other.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Source file (path from the tree's root) to the files of the tree it includes.
using IncludeGraph = std::map<std::string, std::vector<std::string>>;

bool is_source(const fs::path& path) {
    return path.extension() == ".h" || path.extension() == ".cpp";
}

// Quoted includes only, resolved from the tree's root or from the including
// file's folder; system headers and generated files are not part of the graph.
std::vector<std::string> includes_of(const fs::path& root, const std::string& file) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> found;
    std::ifstream in(root / file);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string named = match[1];
        const fs::path beside = fs::path(file).parent_path() / named;
        if (fs::exists(root / named)) {
            found.push_back(fs::path(named).lexically_normal().generic_string());
        } else if (fs::exists(root / beside)) {
            found.push_back(beside.lexically_normal().generic_string());
        }
    }
    return found;
}

IncludeGraph graph_of(const fs::path& root, const std::vector<std::string>& folders) {
    IncludeGraph graph;
    for (const std::string& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file() || !is_source(entry.path())) continue;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            graph[file] = includes_of(root, file);
        }
    }
    return graph;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "a -> b -> a" for every circle found by a depth-first walk.
std::vector<std::string> circles(const IncludeGraph& graph) {
    enum class Mark { Open, Done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::vector<std::string> found;
    auto walk = [&](auto&& self, const std::string& file) -> void {
        marks[file] = Mark::Open;
        path.push_back(file);
        const auto at = graph.find(file);
        if (at != graph.end()) {
            for (const std::string& next : at->second) {
                const auto mark = marks.find(next);
                if (mark == marks.end()) {
                    self(self, next);
                } else if (mark->second == Mark::Open) {
                    std::string text;
                    for (auto it = std::find(path.begin(), path.end(), next); it != path.end();
                         ++it)
                        text += *it + " -> ";
                    found.push_back(text + next);
                }
            }
        }
        path.pop_back();
        marks[file] = Mark::Done;
    };
    for (const auto& [file, unused] : graph)
        if (!marks.contains(file)) walk(walk, file);
    return found;
}

const fs::path kRoot = KQR_SOURCE_DIR;
const std::vector<std::string> kUtilityFolders = {"link", "utility"};

TEST(IncludeLayers, NoFolderIncludesALayerAboveIt) {
    // Each folder and the folders it must never include.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rules = {
        {"link/", {"utility/", "service/", "sim/"}},
        {"utility/models/",
         {"utility/operations/", "utility/pages/", "utility/app/", "utility/tool/"}},
        {"utility/operations/", {"utility/pages/", "utility/app/", "utility/tool/"}},
        {"utility/pages/", {"utility/app/", "utility/tool/"}},
        {"utility/app/", {"utility/tool/"}},
        {"utility/tool/", {"utility/pages/"}},
    };
    const IncludeGraph graph = graph_of(kRoot, kUtilityFolders);
    ASSERT_TRUE(graph.contains("utility/app/main_window.h"))
        << "the tree was not found at " << kRoot;
    for (const auto& [file, included] : graph) {
        for (const auto& [folder, above] : rules) {
            if (!starts_with(file, folder)) continue;
            for (const std::string& target : included)
                for (const std::string& banned : above)
                    EXPECT_FALSE(starts_with(target, banned)) << file << " includes " << target;
        }
    }
}

TEST(IncludeLayers, NoIncludeCircle) {
    for (const std::string& circle : circles(graph_of(kRoot, kUtilityFolders)))
        ADD_FAILURE() << circle;
}

// The walk itself, on a small tree: a circle is found, a diamond is not one.
TEST(IncludeLayers, TheWalkFindsACircleAndPassesADiamond) {
    const IncludeGraph diamond = {
        {"a.h", {"b.h", "c.h"}}, {"b.h", {"d.h"}}, {"c.h", {"d.h"}}, {"d.h", {}}};
    EXPECT_TRUE(circles(diamond).empty());
    const IncludeGraph circle = {{"a.h", {"b.h"}}, {"b.h", {"c.h"}}, {"c.h", {"a.h"}}};
    EXPECT_EQ(circles(circle), std::vector<std::string>{"a.h -> b.h -> c.h -> a.h"});
}

}  // namespace
