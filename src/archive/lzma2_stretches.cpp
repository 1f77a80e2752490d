// LZMA2 folders whose stream restarts its dictionary, decoded in stretches side by side by
// raw decoders, each file's CRC-32 joined from its parts.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <lzma.h>
#include <zlib.h>

#include "archive/sevenz_parts.hpp"
#include "platform/cpus.hpp"

namespace qh::extract_detail {
namespace fs = std::filesystem;

namespace {

using platform::Fd;

constexpr std::uint64_t kSplitBudget = 192ull << 20;  // all decoders at once, in the split plan
constexpr std::uint64_t kSplitBuffers = 2ull << 20;   // a raw decoder's input and output

std::uint64_t lzma2_dictionary(unsigned char props) {
    return props >= 40 ? 0xFFFFFFFFull : (std::uint64_t(2) | (props & 1)) << (props / 2 + 11);
}

// The window a raw decoder needs: no match reaches further back than the stretch's start.
std::uint64_t stretch_dictionary(unsigned char props, const Lzma2Run& run) {
    return std::max<std::uint64_t>(std::min(lzma2_dictionary(props), run.unpacked_size), LZMA_DICT_SIZE_MIN);
}

// Marks this worker's part done, then, unless another worker is at it, reads back and hashes
// the parts that are done, in file order; the next worker to finish a part goes on from there.
Status hash_finished_parts(const WriteFolder& writer, const SevenZipJob& job, StretchedFile& state, std::size_t part) {
    std::unique_lock hold(state.hash_mutex);
    state.part_done[part] = true;
    if (state.hashing) return {};
    state.hashing = true;
    fs::path path = writer.path();
    for (const auto& c : job.entry.components) path /= c;
    Fd file;
    std::vector<char> buffer;
    while (state.parts_hashed < state.part_done.size() && state.part_done[state.parts_hashed]) {
        const std::size_t next = state.parts_hashed;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < next; ++i) at += state.lengths[i];
        std::uint64_t left = state.lengths[next];
        hold.unlock();
        Status read = {};
        if (left > 0 && !file.ok()) {
            auto opened = platform::open_for_read(path);
            if (opened) file = std::move(*opened);
            else read = fail(LauncherError::io_errno(opened.error()));
        }
        if (buffer.empty() && left > 0) buffer.resize(1 << 20);
        while (read && left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!platform::read_exact_at(file.get(), buffer.data(), n, at)) {
                read = fail(errno ? LauncherError::io_errno(errno) : LauncherError::io_message("the file is shorter than written"));
                break;
            }
            state.hash->update({buffer.data(), n});
            at += n;
            left -= n;
        }
        hold.lock();
        if (!read) {
            state.hashing = false;
            return fail(LauncherError::other(fmt::format("7z extract: read back '{}': {}", job.entry.name, read.error().text()))
                            .because(read.error().cause()));
        }
        ++state.parts_hashed;
    }
    state.hashing = false;
    return {};
}

}  // namespace

namespace {

// Shorter stretches are joined with their neighbours: each decoder start costs a dictionary.
std::vector<Lzma2Run> join_short_stretches(const std::vector<Lzma2Run>& runs, std::uint64_t min_stretch) {
    std::vector<Lzma2Run> joined;
    for (const auto& r : runs) {
        if (!joined.empty() && joined.back().unpacked_size < min_stretch) {
            joined.back().packed_size += r.packed_size;
            joined.back().unpacked_size += r.unpacked_size;
        } else {
            joined.push_back(r);
        }
    }
    if (joined.size() > 1 && joined.back().unpacked_size < min_stretch) {
        const Lzma2Run last = joined.back();
        joined.pop_back();
        joined.back().packed_size += last.packed_size;
        joined.back().unpacked_size += last.unpacked_size;
    }
    return joined;
}

// The stretches a folder is decoded in side by side; none when it is not a plain LZMA2 folder
// whose stream restarts its dictionary at least once past the shortest stretch.
std::vector<Lzma2Run> folder_stretches(const SevenZipSource& src, const SevenZipLayout::Folder& folder,
                                       std::uint64_t min_stretch) {
    if (!folder.lzma2_props || folder.size < 2 * min_stretch) return {};
    auto runs = lzma2_runs(src, folder.packed_offset, folder.packed_size, folder.size);
    if (!runs || runs->size() < 2) return {};
    auto joined = join_short_stretches(*runs, min_stretch);
    if (joined.size() < 2) return {};
    return joined;
}

// Decoders at once: one per core (at most 8), fewer where the largest dictionary in use, a
// stretch's or a whole folder's, would take the budget past its end.
unsigned split_worker_count(const ExtractOptions& options, const SevenZipLayout& layout,
                            const std::vector<std::vector<Lzma2Run>>& stretches, const std::vector<std::uint64_t>& folder_bytes) {
    if (options.sevenz_workers) return options.sevenz_workers;
    std::uint64_t largest = 0;
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
        const auto& folder = layout.folders[f];
        for (const auto& r : stretches[f]) largest = std::max(largest, stretch_dictionary(*folder.lzma2_props, r));
        if (stretches[f].empty() && folder_bytes[f] > 0) largest = std::max(largest, folder.decoder_memory);
    }
    return static_cast<unsigned>(std::min<std::uint64_t>(platform::usable_cpus(8), kSplitBudget / (largest + kSplitBuffers)));
}

