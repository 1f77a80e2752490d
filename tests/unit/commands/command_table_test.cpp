#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command/dispatch.hpp"

namespace qh {
namespace {

// Every command with the keys its arguments are read from, in reading order; "key?" is optional.
// The page and the back end must agree on these names: a command added, dropped or renamed, or a
// key changed, is a change to what the page sends and is made here too.
const std::map<std::string, std::vector<std::string>> kExpected = {
    {"get_config", {}},
    {"set_manifest_url", {"url"}},
    {"set_channel", {"channel"}},
    {"set_last_played", {"version?"}},
    {"set_use_steam", {"enabled"}},
    {"fetch_manifest", {"force"}},
    {"get_cached_manifest", {}},
    {"list_installed", {}},
    {"list_available", {}},
    {"install_version", {"version", "onEvent"}},
    {"cancel_install", {"version"}},
    {"verify_version", {"version"}},
    {"repair_version", {"version", "onEvent"}},
    {"delete_version", {"version"}},
    {"launch_version", {"version", "extraArgs?"}},
    {"is_running", {"version"}},
    {"list_running", {}},
    {"game_exit", {"version"}},
    {"open_install_folder", {"version"}},
    {"open_logs_folder", {}},
    {"open_versions_folder", {}},
    {"get_paths", {}},
    {"get_data_size", {}},
    {"uninstall_launcher", {"removeData"}},
    {"create_diagnostics_bundle", {}},
    {"check_launcher_update", {}},
    {"apply_launcher_update", {"onEvent?"}},
    {"start_dedicated_server", {"profile"}},
    {"stop_dedicated_server", {"serverId", "graceful", "graceSeconds?"}},
    {"list_dedicated_servers", {}},
    {"dedicated_server_exit", {"serverId"}},
    {"query_dedicated_server", {"serverId"}},
    {"kick_player", {"serverId", "peerId"}},
    {"broadcast_message", {"serverId", "message"}},
    {"list_server_profiles", {}},
    {"save_server_profile", {"profile"}},
    {"delete_server_profile", {"name"}},
};

// The keys a command's wrapper reads, asked of the wrapper itself; nothing runs.
std::vector<std::string> keys_of(const CommandEntry& entry) {
    std::vector<std::string> keys;
    InvokeCall call;
    call.command = std::string(entry.name);
    call.list_keys = &keys;
    call.resolve = [&](const OrderedJson&) { ADD_FAILURE() << entry.name << " ran while listing its keys"; };
    call.reject = call.resolve;
    entry.handler(std::move(call));
    return keys;
}

TEST(CommandTableTest, HoldsExactlyTheCommandsAndTheirArgumentKeys) {
    std::map<std::string, std::vector<std::string>> actual;
    for (const auto& e : command_table()) {
        ASSERT_NE(e.handler, nullptr) << e.name;
        EXPECT_TRUE(actual.emplace(std::string(e.name), keys_of(e)).second) << "listed twice: " << e.name;
    }
    for (const auto& [name, keys] : kExpected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing from the table: " << name;
            continue;
        }
        EXPECT_EQ(it->second, keys) << name;
    }
    for (const auto& [name, keys] : actual) {
        EXPECT_TRUE(kExpected.contains(name)) << "not expected: " << name;
    }
}

// What the page sends, read from its wrappers in ui/src/lib/api.ts: for each invoke<T>("name", {...})
// and withProgress<R, E>("name", {...}, onEvent) the keys of the argument object (withProgress adds
// the channel as onEvent).
std::map<std::string, std::set<std::string>> page_calls() {
    const std::string path = std::string(QH_SOURCE_DIR) + "/ui/src/lib/api.ts";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    static const std::regex call(R"re(\b(invoke|withProgress)\s*(?:<[^(]*?>)?\(\s*"([^"]+)"\s*,\s*\{)re");
    static const std::regex key(R"re(^\s*([A-Za-z_$][\w$]*)\s*(:|$))re");
    std::map<std::string, std::set<std::string>> calls;
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
        std::set<std::string>& keys = calls[(*it)[2].str()];
        if ((*it)[1].str() == "withProgress") keys.insert("onEvent");
        // The object's top-level entries, up to its closing brace.
        std::size_t i = static_cast<std::size_t>(it->position(0) + it->length(0));
        int depth = 0;
        std::string entry;
        auto take = [&] {
            std::smatch m;
            if (std::regex_search(entry, m, key)) {
                keys.insert(m[1].str());
            } else if (entry.find_first_not_of(" \n\t") != std::string::npos) {
                ADD_FAILURE() << "cannot read the argument entry `" << entry << "` of " << (*it)[2].str();
            }
            entry.clear();
        };
        for (; i < source.size(); ++i) {
            const char c = source[i];
            if (depth == 0 && (c == ',' || c == '}')) {
                take();
                if (c == '}') break;
                continue;
            }
            if (c == '{' || c == '(' || c == '[') ++depth;
            if (c == '}' || c == ')' || c == ']') --depth;
            entry += c;
        }
    }
    return calls;
}

TEST(CommandTableTest, ThePageCallsOnlyTableCommandsWithTheirKeys) {
    const auto page = page_calls();
    // Both forms of call are read, with their keys; a miss here means the reading no longer fits
    // the page.
    ASSERT_TRUE(page.contains("get_config") && page.contains("install_version") &&
                page.contains("stop_dedicated_server"));
    EXPECT_EQ(page.at("stop_dedicated_server"), (std::set<std::string>{"serverId", "graceful", "graceSeconds"}));
    EXPECT_EQ(page.at("install_version"), (std::set<std::string>{"version", "onEvent"}));

    std::map<std::string, std::vector<std::string>> table;
    for (const auto& e : command_table()) table.emplace(std::string(e.name), keys_of(e));
    for (const auto& [name, sent] : page) {
        // The shell answers its own "plugin:" commands before the table (tested with the shell).
        if (name.starts_with("plugin:")) continue;
        auto it = table.find(name);
        if (it == table.end()) {
            ADD_FAILURE() << "the page calls " << name << ", which the back end lacks";
            continue;
        }
        std::set<std::string> read;
        for (std::string k : it->second) {
            const bool optional = k.ends_with('?');
            if (optional) k.pop_back();
            read.insert(k);
            EXPECT_TRUE(optional || sent.contains(k)) << name << ": the page never sends the required key " << k;
        }
        for (const auto& k : sent) EXPECT_TRUE(read.contains(k)) << name << ": the back end never reads the key " << k;
    }
}

}  // namespace
}  // namespace qh
