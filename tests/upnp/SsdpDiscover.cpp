// kvo_ssdp_discover IFACE SECONDS [TARGET]: what a control point sees on an
// interface, by Debian's SSDP library: sends a search for TARGET (default
// ssdp:all) and prints one line per announcement until SECONDS pass:
//   available USN LOCATION
//   unavailable USN
#include <libgssdp/gssdp.h>

#include <cstdio>
#include <cstdlib>

namespace {

void OnAvailable(GSSDPResourceBrowser*, const char* usn, GList* locations, gpointer) {
    std::printf("available %s %s\n", usn, locations ? static_cast<const char*>(locations->data) : "-");
    std::fflush(stdout);
}

void OnUnavailable(GSSDPResourceBrowser*, const char* usn, gpointer) {
    std::printf("unavailable %s\n", usn);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvo_ssdp_discover IFACE SECONDS [TARGET]\n");
        return 2;
    }
    GError* error = nullptr;
    GSSDPClient* client = gssdp_client_new_full(argv[1], nullptr, 0, GSSDP_UDA_VERSION_1_0, &error);
    if (!client) {
        std::fprintf(stderr, "kvo_ssdp_discover: %s: %s\n", argv[1], error ? error->message : "no client");
        return 1;
    }
    GSSDPResourceBrowser* browser = gssdp_resource_browser_new(client, argc > 3 ? argv[3] : "ssdp:all");
    g_signal_connect(browser, "resource-available", G_CALLBACK(OnAvailable), nullptr);
    g_signal_connect(browser, "resource-unavailable", G_CALLBACK(OnUnavailable), nullptr);
    gssdp_resource_browser_set_active(browser, TRUE);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(static_cast<guint>(std::atoi(argv[2])), [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_object_unref(browser);
    g_object_unref(client);
    g_main_loop_unref(loop);
    return 0;
}