// Every stretch a unit of its own; the other folders in runs of about a quarter of a worker's
// share, in archive order.
std::vector<SevenZipUnit> split_units(const SevenZipLayout& layout, const std::vector<std::vector<Lzma2Run>>& stretches,
                                      const std::vector<std::uint64_t>& folder_bytes, unsigned workers) {
    std::uint64_t total = 0;
    for (auto b : folder_bytes) total += b;
    const std::uint64_t target = std::max<std::uint64_t>(total / (4 * workers), 1);
    std::vector<SevenZipUnit> units;
    SevenZipUnit pending;
    const auto flush = [&] {
        if (pending.bytes > 0) units.push_back(pending);
        pending = {};
    };
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
        if (!stretches[f].empty()) {
            flush();
            for (const auto& r : stretches[f]) {
                SevenZipUnit u;
                u.first_folder = f;
                u.end_folder = f + 1;
                u.bytes = r.unpacked_size;
                u.run = r;
                units.push_back(u);
            }
            continue;
        }
        if (folder_bytes[f] == 0) continue;
        if (pending.bytes == 0) pending.first_folder = f;
        pending.bytes += folder_bytes[f];
        pending.end_folder = f + 1;
        if (pending.bytes >= target) flush();
    }
    flush();
    return units;
}

}  // namespace

std::optional<SplitPlan> plan_7z_split(const SevenZipSource& src, const SevenZipLayout& layout,
                                       const ExtractOptions& options) {
    std::vector<std::uint64_t> folder_bytes(layout.folders.size(), 0);
    for (const auto& f : layout.files)
        if (f.has_stream) folder_bytes[f.folder] += f.size + 1;
    const std::uint64_t min_stretch = std::max<std::uint64_t>(options.sevenz_min_stretch, 1);
    std::vector<std::vector<Lzma2Run>> stretches(layout.folders.size());
    bool any = false;
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
        stretches[f] = folder_stretches(src, layout.folders[f], min_stretch);
        any = any || !stretches[f].empty();
    }
    if (!any) return std::nullopt;
    const unsigned workers = split_worker_count(options, layout, stretches, folder_bytes);
    if (workers < 2) return std::nullopt;
    return SplitPlan{split_units(layout, stretches, folder_bytes, workers), workers};
}

StretchPieces plan_stretch_pieces(const SevenZipLayout& layout, const std::vector<SevenZipJob>& jobs,
                                  std::vector<SevenZipUnit>& units) {
    StretchPieces out;
    out.pieces.resize(units.size());
    out.files = std::vector<StretchedFile>(jobs.size());
    std::vector<std::vector<std::size_t>> of_folder(layout.folders.size());
    for (std::size_t u = 0; u < units.size(); ++u)
        if (units[u].run) of_folder[units[u].first_folder].push_back(u);
    std::vector<std::size_t> cursor(layout.folders.size(), 0);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const SevenZipJob& job = jobs[k];
        if (job.unit != SIZE_MAX) continue;
        const auto& file = layout.files[job.index];
        const auto& list = of_folder[file.folder];
        std::size_t& c = cursor[file.folder];
        const auto run_of = [&](std::size_t i) -> const Lzma2Run& { return *units[list[i]].run; };
        while (c + 1 < list.size() && run_of(c).unpacked_offset + run_of(c).unpacked_size <= file.offset) ++c;
        std::vector<std::pair<std::size_t, StretchPiece>> parts;
        for (std::size_t i = c; i < list.size(); ++i) {
            const Lzma2Run& r = run_of(i);
            const std::uint64_t start = std::max(r.unpacked_offset, file.offset);
            const std::uint64_t end = std::min(r.unpacked_offset + r.unpacked_size, file.offset + file.size);
            if (file.size == 0) {
                parts.push_back({list[i], {&job, k, 0, 0, 0, true}});
                break;
            }
            if (start >= end) break;
            parts.push_back({list[i], {&job, k, start - file.offset, end - start, parts.size(), false}});
            if (end == file.offset + file.size) break;
        }
        if (parts.empty()) continue;  // cannot happen for a layout whose files fill their folder
        parts.back().second.last = true;
        auto& state = out.files[k];
        state.crc = file.crc;
        state.crcs.assign(parts.size(), 0);
        state.lengths.assign(parts.size(), 0);
        state.left.store(parts.size());
        state.part_done.assign(parts.size(), false);
        state.hash = std::make_unique<Sha256>();
        for (auto& [u, piece] : parts) {
            state.lengths[piece.part] = piece.length;
            units[u].first_entry = std::min(units[u].first_entry, job.index);
            units[u].last_entry = std::max(units[u].last_entry, job.index);
            out.pieces[u].push_back(piece);
        }
    }
    return out;
}

