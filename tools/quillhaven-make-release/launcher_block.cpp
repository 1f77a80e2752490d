/*
 * Builds a self-extracting sh installer and the manifest block that describes it. The payload
 * binary is read whole, the script text is put in front of it, and the written file is then hashed
 * and measured, so digest and size belong to the bytes on disk. Failures leave as exceptions,
 * which the caller has to catch.
 */
#include "launcher_block.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// One word for sh, whatever the text holds.
std::string sh_quote(const std::string& text) {
    // Within single quotes sh takes each character literally except the quote itself, so a quote
    // closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string read_binary(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string stand_in_installer(const fs::path& prefix, const std::string& version, const std::string& payload) {
    const std::string dest = (prefix / "lib/quillhaven-launcher").string();
    // The payload starts right after the script; its offset is written with a fixed width so
    // that the header's length does not depend on it.
    auto header = [&](std::size_t offset) {
        // Braces meant for the shell are doubled because fmt reads this text. The final exit keeps
        // sh from running on into the payload bytes.
        return fmt::format(
            "#!/bin/sh\n"
            "# Quillhaven Launcher {} installer (sample release stand-in). With /S it replaces the\n"
            "# launcher installed in the folder below by the build appended to this script.\n"
            "set -eu\n"
            "[ \"${{1:-}}\" = /S ] || {{ echo \"usage: $0 /S\" >&2; exit 2; }}\n"
            "dest={}\n"
            "[ -x \"$dest/quillhaven-launcher\" ] || {{ echo \"no installed launcher in $dest\" >&2; exit 1; }}\n"
            "new=\"$dest/.quillhaven-launcher.new.$$\"\n"
            "tail -c +{:012} \"$0\" > \"$new\"\n"
            "chmod 755 \"$new\"\n"
            "mv -f \"$new\" \"$dest/quillhaven-launcher\"\n"
            "exit 0\n",
            version, sh_quote(dest), offset);
    };
    // Twelve digits keep both headers equally long: a 700-byte header gives 701, written as
    // 000000000701, the payload's first byte.
    const std::size_t offset = header(0).size() + 1;  // tail -c counts from 1
    return header(offset) + payload;
}

nlohmann::ordered_json write_launcher_block(const fs::path& out, const LauncherUpdateOptions& options) {
    const std::string rel = fmt::format("launcher/QuillhavenLauncher-{}-setup", options.version);
    const fs::path file = out / rel;
    fs::create_directories(file.parent_path());
    {
        // The inner scope closes the stream, so buffered bytes are written out before the file is
        // hashed and measured.
        std::ofstream o(file, std::ios::binary | std::ios::trunc);
        o << stand_in_installer(options.prefix, options.version, read_binary(options.payload));
        if (!o) throw std::runtime_error("cannot write " + file.string());
    }
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto digest = qh::sha256_file(file);
    if (!digest) throw std::runtime_error("cannot hash " + file.string());
    nlohmann::ordered_json artifact;
    artifact["file"] = rel;
    artifact["size_bytes"] = fs::file_size(file);
    artifact["sha256"] = *digest;
    nlohmann::ordered_json block;
    block["latest_version"] = options.version;
    block["platforms"] = {{"windows-x86_64", artifact}};
    return block;
}
