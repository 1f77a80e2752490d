// get_data_size's folder walk against `du -s` over the same three folders of a data root
// holding many small files in nested folders, some of them hard links between store and
// versions (as packaged installs leave them).
//   bench_data_size --dir DIR [--files N] [--rounds R] [--warm-only]
// Both sides run as child processes, alternated; the medians and their ratio are printed,
// warm (caches as the previous run left them) and, where the machine lets us drop the file
// system's caches, cold. Exits non-zero when the walk's total is not the bytes written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/data_size.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_data_size: %s\n", what.c_str());
    std::exit(1);
}

void write_file(const fs::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    if (!out) die("cannot write " + p.string());
    std::string body(size, 'q');
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Lays out `files` names under root: a fifth are store objects hard-linked into one version,
// the rest plain files of several versions in folders three levels deep. Returns the bytes a
// correct walk must count (each store object once).
std::uint64_t make_tree(const fs::path& root, std::uint64_t files) {
    const std::uint64_t stamp_size = files;
    const fs::path stamp = root / ".tree-files";
    if (fs::exists(stamp)) {
        std::ifstream in(stamp);
        std::uint64_t n = 0, bytes = 0;
        in >> n >> bytes;
        if (n == stamp_size && bytes > 0) return bytes;
    }
    fs::remove_all(root);
    std::uint64_t bytes = 0, made = 0;
    const std::uint64_t linked = files / 5;
    for (std::uint64_t i = 0; i < linked / 2; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(i % 256));
        const fs::path object = root / "store" / hex / ("object-" + std::to_string(i));
        fs::create_directories(object.parent_path());
        const std::size_t size = 100 + (i * 37) % 8000;
        write_file(object, size);
        bytes += size;
        const fs::path link = root / "versions" / "2.0.0" / "packs" / std::to_string(i % 50) / ("f" + std::to_string(i));
        fs::create_directories(link.parent_path());
        fs::create_hard_link(object, link);
        made += 2;
    }
    for (std::uint64_t i = 0; made < files; ++i, ++made) {
        const fs::path file = root / "versions" / ("1." + std::to_string(i % 4) + ".0") / std::to_string((i / 4) % 10) /
                              std::to_string((i / 40) % 10) / std::to_string((i / 400) % 100) / ("f" + std::to_string(i));
        fs::create_directories(file.parent_path());
        const std::size_t size = (i * 131) % 6000;
        write_file(file, size);
        bytes += size;
    }
    fs::create_directories(root / "downloads");
    write_file(root / "downloads" / "1.3.0-0123456789abcdef.archive.part", 65536);
    bytes += 65536;
    std::ofstream(stamp) << files << " " << bytes << "\n";
    return bytes;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    std::string out;
};

Run run_child(const std::vector<std::string>& argv) {
    int pipe_fd[2];
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fd[1]);
    Run r;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return r;
}

bool drop_caches() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    if (!out) return false;
    out << "3\n";
    out.flush();
    return static_cast<bool>(out);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    std::uint64_t files = 50000;
    int rounds = 9;
    fs::path walk_root;
    bool warm_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--dir") dir = value();
        else if (a == "--files") files = std::stoull(value());
        else if (a == "--rounds") rounds = std::stoi(value());
        else if (a == "--walk") walk_root = value();
        else if (a == "--warm-only") warm_only = true;
        else die("unknown option " + a);
    }
    if (!walk_root.empty()) {  // the launcher's side, in a process of its own like du
        qh::DataSizeCache cache;
        std::printf("%llu\n", static_cast<unsigned long long>(qh::data_size_cached(cache, walk_root)));
        return 0;
    }
    if (dir.empty() || rounds < 1) die("usage: bench_data_size --dir DIR [--files N] [--rounds R]");
    const std::uint64_t expected = make_tree(dir, files);

    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find myself");
    const std::vector<std::string> ours = {std::string(self, static_cast<std::size_t>(n)), "--walk", dir.string()};
    const std::vector<std::string> du = {"du", "-s", (dir / "versions").string(), (dir / "store").string(),
                                         (dir / "downloads").string()};

    const Run check = run_child(ours);
    if (std::stoull(check.out) != expected)
        die("the walk counted " + check.out + " bytes, the tree holds " + std::to_string(expected));
    run_child(du);

    // Dropping the caches slows everyone else on the machine: never in the quick mode.
    const bool cold_possible = !warm_only && drop_caches();
    for (const bool cold : {false, true}) {
        if (cold && !cold_possible) {
            std::printf("data_size cold: not measured (%s)\n",
                        warm_only ? "--warm-only" : "the file system's caches cannot be dropped here");
            continue;
        }
        std::vector<double> a, b;
        long peak = 0;
        for (int r = 0; r < rounds; ++r) {
            if (cold) drop_caches();
            const Run x = run_child(ours);
            if (cold) drop_caches();
            const Run y = run_child(du);
            a.push_back(x.seconds);
            b.push_back(y.seconds);
            peak = std::max(peak, x.peak_kib);
        }
        std::printf("data_size %-4s %llu files  launcher %.4f s  du -s %.4f s  ratio %.3f  launcher peak RSS %ld KiB\n",
                    cold ? "cold" : "warm", static_cast<unsigned long long>(files), median(a), median(b),
                    median(a) / median(b), peak);
    }
    return 0;
}
