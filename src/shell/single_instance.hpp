// One running launcher per user: a later start hands its arguments and working folder to the
// first over a Unix socket in a private per-user folder, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qh::shell {

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

enum class InstanceRole {
    First,       // this process is the instance; later starts reach `on_second`
    HandedOver,  // another instance took the hand-over; this process should end with 0
    Unguarded,   // no private channel could be set up; run without the guard
};

class InstanceGuard;

struct InstanceDecision {
    InstanceRole role = InstanceRole::Unguarded;
    std::unique_ptr<InstanceGuard> guard;  // First only: keeps the channel open
    std::string note;                      // why the guard is off, or what went wrong
};

// $XDG_RUNTIME_DIR/<identifier> when that is absolute, else /tmp/<identifier>-<uid>.
std::filesystem::path default_instance_dir(const std::string& identifier);

// Creates the folder 0700 when missing and checks it is a real folder of ours that no one
// else can enter; nothing when it is not.
std::optional<std::string> check_private_dir(const std::filesystem::path& dir);

// Decides this start's role. `on_second` runs on the guard's own thread; hosts move it to
// their main thread. Touches nothing but `dir`.
InstanceDecision acquire_single_instance(const std::filesystem::path& dir, const SecondStart& self,
                                         std::function<void(SecondStart)> on_second);

class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    struct Impl;
    explicit InstanceGuard(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qh::shell
