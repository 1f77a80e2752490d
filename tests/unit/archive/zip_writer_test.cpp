// Entries the caller deflates itself, in pieces that join into one stream, read back by the
// launcher's own zip reader beside an entry the writer deflates.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "archive/zip_reader.hpp"
#include "archive/zip_writer.hpp"
#include "integration/package_fixture.hpp"
#include "platform/fd.hpp"
#include "support/test_dir.hpp"

namespace qh {
namespace {

// Raw deflate of `in` cut at `cuts`: each piece primed with the 32 KiB before it and ended on
// a byte boundary, the last one finished.
std::string deflate_in_pieces(const std::string& in, const std::vector<std::size_t>& cuts) {
    std::string out;
    std::size_t from = 0;
    // One turn more than there are cuts: the last runs to the end of `in`, so no cuts means one
    // finished stream. The cuts must ascend and stay within `in`, or `to - from` would wrap
    // around.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // At cut 1 this is the one byte before it; at cut 40000 it is the 32768 bytes from 7232
        // on. The first piece has nothing before it and gets no dictionary.
        const std::size_t dict = std::min<std::size_t>(from, 32768);
        if (dict) deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(in.data() + from - dict), static_cast<uInt>(dict));
        std::string piece(deflateBound(&z, to - from) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + from));
        z.avail_in = static_cast<uInt>(to - from);
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(piece.size());
        // A sync flush ends on a byte boundary without marking the last block, so the next piece
        // can be appended as it is. Z_FINISH at a cut would make a reader stop there.
        deflate(&z, i < cuts.size() ? Z_SYNC_FLUSH : Z_FINISH);
        piece.resize(piece.size() - z.avail_out);
        deflateEnd(&z);
        out += piece;
        from = to;
    }
    return out;
}

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

TEST(ZipWriterRaw, PiecesDeflatedApartReadBackWhole) {
    qh::testing::TempDir dir;
    std::string repeating;
    // The text repeats after 97 lines, or 960 bytes, far inside the 32 KiB window, so matches can
    // reach back over a cut. The whole is 197930 bytes, past the last cut at 100000.
    for (int i = 0; i < 20000; ++i) repeating += "harbor " + std::to_string(i % 97) + "\n";
    struct Case {
        std::string name, data;
        std::vector<std::size_t> cuts;
        bool raw;
    };
    const std::vector<Case> cases = {
        {"Data/", "", {}, true},
        {"Data/empty.cfg", "", {}, true},
        {"Data/one.bin", qh::testing::bytes_of(100000, 1), {}, true},
        // Matches reach back across every cut: the primed dictionary must be the bytes before it.
        {"Data/maps.txt", repeating, {1, 40000, 40001, 100000}, true},
        {"Data/noise.bin", qh::testing::bytes_of(300000, 2), {65536, 131072}, true},
        {"readme.txt", "written by the writer itself", {}, false},
    };
    const auto path = dir.path() / "out.zip";
    {
        auto w = ZipWriter::create(path);
        ASSERT_TRUE(w);
        for (const auto& c : cases) {
            if (!c.raw) {
                ASSERT_TRUE(w->start_entry(c.name));
                ASSERT_TRUE(w->write(c.data));
                continue;
            }
            const bool folder = c.name.ends_with("/");
            // A folder has no body and is read back below as method 0; a file, even an empty one,
            // carries a deflate stream and is read back as method 8.
            ASSERT_TRUE(w->start_raw_entry(c.name, !folder));
            if (!folder) {
                ASSERT_TRUE(w->write_raw(deflate_in_pieces(c.data, c.cuts)));
            }
            // Size and CRC are those of the data before deflating. The caller must give them,
            // since the writer was handed just the compressed pieces.
            ASSERT_TRUE(w->finish_raw_entry(c.data.size(), crc_of(c.data)));
        }
        ASSERT_TRUE(w->finish());
    }
    // Opened after the block above has ended, so the writer is finished and destroyed before the
    // reader looks for the directory.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto entries = read_zip_directory(fd.get());
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ZipEntry& e = (*entries)[i];
        EXPECT_EQ(e.raw_name, cases[i].name);
        EXPECT_EQ(e.method, cases[i].name.ends_with("/") ? 0 : 8);
        EXPECT_EQ(e.uncompressed_size, cases[i].data.size());
        EXPECT_EQ(e.crc32, crc_of(cases[i].data));
        auto offset = zip_entry_data_offset(fd.get(), e);
        ASSERT_TRUE(offset);
        std::string got;
        const Status copied = copy_zip_entry(fd.get(), e, *offset, [&](std::string_view b) -> Status {
            got += b;
            return {};
        });
        ASSERT_TRUE(copied) << copied.error().display();
        // Compared outside EXPECT_EQ so that a mismatch does not print up to 300000 bytes.
        EXPECT_TRUE(got == cases[i].data);
    }
}

TEST(ZipWriterRaw, AnEntryPastTheLimitWithoutZip64IsRefused) {
    qh::testing::TempDir dir;
    auto w = ZipWriter::create(dir.path() / "big.zip");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->start_raw_entry("big.bin", true));
    // The size is just claimed: no bytes are written, and one past the limit is enough for the
    // refusal to come when the entry is finished.
    const Status s = w->finish_raw_entry(kMaxZipEntryBytes + 1, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
    EXPECT_NE(s.error().display().find("zip64"), std::string::npos);
}

}  // namespace
}  // namespace qh
