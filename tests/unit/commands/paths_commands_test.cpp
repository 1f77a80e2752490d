/*
 * Runs the path commands through handle_invoke against a temporary root and a handle that records
 * what would be opened. The fixture registers AppPaths in the handle's state, then `call` sends
 * one command and blocks until it resolves or rejects. Tests read both the answer and the list of
 * opened targets, which builds up over the calls of one test. The lossy text conversion behind
 * displayed paths is tested directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "commands/paths.hpp"
#include "command/dispatch.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An application handle whose opener records targets, or fails with a set text.
class FakeApp : public AppHandle {
public:
    StateRegistry& state() override { return state_; }
    bool send_channel(ChannelId, const OrderedJson&) override { return false; }
    // The target is recorded before the set error is returned, so a failed open shows up in
    // `opened` as well.
    Status open_with_default(const std::string& target) override {
        opened.push_back(target);
        if (!open_error.empty()) return fail(LauncherError::other(open_error));
        return {};
    }
    void request_exit(int) override {}
    std::vector<std::string> opened;
    std::string open_error;

private:
    StateRegistry state_;
};

struct Answer {
    bool resolved = false;
    json value;
};

class PathCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<FakeApp>();
        app_->state().manage(std::make_shared<AppPaths>(AppPaths{root_}));
    }

    // The callbacks may run on another thread, so `answer` is written and read under the mutex. A
    // command that gives no answer within ten seconds comes back as a rejection with the text "no
    // answer".
    Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answer> answer;
        InvokeCall c;
        c.command = command;
        c.args = std::move(args);
        c.app = app_;
        c.resolve = [&](const OrderedJson& v) {
            // Notifying with the lock held means `call` cannot return, and destroy the condition
            // variable, while notify_all is still running.
            std::lock_guard lock(m);
            answer = Answer{true, v};
            cv.notify_all();
        };
        c.reject = [&](const OrderedJson& v) {
            std::lock_guard lock(m);
            answer = Answer{false, v};
            cv.notify_all();
        };
        EXPECT_TRUE(handle_invoke(std::move(c))) << command;
        std::unique_lock lock(m);
        // The predicate is tested before the first wait, so an answer that came before this line
        // is not missed.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
        return answer.value_or(Answer{false, "no answer"});
    }

    qh::testing::TempDir tmp_;
    fs::path root_ = tmp_.path();
    std::shared_ptr<FakeApp> app_;
};

TEST_F(PathCommands, GetPathsNamesTheRootAndItsFolders) {
    auto a = call("get_paths");
    ASSERT_TRUE(a.resolved) << a.value;
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(a.value.dump(), json({{"root", root_.string()},
                                    {"versions_dir", root_.string() + "/versions"},
                                    {"logs_dir", root_.string() + "/logs"}})
                                  .dump());
}

TEST(LossyPathText, ReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(lossy_path_text("/home/zoë/data"), "/home/zoë/data");
    // The literal is split because a hex escape takes every hex digit that follows, and `b` is
    // one.
    EXPECT_EQ(lossy_path_text(std::string("/a\xff" "b")), "/a\xEF\xBF\xBD" "b");
    // Each bad byte gives its own U+FFFD: two here, three for the surrogate and two for the cut
    // sequence, not one for a whole sequence.
    EXPECT_EQ(lossy_path_text(std::string("/\xC0\xAF")), "/\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
    EXPECT_EQ(lossy_path_text(std::string("/\xED\xA0\x80")), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_path_text(std::string("/\xE2\x82")), "/\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST_F(PathCommands, OpenFolders) {
    // The versions folder is made again when it was deleted by hand.
    auto a = call("open_versions_folder");
    ASSERT_TRUE(a.resolved) << a.value;
    // Success has no value to report, so the command resolves with null.
    EXPECT_TRUE(a.value.is_null());
    EXPECT_TRUE(fs::is_directory(root_ / "versions"));

    // The logs folder is not created: the opener's failure is the answer.
    app_->open_error = "No such file or directory (os error 2)";
    a = call("open_logs_folder");
    EXPECT_FALSE(a.resolved);
    // The command puts "open_path: " before the opener's own text.
    EXPECT_EQ(a.value, json({{"kind", "other"}, {"message", "open_path: No such file or directory (os error 2)"}}));
    EXPECT_FALSE(fs::exists(root_ / "logs"));
    app_->open_error.clear();

    // A version with slashes and dots names its sanitised folder; the error shows it unchanged.
    a = call("open_install_folder", {{"version", "../1.0/beta"}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, json({{"kind", "not_installed"}, {"message", "Version '../1.0/beta' is not installed"}}));
    // Each slash becomes an underscore while dots stay, so "../1.0/beta" is the single folder name
    // ".._1.0_beta" and cannot climb out of the versions folder.
    fs::create_directories(root_ / "versions" / ".._1.0_beta");
    a = call("open_install_folder", {{"version", "../1.0/beta"}});
    ASSERT_TRUE(a.resolved) << a.value;

    // Three targets for four calls: the failed logs open was recorded, but the first install
    // folder call was rejected before it reached the opener.
    EXPECT_EQ(app_->opened, (std::vector<std::string>{(root_ / "versions").string(), (root_ / "logs").string(),
                                                      (root_ / "versions" / ".._1.0_beta").string()}));

    // Empty braces pass null here, not the default empty object. With no version to read, the
    // rejection is a plain string instead of an object with kind and message.
    a = call("open_install_folder", {});
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.value.is_string());
}

}  // namespace
}  // namespace qh
