// The server's files include each other without a circle: a file (a .h and
// its .cpp together) never depends on itself through other files. Upward
// includes between layers already fail to compile; this catches circles
// inside a layer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

const char* const kLayers[] = {"common", "shm", "ipc", "conn", "session", "rtp", "rtsp", "app"};

using Graph = std::map<std::string, std::set<std::string>>;

std::string stem(const std::string& path) { return path.substr(0, path.rfind('.')); }

// Edges from each file of the layers to the files it includes by quoted name.
Graph includeGraph(const std::string& root) {
    Graph g;
    for (const char* layer : kLayers) {
        DIR* d = opendir((root + "/" + layer).c_str());
        if (d == nullptr) continue;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 3 || (name.substr(name.size() - 2) != ".h" && name.substr(name.size() - 4) != ".cpp")) {
                continue;
            }
            std::string file = std::string(layer) + "/" + name;
            std::ifstream in(root + "/" + file);
            std::string line;
            std::set<std::string>& out = g[stem(file)];
            while (std::getline(in, line)) {
                if (line.compare(0, 10, "#include \"") != 0) continue;
                size_t end = line.find('"', 10);
                if (end == std::string::npos) continue;
                std::string target = stem(line.substr(10, end - 10));
                if (target != stem(file)) out.insert(target);
            }
        }
        closedir(d);
    }
    return g;
}

// Depth-first search; appends every circle found as "a -> b -> a".
void findCircles(const Graph& g, const std::string& u, std::map<std::string, int>& state,
                 std::vector<std::string>& path, std::vector<std::string>& circles) {
    state[u] = 1;
    path.push_back(u);
    auto it = g.find(u);
    if (it != g.end()) {
        for (const std::string& v : it->second) {
            if (state[v] == 1) {
                std::string c;
                bool on = false;
                for (const std::string& p : path) {
                    if (p == v) on = true;
                    if (on) c += p + " -> ";
                }
                circles.push_back(c + v);
            } else if (state[v] == 0) {
                findCircles(g, v, state, path, circles);
            }
        }
    }
    path.pop_back();
    state[u] = 2;
}

}  // namespace

TEST(IncludeCycles, NoFileDependsOnItself) {
    Graph g = includeGraph(testsupport::sourceDir());
    ASSERT_GT(g.size(), 50u) << "sources not found under " << testsupport::sourceDir();
    std::map<std::string, int> state;
    std::vector<std::string> path, circles;
    for (const auto& node : g) {
        if (state[node.first] == 0) findCircles(g, node.first, state, path, circles);
    }
    for (const std::string& c : circles) ADD_FAILURE() << c;
}
