// The launcher's uninstaller: `uninstall /S` removes the files that the install put into its
// prefix (the launcher and this program in their folder, the desktop entry, the icon) and
// nothing else; the folder goes too once it is empty. The launcher starts it detached, so it
// keeps running after the launcher has exited.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The prefix whose QH_INSTALL_APPDIR is `dir`, or nothing when `dir` is not such a folder.
std::optional<fs::path> prefix_of(const fs::path& dir) {
    std::vector<fs::path> want;
    for (const auto& part : fs::path(QH_INSTALL_APPDIR)) want.push_back(part);
    fs::path rest = dir;
    for (auto it = want.rbegin(); it != want.rend(); ++it) {
        if (rest.filename() != *it) return std::nullopt;
        rest = rest.parent_path();
    }
    return rest;
}

// Removes a file of ours; a link or a folder standing there is left alone.
bool remove_file(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return true;
    if (type != fs::file_type::regular) {
        std::cerr << "uninstall: leaving " << path << ": not a file the install made\n";
        return false;
    }
    if (!fs::remove(path, ec) && ec) {
        std::cerr << "uninstall: cannot remove " << path << ": " << ec.message() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "/S") {
        std::cerr << "usage: uninstall /S\n"
                     "Removes the Quillhaven Launcher installed beside this program.\n";
        return 2;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "uninstall: cannot find where it runs from: " << ec.message() << "\n";
        return 1;
    }
    const fs::path dir = self.parent_path();
    const auto prefix = prefix_of(dir);
    if (!prefix) {
        std::cerr << "uninstall: " << dir << " is not an installed launcher folder (" << QH_INSTALL_APPDIR << ")\n";
        return 1;
    }
    bool ok = true;
    ok &= remove_file(dir / "quillhaven-launcher");
    ok &= remove_file(*prefix / QH_INSTALL_DESKTOP);
    ok &= remove_file(*prefix / QH_INSTALL_ICON);
    ok &= remove_file(self);
    fs::remove(dir, ec);  // only when nothing else is left in it
    return ok ? 0 : 1;
}
