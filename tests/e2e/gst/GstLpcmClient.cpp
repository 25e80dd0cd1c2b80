// A GStreamer client as a renderer built on it plays an LPCM stream:
// souphttpsrc ! rawaudioparse ! fakesink. It prints the length in bytes the
// parser learns from upstream and the duration the pipeline reports (-1
// when none), seeks (flushing, accurate) to the given time, and writes
// every byte that reaches the sink after the seek to the output file.
//   kvo_gst_lpcm_client URL SEEK_SECONDS OUT
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Capture {
    FILE* out = nullptr;
    bool seeked = false;  // set when the seek's flush ends: what follows is the sought stream
};

void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    auto* capture = static_cast<Capture*>(data);
    if (!capture->seeked) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    std::fwrite(map.data, 1, map.size, capture->out);
    gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn OnFlush(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) static_cast<Capture*>(data)->seeked = true;
    return GST_PAD_PROBE_OK;
}

// Waits for one of the message types; false on an error or after 30 s.
bool WaitFor(GstBus* bus, GstMessageType types) {
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, static_cast<GstMessageType>(types | GST_MESSAGE_ERROR));
    if (!m) return false;
    const bool ok = GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR;
    if (!ok) {
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        std::fprintf(stderr, "error: %s\n", error ? error->message : "?");
        if (error) g_error_free(error);
    }
    gst_message_unref(m);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL SEEK_SECONDS OUT\n", argv[0]);
        return 2;
    }
    Capture capture;
    capture.out = std::fopen(argv[3], "wb");
    if (!capture.out) return 2;
    gchar* description = g_strdup_printf(
        "souphttpsrc name=src location=\"%s\" ! rawaudioparse name=parse use-sink-caps=true ! fakesink name=sink sync=false signal-handoffs=true",
        argv[1]);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    g_free(description);
    if (!pipeline) {
        std::fprintf(stderr, "error: %s\n", error ? error->message : "?");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &capture);
    GstBus* bus = gst_element_get_bus(pipeline);

    int status = 1;
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, OnFlush, &capture, nullptr);
    gst_object_unref(sinkPad);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (WaitFor(bus, GST_MESSAGE_ASYNC_DONE)) {
        // What the parser learns from upstream: the stream's length in bytes.
        GstElement* parse = gst_bin_get_by_name(GST_BIN(pipeline), "parse");
        GstPad* parseSink = gst_element_get_static_pad(parse, "sink");
        gint64 bytes = -1, duration = -1;
        gst_pad_peer_query_duration(parseSink, GST_FORMAT_BYTES, &bytes);
        gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration);
        gst_object_unref(parseSink);
        gst_object_unref(parse);
        std::printf("bytes=%lld\nduration=%.6f\n", static_cast<long long>(bytes), duration >= 0 ? duration / 1e9 : -1.0);
        std::fflush(stdout);
        const gint64 at = static_cast<gint64>(std::atof(argv[2]) * GST_SECOND);
        const bool sought = gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                                    static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), at);
        std::printf("seek=%s\n", sought ? "done" : "refused");
        if (sought && WaitFor(bus, GST_MESSAGE_ASYNC_DONE)) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            if (WaitFor(bus, GST_MESSAGE_EOS)) status = 0;
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    std::fclose(capture.out);
    return status;
}