namespace {

// Writes a stretch's decoded bytes into its pieces in order, each piece a range of one file,
// and checks and records each file once its last piece is written. A failure is recorded on
// the worker against the entry of the piece at hand; false then stops the stretch.
class StretchWriter {
public:
    StretchWriter(std::vector<StretchPiece>& pieces, std::vector<StretchedFile>& files, const WriteFolder& writer,
                  SpaceGuard& space, ExtractLog* log, rt::Worker& worker)
        : pieces_(pieces), files_(files), writer_(writer), space_(space), log_(log), worker_(worker) {}

    void record(LauncherError error) {
        worker_.failed(pieces_[std::min(p_, pieces_.size() - 1)].job->index, std::move(error));
    }

    bool take(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (!advance()) return false;
            if (p_ == pieces_.size()) return false;  // past this stretch's last entry to write
            const StretchPiece& piece = pieces_[p_];
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.length - done_));
            if (auto w = file_->write({reinterpret_cast<const char*>(data), n}); !w) {
                record(sevenz_write_error(w.error()));
                return false;
            }
            // Carry-less-multiply CRC: several times faster than zlib's table-driven one.
            crc_ = crc32_gzip_refl(crc_, data, n);
            done_ += n;
            data += n;
            size -= n;
        }
        return true;
    }

    // Ends the pieces that are full and opens the next one; false to stop.
    bool advance() {
        for (;;) {
            if (p_ == pieces_.size()) return true;
            if (!file_ && !begin(pieces_[p_])) return false;
            if (done_ < pieces_[p_].length) return true;
            if (!finish(pieces_[p_])) return false;
            ++p_;
        }
    }

    bool all_written() const { return p_ == pieces_.size(); }

private:
    bool begin(const StretchPiece& piece) {
        if (!worker_.wanted(piece.job->index)) return false;
        ExtractLog* log = log_;
        auto opened = FileWriter::create(writer_, piece.job->entry.components, piece.job->entry.name,
                                         {.open = FileWriteOptions::Open::Keep,
                                          .mode = kFileMode,
                                          .start = piece.at,
                                          .expected_end = piece.at + piece.length,
                                          .space = &space_,
                                          .on_written = log->reports_progress()
                                                            ? std::function<void(std::uint64_t)>(
                                                                  [log](std::uint64_t bytes) { log->wrote(bytes); })
                                                            : nullptr});
        if (!opened) {
            record(sevenz_write_error(opened.error()));
            return false;
        }
        file_.emplace(std::move(*opened));
        done_ = 0;
        crc_ = 0;
        return true;
    }

    bool finish(const StretchPiece& piece) {
        // Whatever stood in the file's place beyond its size goes, as a truncation would.
        auto ended = piece.last ? file_->cut_here() : Status{};
        if (ended) ended = file_->finish();
        file_.reset();
        if (!ended) {
            record(sevenz_write_error(ended.error()));
            return false;
        }
        StretchedFile& state = files_[piece.file];
        state.crcs[piece.part] = crc_;
        if (log_->records_files()) {
            if (auto hashed = hash_finished_parts(writer_, *piece.job, state, piece.part); !hashed) {
                record(std::move(hashed).error());
                return false;
            }
        }
        return state.left.fetch_sub(1) != 1 || finish_file(piece, state);
    }

    // The last piece of a file is written: its parts' CRCs together must be the entry's.
    bool finish_file(const StretchPiece& piece, StretchedFile& state) {
        if (const auto& expected = state.crc) {
            uLong whole = state.crcs[0];
            for (std::size_t i = 1; i < state.crcs.size(); ++i)
                whole = crc32_combine(whole, state.crcs[i], static_cast<z_off_t>(state.lengths[i]));
            if (whole != *expected) {
                worker_.failed(piece.job->index,
                               LauncherError::other(fmt::format("7z extract: 7-Zip bad CRC: 0x{:x} should be 0x{:x}", whole, *expected))
                                   .because(ErrorCause::DamagedArchive));
                return false;
            }
        }
        if (log_->records_files()) {
            // Every part was hashed before its own count went down.
            std::lock_guard hold(state.hash_mutex);
            log_->add(piece.job->index, {joined_components(piece.job->entry.components, piece.job->entry.components.size()),
                                         piece.job->entry.size, state.hash->finish_hex()});
        }
        return true;
    }

    std::vector<StretchPiece>& pieces_;
    std::vector<StretchedFile>& files_;
    const WriteFolder& writer_;
    SpaceGuard& space_;
    ExtractLog* log_;
    rt::Worker& worker_;
    std::size_t p_ = 0;  // the piece being written
    std::optional<FileWriter> file_;
    std::uint64_t done_ = 0;  // of the current piece
    std::uint32_t crc_ = 0;
};

