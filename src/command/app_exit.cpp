#include "command/app_exit.hpp"

#include <system_error>
#include <thread>  // layer-check: allow this_thread::sleep_for on a thread rt::spawn started

#include "log/log.hpp"
#include "rt/runtime.hpp"

namespace qh {

void exit_after(std::shared_ptr<AppHandle> app, std::chrono::milliseconds delay) {
    app->exit_scheduled();
    try {
        rt::spawn([app, delay] {
            std::this_thread::sleep_for(delay);
            app->request_exit(0);
        });
    } catch (const std::system_error& e) {
        // No thread to wait on: leave at once rather than keep running half uninstalled.
        QH_WARN(QH_TARGET_ROOT, "cannot start the exit thread: " + std::string(e.what()));
        app->request_exit(0);
    }
}

}  // namespace qh
