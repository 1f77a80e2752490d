// Collects the progress events of one call, as the page would see them.
#pragma once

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
    // The sequence with repeated "downloading" progress in between folded away: only the
    // first and the last of each run stay.
    std::vector<std::string> dumps() const {
        std::vector<std::string> out;
        const auto l = all();
        for (std::size_t i = 0; i < l.size(); ++i) {
            const bool dl = l[i]["type"] == "downloading";
            const bool prev_dl = i > 0 && l[i - 1]["type"] == "downloading";
            const bool next_dl = i + 1 < l.size() && l[i + 1]["type"] == "downloading";
            if (dl && prev_dl && next_dl) continue;
            out.push_back(l[i].dump());
        }
        return out;
    }
};

}  // namespace qh::testing
