/*
 * Writes a new zip archive through minizip, whose file callbacks are routed to a file this code
 * has already opened. One heap-allocated State holds the file, the minizip handle and the progress
 * of the current entry, and the callbacks and methods share it. An ordinary entry is start_entry
 * followed by write calls, and the next start or finish closes it. A raw entry takes data that is
 * already compressed and must be closed with finish_raw_entry. An archive is complete only after
 * finish succeeds; destroying the writer earlier abandons it.
 */
#include "archive/zip_writer.hpp"

#include <zip.h>
#include <zlib.h>

#include <optional>

#include "platform/files.hpp"

namespace qh {

// minizip keeps a pointer to this object, since open_cb returns it as the stream that the other
// callbacks receive. It must therefore stay at one address until zipClose has run.
struct ZipWriter::State {
    platform::NewFile file;
    std::error_code io_error;  // the first failure of the file behind the writer
    zipFile zip = nullptr;
    bool entry_open = false;
    bool raw = false;
    bool abandoned = false;  // nothing more reaches the file
    // Counts the bytes passed in for the current entry: compressed bytes for a raw entry,
    // uncompressed ones otherwise.
    std::uint64_t entry_bytes = 0;
};

namespace {

using State = ZipWriter::State;

// minizip's file interface, served by the already open file in the writer's state.
voidpf ZCALLBACK open_cb(voidpf opaque, const void*, int) { return opaque; }
// minizip is opened only to create an archive, so nothing is read back.
uLong ZCALLBACK read_cb(voidpf, voidpf, void*, uLong) { return 0; }
// A return value other than size is how minizip learns that a write failed. The cause is kept in
// io_error, because minizip passes on only its own code.
uLong ZCALLBACK write_cb(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<State*>(stream);
    if (s->abandoned) return 0;
    if (auto ec = s->file.write_all(std::string_view(static_cast<const char*>(buf), size))) {
        if (!s->io_error) s->io_error = ec;
        return 0;
    }
    return size;
}
ZPOS64_T ZCALLBACK tell_cb(voidpf, voidpf stream) {
    auto* s = static_cast<State*>(stream);
    auto pos = s->file.seek(0, SEEK_CUR);
    if (!pos) {
        if (!s->io_error) s->io_error = pos.error();
        return static_cast<ZPOS64_T>(-1);
    }
    return *pos;
}
// minizip seeks back when an entry is closed, to put the CRC-32 and the sizes into its local
// header, so the file must be seekable.
long ZCALLBACK seek_cb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<State*>(stream);
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    auto pos = s->file.seek(static_cast<std::int64_t>(offset), whence);
    if (!pos) {
        if (!s->io_error) s->io_error = pos.error();
        return -1;
    }
    return 0;
}
// Called from within zipClose, so an error that appears only when the file is closed still makes
// finish fail.
int ZCALLBACK close_cb(voidpf, voidpf stream) {
    auto* s = static_cast<State*>(stream);
    if (auto ec = s->file.close()) {
        if (!s->io_error) s->io_error = ec;
        return -1;
    }
    return 0;
}
int ZCALLBACK error_cb(voidpf, voidpf stream) { return static_cast<State*>(stream)->io_error ? 1 : 0; }

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// A failure of minizip: Io when the file behind it failed, otherwise the writer's own.
LauncherError failure(const State& s, std::string_view what, int rc) {
    if (s.io_error) return LauncherError::io(s.io_error);
    return LauncherError::zip(std::string(what) + " failed (minizip error " + std::to_string(rc) + ")");
}

// Does nothing when no entry is open, so the first start and an empty archive need no special
// case. A raw entry can't be closed here, because its size and CRC-32 are known only to the
// caller.
Status close_entry(State& s) {
    if (!s.entry_open) return {};
    if (s.raw) program_fault("ZipWriter: a raw entry ends with finish_raw_entry");
    // Cleared before the call, so a failed close isn't tried again.
    s.entry_open = false;
    const int rc = zipCloseFileInZip(s.zip);
    if (rc != ZIP_OK) return fail(failure(s, "finishing a zip entry", rc));
    return {};
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() { abandon(); }

// Also runs from the destructor after a successful finish, when zip is already null, and on a
// writer that was moved from, when state_ is null.
void ZipWriter::abandon() {
    if (!state_) return;
    // Must be set before zipClose, which would otherwise write out the directory of an incomplete
    // archive.
    state_->abandoned = true;
    // Frees minizip's memory; its last writes go nowhere.
    if (state_->zip) zipClose(state_->zip, nullptr);
    state_->zip = nullptr;
    (void)state_->file.close();
}

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
    auto file = platform::NewFile::create(path, 0600);
    if (!file) return fail(LauncherError::io(file.error()));
    auto state = std::make_unique<State>();
    state->file = std::move(*file);
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = open_cb;
    funcs.zread_file = read_cb;
    funcs.zwrite_file = write_cb;
    funcs.ztell64_file = tell_cb;
    funcs.zseek64_file = seek_cb;
    funcs.zclose_file = close_cb;
    funcs.zerror_file = error_cb;
    // Moving the writer moves only the unique_ptr, so this address stays valid.
    funcs.opaque = state.get();
    state->zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
    if (!state->zip) return fail(LauncherError::zip("cannot start the zip writer"));
    return ZipWriter(std::move(state));
}

namespace {

// With raw set to 1, minizip stores the bytes as they come and leaves compression to the caller;
// method then only records how they were compressed.
Status open_entry(State& s, std::string_view name, int method, int raw) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;  // 1980-01-01 00:00:00, the zip format's earliest time
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    const std::string entry_name(name);
    // Bit 11: the name is UTF-8.
    const uLong flags = is_ascii(name) ? 0 : 0x800;
    // Negative window bits select Deflate without a zlib header, as zip requires. With zip64 off
    // the sizes must fit 32-bit fields, which is why the write methods enforce kMaxZipEntryBytes.
    const int rc = zipOpenNewFileInZip4_64(s.zip, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           method, method ? 6 : 0, raw, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                           0, flags, /*zip64=*/0);
    if (rc != ZIP_OK) return fail(failure(s, "starting zip entry " + entry_name, rc));
    // Set only after success, so a failed start leaves no entry to close.
    s.entry_open = true;
    s.raw = raw != 0;
    s.entry_bytes = 0;
    return {};
}

}  // namespace

