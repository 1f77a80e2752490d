#include "shell/gtk/web_tuning.hpp"

namespace qh::shell {

void trim_web_context(WebKitWebContext* context) {
    // No memory cache of decoded resources or back-forward pages: every file comes from
    // the embedded table anyway, and the page never navigates between documents.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void trim_web_settings(WebKitSettings* settings) {
    // Compositing on the GPU keeps a GL context and a texture per layer in the web process
    // (tens of MiB for the page's blurred overlays and shadows); software painting of a
    // flat page is as fast to the eye.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
}

}  // namespace qh::shell
