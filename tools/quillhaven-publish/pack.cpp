/*
 * Turns a walked build folder into one of three forms: a zip deflated in parallel, a 7z made by
 * the 7zz program, or a store of files named by their SHA-256. For the zip, numbered chunk jobs
 * fill a ring of slots while the calling thread consumes them in order and alone touches the
 * writer. The object store lets workers take whole files in turn and share a set of claimed
 * digests under one lock. The sizes taken by the walk are held against what is read or packed. A
 * failure in a worker is kept and thrown again on the calling thread.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "archive/extractor.hpp"
#include "archive/zip_writer.hpp"
#include "data/paths.hpp"
#include "net/sha256.hpp"
#include "platform/fd.hpp"
#include "publish.hpp"

extern char** environ;

namespace publish {
namespace {

using qh::platform::Fd;

std::string errno_text() { return std::strerror(errno); }

// Returns an open descriptor or throws, so callers need no check of their own. O_NOFOLLOW makes
// the open fail if the file itself was replaced by a link after the walk.
Fd open_input(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw Refusal(qh::lossy_path_text(path) + ": cannot open: " + errno_text());
    return fd;
}

// Reads exactly `size` bytes at `offset`; a file that shrank since the walk is refused.
void read_at(int fd, char* out, std::size_t size, std::uint64_t offset, const fs::path& path) {
    // pread may give fewer bytes than asked, so each pass moves the pointer, the rest and the
    // offset on by what came. A size of zero, as for an empty file, returns without a read.
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Refusal(qh::lossy_path_text(path) + ": read failed: " + errno_text());
        if (n == 0) throw Refusal(qh::lossy_path_text(path) + ": the file shrank while it was being published");
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Workers that take numbered jobs in order, each at most `window` ahead of the one the caller
// consumes, so that memory stays bounded however large the build.
class OrderedJobs {
public:
    // The job runs on the worker threads, so whatever it refers to must outlive this object. The
    // threads start in the constructor's body, when all the members they use have been
    // initialised.
    OrderedJobs(std::size_t count, unsigned workers, std::size_t window, std::function<void(std::size_t)> job)
        : count_(count), window_(window), job_(std::move(job)) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }
    // Workers finish the job they are in and take no other; joining them here is what lets the
    // caller's slots and states be destroyed afterwards.
    ~OrderedJobs() {
        stop();
        for (auto& t : threads_) t.join();
    }
    // Waits for job `i`; rethrows the first failure of any job.
    void wait_done(std::size_t i) {
        // A slot's mark holds the job number plus one, so zero means that nothing was done there
        // yet. With a window of 8, jobs 1 and 9 share slot 1: the mark 2 stands for job 1, and a
        // wait for job 9 goes on until it reads 10. A failure wins even when job i itself is done.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || done_[i % window_] == i + 1; });
        if (failure_) std::rethrow_exception(failure_);
    }
    // Job `i` is consumed: its slot is free for job i + window.
    void release(std::size_t i) {
        // Must be called in job order and only once the slot's content is no longer needed, since
        // a worker may overwrite it as soon as the lock is dropped.
        std::lock_guard lock(mutex_);
        consumed_ = i + 1;
        changed_.notify_all();
    }
    // Doesn't wait for running jobs; it only wakes the idle workers so that they leave. The
    // destructor calls it too, so a second call must do no harm.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    std::size_t slot(std::size_t i) const { return i % window_; }

private:
    void run() {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex_);
                // With a window of 8 and nothing consumed, jobs 0 to 7 may start and job 8 sleeps
                // until job 0 is released. That keeps two live jobs from ever sharing a slot.
                changed_.wait(lock, [&] { return stopping_ || failure_ || next_ >= count_ || next_ < consumed_ + window_; });
                if (stopping_ || failure_ || next_ >= count_) return;
                i = next_++;
            }
            // The job runs without the lock, so that workers overlap. An exception leaving a
            // thread would end the process, so the first one is stored for wait_done, and the
            // other workers leave when they next look for a job.
            try {
                job_(i);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            done_[i % window_] = i + 1;
            changed_.notify_all();
        }
    }

    std::size_t count_, window_;
    std::function<void(std::size_t)> job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0, consumed_ = 0;
    // Sized from window_, which has to stay declared above it because members are initialised in
    // the order of their declaration.
    std::vector<std::size_t> done_ = std::vector<std::size_t>(window_, 0);
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

// A file's share of the deflate work: chunks deflated side by side, each primed with the 32 KiB
// before it and ended on a byte boundary (a sync flush), so that they join into one stream.
constexpr std::size_t kChunk = 4u << 20;
// Deflate can't refer back further than 32 KiB, so a longer dictionary would gain nothing.
constexpr std::size_t kDictionary = 32u << 10;

// A piece of one file, at most kChunk long. The length is zero only for an empty file, and last
// marks the piece that ends the file's deflate stream.
struct ZipChunk {
    std::size_t file;
    std::uint64_t offset;
    std::size_t length;
    bool last;
};

// One slot of the ring: the compressed bytes of a chunk with the CRC of its uncompressed bytes.
// The string is reused by later chunks.
struct ChunkOut {
    std::string data;
    std::uint32_t crc = 0;
};

class Deflater {
public:
    Deflater() {
        // Negative window bits select raw deflate without the zlib header and trailer, which is
        // the form a zip entry holds.
        if (deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Refusal("deflate: out of memory");
    }
    ~Deflater() { deflateEnd(&z_); }
    // Compresses one chunk in a single deflate call. The reset makes it independent of the chunk
    // this worker did before, so the dictionary is its only link to earlier bytes, and it has to
    // be set between the reset and the first deflate.
    void run(const char* dict, std::size_t dict_len, const char* in, std::size_t len, bool last, std::string& out) {
        deflateReset(&z_);
        if (dict_len) deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dict), static_cast<uInt>(dict_len));
        // The output must hold the whole result, as there is no loop to drain it. The 16 bytes on
        // top of the bound leave room for the marker a sync flush appends; the string is cut to
        // the real length afterwards.
        out.resize(deflateBound(&z_, len) + 16);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = static_cast<uInt>(len);
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        // Z_FINISH writes the final block and must report the end of the stream. Earlier chunks
        // must not do so, or a reader would stop there and miss the rest of the file.
        const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
        if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z_.avail_in != 0) throw Refusal("deflate failed");
        out.resize(out.size() - z_.avail_out);
    }

private:
    z_stream z_{};
};

void check(const qh::Status& s, const fs::path& out) {
    if (!s) throw Refusal(qh::lossy_path_text(out) + ": " + s.error().display());
}

}  // namespace

void pack_zip(const BuildTree& build, const fs::path& out, const PackOptions& options) {
    for (const auto& f : build.files)
        if (f.size > qh::kMaxZipEntryBytes)
            throw Refusal(fmt::format("{}: {} bytes is more than a zip entry without zip64 holds; publish it as 7z or packaged",
                                      qh::lossy_path_text(build.root / f.path), f.size));
    std::vector<ZipChunk> chunks;
    // The index of each file's first chunk. The chunks of a file lie side by side, so the writing
    // loop starts here and stops when the file number changes.
    std::vector<std::size_t> first_chunk(build.files.size());
    for (std::size_t i = 0; i < build.files.size(); ++i) {
        first_chunk[i] = chunks.size();
        const std::uint64_t size = build.files[i].size;
        std::uint64_t at = 0;
        // The body runs at least once, so an empty file still gets a chunk of length zero, which
        // yields a valid empty stream. A file of 9 MiB gives chunks of 4, 4 and 1 MiB, and one of
        // exactly 8 MiB gives two, the second marked last.
        do {
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
            chunks.push_back({i, at, len, at + len == size});
            at += len;
        } while (at < size);
    }

    // Four chunks per worker keep the others busy while the writer waits for a slow one. It bounds
    // the memory too: 8 workers give 32 slots.
    const std::size_t window = std::max<std::size_t>(4 * options.workers, 8);
    std::vector<ChunkOut> slots(window);
    struct WorkerState {
        Deflater deflater;
        std::string input;
        // SIZE_MAX matches no file index, so a worker's first chunk opens its file.
        std::size_t open_file = SIZE_MAX;
        Fd fd;
    };
    std::mutex states_mutex;
    // A deque, because growing it at the end leaves the existing elements in place and the
    // pointers held by the workers stay valid.
    std::deque<WorkerState> states;
    thread_local WorkerState* mine = nullptr;
    // Declared after the chunks, slots and states, so it is destroyed first and its threads are
    // joined while those still exist.
    OrderedJobs jobs(chunks.size(), options.workers, window, [&](std::size_t i) {
        WorkerState* me = mine;
        if (!me) {
            std::lock_guard lock(states_mutex);
            me = mine = &states.emplace_back();
        }
        const ZipChunk& c = chunks[i];
        const fs::path path = build.root / build.files[c.file].path;
        // A worker keeps its file open between chunks and opens again only when the next one
        // belongs to another file.
        if (me->open_file != c.file) {
            me->fd = open_input(path);
            me->open_file = c.file;
        }
        // The first chunk of a file has no dictionary. The second starts at 4 MiB, so the read
        // begins 32 KiB earlier and takes 4,227,072 bytes, with the chunk itself starting at index
        // 32,768.
        const std::size_t dict = static_cast<std::size_t>(std::min<std::uint64_t>(kDictionary, c.offset));
        me->input.resize(dict + c.length);
        read_at(me->fd.get(), me->input.data(), me->input.size(), c.offset - dict, path);
        if (c.last) {
            // Bytes past the walked size: the file grew while it was being published.
            char extra;
            if (::pread(me->fd.get(), &extra, 1, static_cast<off_t>(c.offset + c.length)) > 0)
                throw Refusal(qh::lossy_path_text(path) + ": the file grew while it was being published");
        }
        ChunkOut& o = slots[i % window];
        // Covers the chunk without its dictionary, whose bytes were already counted in the chunk
        // before.
        o.crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(me->input.data() + dict), c.length));
        me->deflater.run(me->input.data(), dict, me->input.data() + dict, c.length, c.last, o.data);
    });
    // mine points into `states`, which outlives every worker: each worker's pointer is set once.

    auto writer = qh::ZipWriter::create(out);
    if (!writer) throw Refusal(qh::lossy_path_text(out) + ": " + writer.error().display());
    Progress progress("packing the zip", build.total_bytes);
    try {
        // Folders first (so that empty ones are made too), then the files in path order.
        for (const auto& folder : build.folders) {
            // The trailing slash is what marks a zip entry as a folder; it holds no data, so its
            // size and CRC are zero.
            check(writer->start_raw_entry(folder + "/", false), out);
            check(writer->finish_raw_entry(0, 0), out);
        }
        for (std::size_t f = 0; f < build.files.size(); ++f) {
            check(writer->start_raw_entry(build.files[f].path, true), out);
            std::uint32_t crc = 0;
            for (std::size_t i = first_chunk[f]; i < chunks.size() && chunks[i].file == f; ++i) {
                jobs.wait_done(i);
                ChunkOut& o = slots[i % window];
                check(writer->write_raw(o.data), out);
                // Joins the CRCs in file order without going over the bytes again, using the
                // uncompressed length of the chunk just added. From a start of zero, a file of one
                // chunk ends with that chunk's own CRC.
                crc = static_cast<std::uint32_t>(crc32_combine(crc, o.crc, static_cast<z_off_t>(chunks[i].length)));
                // Only now, after both the data and the CRC were used, may a worker fill this slot
                // again.
                jobs.release(i);
                progress.add(chunks[i].length);
            }
            check(writer->finish_raw_entry(build.files[f].size, crc), out);
        }
        check(writer->finish(), out);
    } catch (...) {
        // Tells the workers to take no more chunks before the output is given up; they are joined
        // when jobs goes out of scope.
        jobs.stop();
        writer->abandon();
        progress.finish();
        throw;
    }
    progress.finish();
}

void pack_7z(const BuildTree& build, const fs::path& out_given, const PackOptions& options) {
    const fs::path out = fs::absolute(out_given);  // 7zz runs in the build's folder
    // 7zz reads the exact list of the checked files (and the folders, so empty ones are kept),
    // names taken as written (-spd: no wildcards), from the build's own folder.
    const fs::path list = out.parent_path() / ".7z-list";
    {
        std::ofstream l(list, std::ios::binary | std::ios::trunc);
        for (const auto& d : build.folders) l << d << "\n";
        for (const auto& f : build.files) l << f.path << "\n";
        if (!l) throw Refusal(qh::lossy_path_text(list) + ": cannot write");
    }
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    std::vector<std::string> args = {"7zz", "a", "-t7z", "-m0=lzma2", fmt::format("-mx={}", options.sevenz_level),
                                     fmt::format("-mmt={}", options.workers), "-spd", "-scsUTF-8", "-bso0",
                                     tty ? "-bsp2" : "-bsp0", "-bse2", "-y"};
    args.push_back(out.string());
    args.push_back("@" + list.string());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder of the child alone, so the relative names in the list resolve against the
    // build and this process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, build.root.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    const int rc = posix_spawnp(&pid, "7zz", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fs::remove(list);
        throw Refusal(std::string("cannot start 7zz (Debian's 7zip package): ") + std::strerror(rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    // Takes an error code so that a list that can't be removed doesn't hide how 7zz ended.
    fs::remove(list, ec);
    // A 7zz ended by a signal has no exit status and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Refusal(fmt::format("7zz a failed (status {}) for {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                  qh::lossy_path_text(out)));
    // What the launcher will unpack must be the whole build: the header's own count of bytes.
    const auto bytes = qh::extracted_bytes(out);
    if (!bytes || *bytes != build.total_bytes)
        throw Refusal(fmt::format("{}: 7zz wrote {} bytes of files, the build holds {}", qh::lossy_path_text(out),
                                  bytes ? std::to_string(*bytes) : std::string("unknown"), build.total_bytes));
}

// Each worker takes the next file, hashes it, and has place store it under its digest. Workers
// write to different elements of digests, so that needs no lock, and the answer keeps the build's
// order whoever finishes first. When this throws, created still lists what was made.
std::vector<std::string> pack_objects(const BuildTree& build, const fs::path& store, const PackOptions& options,
                                      std::vector<std::string>& created) {
    const std::size_t n = build.files.size();
    std::vector<std::string> digests(n);
    std::mutex created_mutex;
    std::array<bool, 256> shard_ready{};
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done_bytes{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::atomic<bool> failed{false};
    Progress progress("storing objects", build.total_bytes);

    // The first two hex digits choose the folder: a digest starting with a3 uses flag 163. Making
    // the folder, listing it in created and setting the flag happen under one lock, so each is
    // made and listed once.
    auto make_shard = [&](const std::string& sha) {
        const unsigned shard = static_cast<unsigned>(std::stoul(sha.substr(0, 2), nullptr, 16));
        std::lock_guard lock(created_mutex);
        if (shard_ready[shard]) return;
        const fs::path dir = store / sha.substr(0, 2);
        if (::mkdir(dir.c_str(), 0755) == 0) created.push_back(dir.native());
        else if (errno != EEXIST) throw Refusal(qh::lossy_path_text(dir) + ": " + errno_text());
        struct stat st {};
        // An existing entry is accepted only if it is a real folder; lstat doesn't follow a link
        // to one.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Refusal(qh::lossy_path_text(dir) + ": not a folder");
        shard_ready[shard] = true;
    };
    // An object already there with the same size is the same object: its name is its digest.
    std::set<std::string> claimed;  // objects this run writes or has found: two equal files race otherwise
    // Runs write only for an object that has to be made, and before returning, so the callbacks
    // may refer to the worker's buffer and open file.
    auto place = [&](const std::string& sha, std::uint64_t size, const std::function<void(int)>& write) {
        {
            std::lock_guard lock(created_mutex);
            // The first worker with a digest does the storing; others with an equal file return at
            // once, perhaps before it is written. If that write fails, the whole call fails.
            if (!claimed.insert(sha).second) return;
        }
        make_shard(sha);
        const fs::path object = store / sha.substr(0, 2) / sha;
        struct stat st {};
        if (::lstat(object.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) return;
            throw Refusal(qh::lossy_path_text(object) + ": is in the store already with other content");
        }
        Fd fd(::open(object.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST) return;  // the same bytes, stored by another worker
            throw Refusal(qh::lossy_path_text(object) + ": " + errno_text());
        }
        {
            std::lock_guard lock(created_mutex);
            // Listed before the first byte is written, so an object left half written by a failure
            // can be taken back too.
            created.push_back(object.native());
        }
        write(fd.get());
        // Some file systems report a failed write only at close, so its result counts as well.
        if (const int e = fd.close(); e != 0) throw Refusal(qh::lossy_path_text(object) + ": " + std::strerror(e));
    };
    auto write_all = [](int fd, const char* p, std::size_t len, const fs::path& what) {
        while (len > 0) {
            const ssize_t w = ::write(fd, p, len);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw Refusal(qh::lossy_path_text(what) + ": " + errno_text());
            p += w;
            len -= static_cast<std::size_t>(w);
        }
    };

    auto worker = [&] {
        std::string buffer;
        qh::Sha256 hash;
        constexpr std::size_t kWhole = 8u << 20;  // files up to this are read once, into memory
        try {
            // Every worker takes one number past the end before it leaves, which the progress loop
            // below relies on.
            for (std::size_t i; !failed && (i = next++) < n;) {
                const BuildFile& f = build.files[i];
                const fs::path path = build.root / f.path;
                Fd in = open_input(path);
                if (f.size <= kWhole) {
                    // The spare byte reveals growth: for a file walked at 100 bytes the buffer
                    // holds 101, and a count of 101 means that it grew.
                    buffer.resize(f.size + 1);
                    std::size_t got = 0;
                    for (;;) {
                        const ssize_t r = ::read(in.get(), buffer.data() + got, buffer.size() - got);
                        if (r < 0 && errno == EINTR) continue;
                        if (r < 0) throw Refusal(qh::lossy_path_text(path) + ": read failed: " + errno_text());
                        if (r == 0) break;
                        got += static_cast<std::size_t>(r);
                        if (got == buffer.size()) break;
                    }
                    if (got != f.size)
                        throw Refusal(qh::lossy_path_text(path) + ": the file changed size while it was being published");
                    hash.update(std::string_view(buffer.data(), got));
                    digests[i] = hash.finish_hex();
                    place(digests[i], f.size, [&](int out) {
                        write_all(out, buffer.data(), got, store / digests[i].substr(0, 2) / digests[i]);
                    });
                } else {
                    // Hashed first, then copied from the page cache: the name must be known
                    // before the object is written.
                    buffer.resize(1u << 20);
                    for (std::uint64_t at = 0; at < f.size;) {
                        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), f.size - at));
                        read_at(in.get(), buffer.data(), len, at, path);
                        hash.update(std::string_view(buffer.data(), len));
                        at += len;
                    }
                    digests[i] = hash.finish_hex();
                    place(digests[i], f.size, [&](int out) {
                        for (std::uint64_t at = 0; at < f.size;) {
                            const std::size_t len =
                                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), f.size - at));
                            read_at(in.get(), buffer.data(), len, at, path);
                            write_all(out, buffer.data(), len, store / digests[i].substr(0, 2) / digests[i]);
                            at += len;
                        }
                    });
                }
                // Counts files that needed no new object as well, so the progress covers the whole
                // build.
                done_bytes += f.size;
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    {
        // The threads join at the end of this block, so failure and digests can be read after it
        // without a lock.
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < std::max(1u, options.workers); ++t) threads.emplace_back(worker);
        if (::isatty(STDERR_FILENO) == 1) {
            std::uint64_t shown = 0;
            // With 10 files and 4 workers the counter stops at 14: numbers 0 to 9 are files and 10
            // to 13 are the workers' last tries. Only this thread touches progress; the workers
            // just add to done_bytes.
            while (!failed && next.load() < n + options.workers) {
                const std::uint64_t now = done_bytes.load();
                progress.add(now - shown);
                shown = now;
                if (now >= build.total_bytes) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
    progress.finish();
    if (failure) std::rethrow_exception(failure);
    return digests;
}

}  // namespace publish
