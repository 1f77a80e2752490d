// Serves a release folder over HTTPS on 127.0.0.1 until SIGINT or SIGTERM.
//   quillhaven-release-server --root DIR [--tls-dir DIR] [--port N] [--prefix /p/]
//       [--port-file FILE] [--request-log FILE] [--count-requests] [--delay-ms N]
//       [fault options, see --help]
// Prints "listening <base-url> ca=<ca.pem>" once it accepts connections. --request-log appends
// one line per answered request; --count-requests prints "requests <n> <path>" per path at exit.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pthread.h>
#include <signal.h>

#include "release_server/release_server.hpp"
#include "../common/option_number.hpp"

namespace {

// Goes to standard error, also for --help, so standard output carries only the listening line and
// the request counts.
void usage() {
    std::cerr << "usage: quillhaven-release-server --root DIR [--tls-dir DIR] [--port N] [--prefix /p/]\n"
                 "         [--port-file FILE] [--request-log FILE] [--count-requests] [--delay-ms N]\n"
                 "         [--fault-path TEXT] [--fault-times N] [--cut-after N]\n"
                 "         [--stall-after N] [--stall-seconds S] [--wrong-bytes] [--answer-416]\n"
                 "         [--no-etag] [--chunked] [--status-500] [--content-length N] [--endless]\n"
                 "--delay-ms waits N ms before answering each request. Connections are kept alive.\n"
                 "Clients trust the server with SSL_CERT_FILE=<tls-dir>/ca.pem.\n";
}

// Binds the tool's name for the shared number parser. The caller names T to suit the field, such
// as int for the port and a 64-bit count for byte offsets.
template <class T>
T num(std::string_view option, const std::string& text) {
    return qh::tools::number_option<T>("quillhaven-release-server", option, text);
}

}  // namespace

int main(int argc, char** argv) {
    qh::testing::ReleaseServer::Options opts;
    qh::testing::Faults faults;
    // Set by every fault option, so that the server is given faults only when at least one was
    // asked for.
    bool any_fault = false;
    std::string port_file, request_log;
    bool count_requests = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument as it stands and moves i past it, so the loop doesn't read it as
        // an option. An option that needs a value but comes last ends the tool with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // In the fault options the comma joins two assignments into one statement, so both belong
        // to the same branch. An option given twice keeps its last value.
        if (a == "--root") opts.root = value();
        else if (a == "--tls-dir") opts.tls_dir = value();
        else if (a == "--port") opts.port = num<int>(a, value());
        else if (a == "--prefix") opts.prefix = value();
        else if (a == "--port-file") port_file = value();
        else if (a == "--request-log") request_log = value();
        else if (a == "--count-requests") count_requests = true;
        else if (a == "--delay-ms") opts.request_delay = std::chrono::milliseconds(num<long long>(a, value()));
        else if (a == "--fault-path") faults.path_contains = value(), any_fault = true;
        else if (a == "--fault-times") faults.times = num<int>(a, value()), any_fault = true;
        else if (a == "--cut-after") faults.cut_after = num<std::uint64_t>(a, value()), any_fault = true;
        else if (a == "--stall-after") faults.stall_after = num<std::uint64_t>(a, value()), any_fault = true;
        else if (a == "--stall-seconds") faults.stall_seconds = num<double>(a, value()), any_fault = true;
        else if (a == "--wrong-bytes") faults.wrong_bytes = true, any_fault = true;
        else if (a == "--answer-416") faults.answer_416 = true, any_fault = true;
        else if (a == "--no-etag") faults.no_etag = true, any_fault = true;
        else if (a == "--chunked") faults.chunked = true, any_fault = true;
        else if (a == "--status-500") faults.status_500 = true, any_fault = true;
        else if (a == "--content-length") faults.content_length = num<std::uint64_t>(a, value()), any_fault = true;
        else if (a == "--endless") faults.endless = true, any_fault = true;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "unknown option " << a << "\n";
            usage();
            return 2;
        }
    }
    if (opts.root.empty()) {
        usage();
        return 2;
    }
    // A root of /srv/releases gives /srv/releases-tls, next to the folder being served.
    if (opts.tls_dir.empty()) opts.tls_dir = opts.root.parent_path() / (opts.root.filename().string() + "-tls");
    try {
        // Block the stop signals in every thread, then wait for one on the main thread.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Has to come before the server is made: a new thread inherits the mask of the one that
        // starts it, and an unblocked SIGTERM would end the process before the counts are printed.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        std::ofstream log;
        // The log and its mutex are declared before the server and so outlive it, which the
        // callback needs as it holds them by reference.
        std::mutex log_mutex;
        if (!request_log.empty()) {
            log.open(request_log, std::ios::app);
            if (!log) throw std::runtime_error("cannot open the request log " + request_log);
            opts.on_request = [&](const qh::testing::RequestRecord& r) {
                std::lock_guard lock(log_mutex);
                // The lock keeps lines from mixing if requests are answered on several threads,
                // and endl flushes, so the log can be followed while the server runs.
                log << qh::testing::request_log_line(r) << std::endl;
            };
        }
        qh::testing::ReleaseServer server(opts);
        // Set before the address is announced, so a client that waits for the listening line meets
        // the faults from its first request.
        if (any_fault) server.set_faults(faults);
        // Asks the server for its port instead of repeating the option. The temporary stream
        // closes at the end of the statement, so the file is written before the listening line
        // appears.
        if (!port_file.empty()) std::ofstream(port_file) << server.port() << "\n";
        // Flushed at once, because a script reading this through a pipe waits for the line.
        std::cout << "listening " << server.base_url() << " ca=" << server.tls().ca.string() << std::endl;
        int sig = 0;
        // Takes the blocked signal as a plain return value, so the shutdown below is ordinary code
        // and not a signal handler.
        sigwait(&stop_signals, &sig);
        server.stop();
        // Counted after the stop, from the requests the server recorded.
        if (count_requests)
            for (const auto& [path, n] : qh::testing::count_requests_by_path(server.requests()))
                std::cout << "requests " << n << " " << path << "\n";
    } catch (const std::exception& e) {
        // Failures while starting or running give status 1, apart from the 2 used for a wrong
        // command line.
        std::cerr << "quillhaven-release-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
