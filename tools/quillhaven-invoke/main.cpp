// quillhaven-invoke COMMAND [ARGS_JSON] [COMMAND [ARGS_JSON]]...
//
// Runs setup_app on the real data root, then the commands one after another through
// handle_invoke, exactly as the page would, in one process that shares its state. Channel
// messages are printed as {"channel":<n>,"message":...}, each call's answer as
// {"command":"<name>","resolve":...} or {"command":"<name>","reject":...}. The pseudo-command
// `wait {"ms":N}` pauses. An argument text "@<command>.<key>" stands for member <key> of the
// last answer of <command> in this run (for ids that the back end makes, such as a started
// server's "@start_dedicated_server.server_id"). Exit status: 0 all resolved, 1 a call was
// rejected, 2 set-up failed. A command that asks the launcher to exit (uninstall, self-update)
// ends the run as it ends the window: once the exit request comes, after that call's answer,
// with the requested status.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/app.hpp"
#include "command/dispatch.hpp"
#include "app/setup.hpp"
#include "shell/ipc.hpp"

extern char** environ;

namespace qh {
namespace {

std::mutex g_out;

void print_line(const OrderedJson& j) {
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class InvokeApp : public AppHandle {
public:
    StateRegistry& state() override { return state_; }

    bool send_channel(ChannelId id, const OrderedJson& message) override {
        OrderedJson line = OrderedJson::object();
        line["channel"] = id;
        line["message"] = message;
        print_line(line);
        return true;
    }

    // The desktop's default handler, started with an argument vector (never a shell).
    Status open_with_default(const std::string& target) override {
        std::string program = "xdg-open";
        std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
        if (rc != 0) return fail(LauncherError::io_errno(rc));
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
        return {};
    }

    void request_exit(int code) override {
        exit_code_.store(code);
        exit_requested_.store(true);
    }
    void exit_scheduled() override { exit_scheduled_.store(true); }

    bool exit_requested() const { return exit_requested_.load(); }
    bool exit_scheduled_flag() const { return exit_scheduled_.load(); }
    int exit_code() const { return exit_code_.load(); }

private:
    StateRegistry state_;
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> exit_scheduled_{false};
    std::atomic<int> exit_code_{0};
};

// Replaces every argument text "@<command>.<key>" with that member of an earlier answer;
// texts that name no such member stay as they are.
void substitute_answers(nlohmann::json& value, const std::map<std::string, OrderedJson>& answers) {
    if (value.is_object() || value.is_array()) {
        for (auto& item : value) substitute_answers(item, answers);
        return;
    }
    if (!value.is_string()) return;
    const std::string text = value.get<std::string>();
    const auto dot = text.find('.');
    if (!text.starts_with("@") || dot == std::string::npos) return;
    const auto answer = answers.find(text.substr(1, dot - 1));
    if (answer == answers.end() || !answer->second.is_object()) return;
    const auto member = answer->second.find(text.substr(dot + 1));
    if (member != answer->second.end()) value = nlohmann::json::parse(member->dump());
}

struct Step {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::map<std::string, std::string> arg_faults;
};

// Ends the process the way the window's exit does: the log is flushed, tasks still running
// are not waited for.
[[noreturn]] int finish(InvokeApp& app, int code) {
    app.state().clear();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

int usage(const std::string& problem) {
    std::cerr << "quillhaven-invoke: " << problem << "\n"
              << "usage: quillhaven-invoke COMMAND [ARGS_JSON] [COMMAND [ARGS_JSON]]...\n";
    return 2;
}

int run(int argc, char** argv) {
    std::vector<Step> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("{")) {
            if (steps.empty()) return usage("arguments given before any command: " + a);
            // The text is read as the window reads a page call, so a repeated key is refused
            // here as it is there, not settled by the parser keeping the last.
            auto parsed = shell::parse_page_call(R"({"call":1,"cmd":"invoke","args":)" + a + "}");
            if (!parsed) return usage("not a JSON object: " + a);
            steps.back().args = std::move(parsed->args);
            steps.back().arg_faults = std::move(parsed->arg_faults);
        } else {
            steps.push_back({a});
        }
    }
    if (steps.empty()) return usage("no command given");

    auto app = std::make_shared<InvokeApp>();
    if (auto ok = setup_app(*app); !ok) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << ok.error().display() << "\n";
        return 2;
    }

    int status = 0;
    std::map<std::string, OrderedJson> answers;
    for (auto& step : steps) {
        substitute_answers(step.args, answers);
        if (app->exit_requested()) break;
        if (step.command == "wait") {
            const auto it = step.args.find("ms");
            const long long ms = it != step.args.end() && it->is_number_integer() ? it->get<long long>() : 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
            while (std::chrono::steady_clock::now() < until && !app->exit_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        auto answer = std::make_shared<std::promise<std::pair<bool, OrderedJson>>>();
        auto future = answer->get_future();
        auto once = std::make_shared<std::once_flag>();
        InvokeCall call;
        call.command = step.command;
        call.args = step.args;
        call.arg_faults = step.arg_faults;
        call.app = app;
        call.resolve = [answer, once](const OrderedJson& v) { std::call_once(*once, [&] { answer->set_value({true, v}); }); };
        call.reject = [answer, once](const OrderedJson& v) { std::call_once(*once, [&] { answer->set_value({false, v}); }); };
        std::pair<bool, OrderedJson> result;
        if (handle_invoke(std::move(call))) {
            // The window goes away on an exit request even while a call runs; so does this run.
            while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (app->exit_requested()) return finish(*app, app->exit_code());
            }
            result = future.get();
        } else {
            result = {false, OrderedJson(fmt::format("Command {} not found", step.command))};
        }
        OrderedJson line = OrderedJson::object();
        line["command"] = step.command;
        line[result.first ? "resolve" : "reject"] = std::move(result.second);
        print_line(line);
        if (result.first) answers[step.command] = line["resolve"];
        if (!result.first) status = 1;
    }
    // An exit that a command scheduled is waited for, as the window would stay until it comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app->exit_scheduled_flag() && !app->exit_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (app->exit_requested()) return finish(*app, app->exit_code());
    // Dropping the state flushes the log writer.
    app->state().clear();
    return status;
}

}  // namespace
}  // namespace qh

int main(int argc, char** argv) { return qh::run(argc, argv); }
