/*
 * Answers the two launcher update commands without cmd::run: each reads its arguments with
 * cmd::read_all, stops if that yields nothing, calls the update function and answers on the same
 * call object. Both therefore keep the call instead of moving it away.
 */
#include "commands/launcher_update.hpp"

#include "command/args.hpp"
#include "data/lock.hpp"
#include "data/paths.hpp"
#include "net/http.hpp"
#include "maintenance/launcher_update.hpp"

namespace qh {

void check_launcher_update_handler(InvokeCall call) {
    // The check's span is its own (apply opens it inside its span), so the wrapper adds none.
    auto values = cmd::read_all(call, cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"));
    if (!values) return;
    auto& [paths, http] = *values;
    auto result = check_launcher_update(*paths, *http);
    if (!result) {
        call.reject(result.error().to_json());
    } else {
        // There are two layers to unwrap: the outer result has already succeeded, and the inner
        // optional may be empty. An empty one is answered as JSON null, a success that the page
        // can tell from a rejection.
        call.resolve(*result ? to_json(**result) : OrderedJson(nullptr));
    }
}

void apply_launcher_update_handler(InvokeCall call) {
    auto values = cmd::read_all(call, cmd::app(), cmd::state<AppPaths>("paths"), cmd::state<HttpClient>("http"),
                                cmd::state<LauncherLockSlot>("lockSlot"), cmd::optional_channel("onEvent"));
    if (!values) return;
    // The names bind by position and must stay in the order of the readers above. The channel is
    // optional, so it is passed on as read, while paths, http and slot are dereferenced.
    auto& [app, paths, http, slot, on_event] = *values;
    cmd::answer(call, apply_launcher_update(app, *paths, *http, *slot, on_event));
}

}  // namespace qh
