// Serves the embedded page and its IPC on 127.0.0.1 for browser tests and tools. Runs the
// setup hook like the launcher, then prints the URL to open as the first line of stdout and
// serves until interrupted (or a command asks the application to exit).
//
//   quillhaven-ui-bridge [--port N]
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/context.hpp"
#include "command/dispatch.hpp"
#include "platform/opener.hpp"
#include "shell/loopback/loopback.hpp"
#include "shell/setup_hook.hpp"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: quillhaven-ui-bridge [--port N]\n");
            return 2;
        }
    }

    // Signals are taken by one thread with sigwait; every other thread keeps them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const qh::AppContext context = qh::generate_context(qh::embedded_assets());
    std::atomic<int> exit_code{0};
    qh::shell::loopback::LoopbackBridge* running = nullptr;
    qh::shell::HostOps ops;
    ops.open = [](const std::string& target) { return qh::platform::open_with_default_handler(target); };
    ops.exit = [&](int code) {
        exit_code = code;
        if (running) running->stop();
    };

    auto bridge = qh::shell::loopback::LoopbackBridge::start(context, ops, qh::handle_invoke, port);
    if (!bridge) {
        std::fprintf(stderr, "%s\n", bridge.error().display().c_str());
        return 1;
    }
    running = bridge->get();
    if (auto setup = qh::shell::run_setup_hook(running->bridge()->app()); !setup) {
        std::fprintf(stderr, "%s\n", qh::shell::setup_fault_message(setup.error()).c_str());
        return 1;
    }
    std::printf("%s\n", running->url().c_str());
    std::fflush(stdout);

    std::thread([&signals, running] {
        int sig = 0;
        sigwait(&signals, &sig);
        running->stop();
    }).detach();
    running->wait();
    // Dropping the shared state flushes the log; detached command threads keep what they hold.
    running->bridge()->state().clear();
    std::fflush(stdout);
    std::_Exit(exit_code.load());
}
