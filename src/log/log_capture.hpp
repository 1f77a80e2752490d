// For tests: collects the file lines of every event emitted (on any thread) while it lives,
// instead of the installed sink. One capture at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qh::log {

class LogCapture {
public:
    // `filter`: the directives in force during the capture.
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far, without their line feeds.
    std::vector<std::string> lines() const;
    // How many lines contain `text`.
    std::size_t count(std::string_view text) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qh::log