Status ZipWriter::start_entry(std::string_view name) {
    QH_TRY(close_entry(*state_));
    return open_entry(*state_, name, Z_DEFLATED, 0);
}

Status ZipWriter::start_raw_entry(std::string_view name, bool deflated) {
    QH_TRY(close_entry(*state_));
    return open_entry(*state_, name, deflated ? Z_DEFLATED : 0, 1);
}

Status ZipWriter::write_raw(std::string_view compressed) {
    State& s = *state_;
    if (!s.entry_open || !s.raw) program_fault("ZipWriter::write_raw without a raw entry");
    // entry_bytes never exceeds the limit, so the subtraction can't wrap. The check comes before
    // the size is narrowed to unsigned below.
    if (compressed.size() > kMaxZipEntryBytes - s.entry_bytes)
        return fail(LauncherError::io_message("zip entry larger than 4 GiB (zip64 is not written)"));
    s.entry_bytes += compressed.size();
    const int rc = zipWriteInFileInZip(s.zip, compressed.data(), static_cast<unsigned>(compressed.size()));
    if (rc != ZIP_OK) {
        if (s.io_error) return fail(LauncherError::io(s.io_error));
        return fail(LauncherError::io_message("zip entry write failed (minizip error " + std::to_string(rc) + ")"));
    }
    return {};
}

// Both values describe the uncompressed data, which minizip never sees for a raw entry. They are
// recorded as given, without being compared with the data.
Status ZipWriter::finish_raw_entry(std::uint64_t size, std::uint32_t crc32) {
    State& s = *state_;
    if (!s.entry_open || !s.raw) program_fault("ZipWriter::finish_raw_entry without a raw entry");
    // Returns with the entry still open and raw, so a later start_entry or finish is a program
    // fault.
    if (size > kMaxZipEntryBytes) return fail(LauncherError::io_message("zip entry larger than 4 GiB (zip64 is not written)"));
    s.entry_open = false;
    s.raw = false;
    const int rc = zipCloseFileInZipRaw64(s.zip, size, crc32);
    if (rc != ZIP_OK) return fail(failure(s, "finishing a zip entry", rc));
    return {};
}

Status ZipWriter::write(std::string_view bytes) {
    State& s = *state_;
    if (!s.entry_open || s.raw) program_fault("ZipWriter::write without an entry");
    if (bytes.size() > kMaxZipEntryBytes - s.entry_bytes)
        return fail(LauncherError::io_message("zip entry larger than 4 GiB (zip64 is not written)"));
    s.entry_bytes += bytes.size();
    const int rc = zipWriteInFileInZip(s.zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    // A failure without a file error is still reported as Io here, whereas failure() would make it
    // a Zip error.
    if (rc != ZIP_OK) {
        if (s.io_error) return fail(LauncherError::io(s.io_error));
        return fail(LauncherError::io_message("zip entry write failed (minizip error " + std::to_string(rc) + ")"));
    }
    return {};
}

Status ZipWriter::finish() {
    State& s = *state_;
    QH_TRY(close_entry(s));
    zipFile zip = s.zip;
    // zipClose releases the handle even when it fails, so the pointer is cleared first to keep
    // abandon from closing it again.
    s.zip = nullptr;
    const int rc = zipClose(zip, nullptr);
    if (rc != ZIP_OK) return fail(failure(s, "finishing the zip archive", rc));
    return {};
}

}  // namespace qh
