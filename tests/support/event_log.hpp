// Collects the progress events of one call, as the page would see them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qh::testing {

struct EventLog {
    using Json = nlohmann::ordered_json;

    mutable std::mutex mutex;
    std::vector<Json> list;
    bool closed = false;                     // the page's channel is gone: every send fails
    std::function<void(const Json&)> on_event;  // runs after each delivered event

    std::function<Status(const Json&)> sink() {
        return [this](const Json& j) {
            {
                std::lock_guard lock(mutex);
                if (closed) return Status(fail(LauncherError::other("channel 7 was dropped by the page")));
                list.push_back(j);
            }
            if (on_event) on_event(j);
            return Status{};
        };
    }
    std::vector<Json> all() const {
        std::lock_guard lock(mutex);
        return list;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e["type"]);
        return out;
    }
    std::vector<Json> of(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : all())
            if (e["type"] == type) out.push_back(e);
        return out;
    }
    // The sequence with each run of progress ("downloading", "extracting") folded to its first
    // and last event: how many come between depends on the machine's speed, not on the code.
    // What is folded away must rise towards the run's end under one total; when it does not,
    // a marker takes its place so that a comparison of the sequence fails and shows it.
    std::vector<std::string> dumps() const {
        std::vector<std::string> out;
        const auto l = all();
        for (std::size_t i = 0; i < l.size();) {
            std::size_t end = i + 1;
            if (progress(l[i]))
                while (end < l.size() && l[end]["type"] == l[i]["type"]) ++end;
            out.push_back(l[i].dump());
            if (end - i >= 2) {
                for (std::size_t k = i + 1; k < end; ++k)
                    if (!follows(l[k - 1], l[k])) out.push_back("<out of order: " + l[k].dump() + ">");
                out.push_back(l[end - 1].dump());
            }
            i = end;
        }
        return out;
    }

private:
    static bool progress(const Json& e) { return e["type"] == "downloading" || e["type"] == "extracting"; }
    static const char* count_key(const Json& e) { return e["type"] == "downloading" ? "downloaded" : "file_index"; }
    static bool follows(const Json& before, const Json& after) {
        const char* key = count_key(after);
        return after.value("total", Json()) == before.value("total", Json()) && after.contains(key) &&
               before.contains(key) && after[key].get<std::uint64_t>() >= before[key].get<std::uint64_t>();
    }
};

}  // namespace qh::testing
