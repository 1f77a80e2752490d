#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "data/independent_paths.hpp"

namespace qh {
namespace {

// Whether entries may be written in any order, with the entries that meet far apart in a list
// long enough to be checked on several cores.
TEST(PathsIndependent, EntriesThatMeetAreFoundAcrossTheList) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::string>> paths;  // index -> path
        bool independent;
    };
    const std::vector<Case> cases = {
        {"every path its own", {}, true},
        {"one path twice", {{9999, "d0/e0/f0.bin"}}, false},
        {"one path twice, written apart", {{9999, ".\\d0/e0//f0.bin/."}}, false},
        {"the first entry given again by the last", {{0, "d3/e2/f9999.bin"}}, false},
        {"a file where a folder is needed", {{9998, "d0/e0"}}, false},
        {"a file where a top folder is needed", {{9998, "d1"}}, false},
        {"a file where a folder is needed, written apart", {{9998, "d0\\e0"}}, false},
        {"the file first, the folder's entries after it", {{0, "d6/e12"}}, false},
        {"a file named as the start of a folder's name", {{9998, "d0/e"}, {9997, "d0/e0x"}}, true},
        {"a folder's name as a file in another folder", {{9998, "d0/e0/d1"}}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < 10000; ++i) files.push_back(fmt::format("d{}/e{}/f{}.bin", i % 7, i % 13, i));
        for (const auto& [i, path] : c.paths) files[i] = path;
        const std::vector<std::string_view> views(files.begin(), files.end());
        EXPECT_EQ(paths_independent(views), c.independent) << c.what;
    }
    const std::vector<std::string_view> one{"bin/game"};
    EXPECT_TRUE(paths_independent(one));
    EXPECT_TRUE(paths_independent({}));
}

// Folder entries, as an archive lists them: a file may not stand where one is, nor where
// one needs a folder; folder entries among themselves never meet.
TEST(PathsIndependent, FolderEntriesNeedTheirPlaceFree) {
    struct Case {
        const char* what;
        std::vector<std::string_view> files, folders;
        bool independent;
    };
    const std::vector<Case> cases = {
        {"files inside the folders", {"a/f", "b/c/g"}, {"a", "b", "b/c"}, true},
        {"a folder listed twice", {"a/f"}, {"a", "a"}, true},
        {"an empty folder beside the files", {"a/f"}, {"e"}, true},
        {"a file where a folder entry stands", {"a/f", "e"}, {"e"}, false},
        {"a file where a folder entry stands, written apart", {"a/f", "e"}, {"./e/"}, false},
        {"a file where a folder entry needs a folder", {"a"}, {"a/b"}, false},
        {"a file named as the start of a folder's name", {"a"}, {"ab/c"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_independent(c.files, c.folders), c.independent) << c.what;
}

}  // namespace
}  // namespace qh