// A raw LZMA2 decoder for one stretch, with the dictionary the stretch needs.
struct StretchDecoder {
    lzma_stream z = LZMA_STREAM_INIT;
    ~StretchDecoder() { lzma_end(&z); }

    lzma_ret start(const SevenZipLayout::Folder& folder, const Lzma2Run& run) {
        lzma_options_lzma lzma{};
        if (lzma_lzma_preset(&lzma, LZMA_PRESET_DEFAULT)) program_fault("lzma_lzma_preset failed");
        lzma.dict_size = static_cast<std::uint32_t>(stretch_dictionary(*folder.lzma2_props, run));
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
        return lzma_raw_decoder(&z, filters);
    }
};

LauncherError decompression_failed(lzma_ret r) {
    const ErrorCause cause = r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR ? ErrorCause::None
                             : r == LZMA_OPTIONS_ERROR                      ? ErrorCause::UnsupportedArchive
                                                                            : ErrorCause::DamagedArchive;
    return LauncherError::other(fmt::format("7z extract: Decompression failed({})", static_cast<int>(r))).because(cause);
}

// "7z extract: {}" around a failure to read the archive; one that ends early is damage.
LauncherError archive_read_failed(int err) {
    if (err == 0) return LauncherError::other("7z extract: truncated archive").because(ErrorCause::DamagedArchive);
    const LauncherError os = LauncherError::io_errno(err);
    return LauncherError::other(fmt::format("7z extract: {}", os.display())).because(os.cause());
}

}  // namespace

void decode_stretch(const fs::path& archive_path, const SevenZipLayout::Folder& folder, const Lzma2Run& run,
                    std::vector<StretchPiece>& pieces, std::vector<StretchedFile>& files, const WriteFolder& writer,
                    SpaceGuard& space, ExtractLog* log, rt::Worker& worker) {
    if (pieces.empty()) return;
    StretchWriter out(pieces, files, writer, space, log, worker);
    auto opened = platform::open_for_read(archive_path);
    if (!opened) return out.record(archive_read_failed(opened.error()));
    const Fd archive = std::move(*opened);
    StretchDecoder decoder;
    if (const lzma_ret r = decoder.start(folder, run); r != LZMA_OK) return out.record(decompression_failed(r));
    lzma_stream& z = decoder.z;

    std::vector<std::uint8_t> in(1 << 20), decoded(1 << 20);
    std::uint64_t read_at = run.packed_offset, in_left = run.packed_size;
    bool marker_given = false;
    for (;;) {
        if (z.avail_in == 0 && !marker_given) {
            std::size_t n = 0;
            if (in_left > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), in_left));
                if (!platform::read_exact_at(archive.get(), in.data(), n, read_at)) {
                    return out.record(archive_read_failed(errno));
                }
                read_at += n;
                in_left -= n;
            } else {
                in[0] = 0x00;  // the stretch ends where the next dictionary reset began
                n = 1;
                marker_given = true;
            }
            z.next_in = in.data();
            z.avail_in = n;
        }
        z.next_out = decoded.data();
        z.avail_out = decoded.size();
        const lzma_ret r = lzma_code(&z, marker_given ? LZMA_FINISH : LZMA_RUN);
        const std::size_t produced = decoded.size() - z.avail_out;
        if (produced > 0 && !out.take(decoded.data(), produced)) return;
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) return out.record(decompression_failed(r));
    }
    if (!out.advance()) return;
    if (!out.all_written() || z.total_out != run.unpacked_size)
        out.record(LauncherError::other("7z extract: damaged archive (a stream's size differs from its header's)")
                       .because(ErrorCause::DamagedArchive));
}

}  // namespace qh::extract_detail
