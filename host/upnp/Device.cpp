/*
 * Runs a UPnP media server on a thread of its own, with one GUPnP endpoint for each announced
 * address. Start launches the thread and waits until Run has tried to open every address and
 * reported the result through a promise. After that the main loop serves descriptions, icon,
 * control calls and events through handlers that were given pointers into Impl and its endpoints.
 * Other threads reach this state by posting to the loop: Announce queues a change, Stop queues the
 * withdrawal, then joins the thread and frees the loop.
 */
#include "Device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <net/if.h>
#include <netdb.h>

#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ConnectionManager.h"
#include "ContentDirectory.h"
#include "DeviceState.h"
#include "Soap.h"

namespace kvo::host::upnp {

// A wildcard, "::" included, becomes the IPv4 address of each interface that is up, loopback among
// them. A literal IPv4 or IPv6 address is returned as given, and a host name becomes the first
// IPv4 address it resolves to. Throws rather than return an empty list.
std::vector<std::string> AnnounceAddresses(const std::string& bind) {
    in_addr v4{};
    in6_addr v6{};
    if (bind == "0.0.0.0" || bind == "::") {
        std::vector<std::string> out;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) throw std::runtime_error("cannot list the network interfaces");
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface can be listed without an address, so the pointer is checked before its
            // family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            out.emplace_back(text);
        }
        freeifaddrs(list);
        if (out.empty()) throw std::runtime_error("no network interface is up");
        return out;
    }
    // Only tests whether the text is a numeric address; the parsed bytes are not used.
    if (inet_pton(AF_INET, bind.c_str(), &v4) == 1 || inet_pton(AF_INET6, bind.c_str(), &v6) == 1) return {bind};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(bind.c_str(), nullptr, &hints, &found) != 0 || !found) throw std::runtime_error(bind + ": no such address");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return {text};
}

namespace {

// Clears the pointer as well, so Close can run on an endpoint that was only partly opened, or run
// twice.
template <typename T>
void Unref(T*& object) {
    if (object) g_object_unref(object);
    object = nullptr;
}

// How many contexts Open tries to create before it gives up on an address whose port is taken.
constexpr int kContextAttempts = 8;

// What the library gives when its HTTP server cannot listen.
bool AddressInUse(const GError* error) {
    // Any error of the library's server domain counts, whatever its code; from GIO only the
    // address-in-use code does.
    return error && (error->domain == GUPNP_SERVER_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE));
}

// SOUP_MEMORY_COPY makes libsoup take its own copy, so the caller's buffer may go as soon as this
// returns.
void Respond(SoupServerMessage* msg, int status, const char* type, const void* data, size_t size) {
    soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, static_cast<const char*>(data), size);
}

}  // namespace

// The state behind the public class. The handlers are static functions that get back to it through
// the user data they were registered with, so neither it nor its endpoints may move while the loop
// runs.
struct MediaServerDevice::Impl {
    struct Endpoint;

    // What a signal handler is given: its endpoint and service.
    struct Binding {
        Endpoint* endpoint;
        const ServiceTable* table;
    };

    // One announced address with its own context, HTTP server and root device. It is held by
    // unique_ptr because handlers keep the addresses of its description and bindings; those must
    // not change when the list of endpoints grows.
    struct Endpoint {
        Impl* owner = nullptr;
        std::string address;
        std::string baseUrl;  // of the streaming server on this address
        std::string description;
        std::string location;
        GUPnPContext* context = nullptr;
        GUPnPRootDevice* root = nullptr;
        // Service references owned by the endpoint and released in Close; null until BindService
        // has succeeded.
        GUPnPServiceInfo* contentDirectory = nullptr;
        GUPnPServiceInfo* connectionManager = nullptr;
        Binding cdsBinding{};
        Binding cmBinding{};
        // The last SystemUpdateID evented here. It starts at 0 while a ContentDirectory starts at
        // 1, so the first call that reaches NotifyUpdate sends an event.
        uint32_t notifiedUpdateId = 0;
    };

    DeviceOptions options;
    std::unique_ptr<Directory> directory;
    std::string containerUpdateIds;  // the last evented
    // Tells "nothing announced yet" apart from a last id of 0. Without it a first id above
    // 2147483647 would look older than 0 in Changed and be left out.
    bool announced = false;
    uint32_t lastAnnounced = 0;
    ConnectionManager connections;
    // Built once and shared by all endpoints. The handlers get pointers to these members, so they
    // have to live until the endpoints are closed.
    const std::string cdsDescription = ServiceDescription(ContentDirectoryTable());
    const std::string cmDescription = ServiceDescription(ConnectionManagerTable());
    const std::vector<uint8_t> icon = IconPng();

    // Only the device's thread touches the GLib objects and the endpoints.
    GMainContext* mainContext = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    bool stopped = false;

    Impl(DeviceOptions o, std::unique_ptr<Directory> d, std::vector<std::string> source)
        : options(std::move(o)), directory(std::move(d)), connections(std::move(source)) {}

    // The user data is the document's text, owned by Impl or by an endpoint. Only GET and HEAD are
    // answered; other methods get 405.
    static void ServeDocument(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* text = static_cast<const std::string*>(data);
        const char* method = soup_server_message_get_method(msg);
        if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
            return Respond(msg, 405, "text/plain", "", 0);
        Respond(msg, 200, "text/xml; charset=\"utf-8\"", text->data(), text->size());
    }

    static void ServeIcon(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* png = static_cast<const std::vector<uint8_t>*>(data);
        const char* method = soup_server_message_get_method(msg);
        if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
            return Respond(msg, 405, "text/plain", "", 0);
        Respond(msg, 200, "image/png", png->data(), png->size());
    }

    // Before any body is read: a body beyond the bound, or one of no stated
    // length, is refused. A client that waits for "100 Continue" sends none;
    // one that sends it anyway has it read and dropped, never kept.
    static void LimitBody(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
        guint status = 0;
        // 411 asks for a stated length. A chunked body, or one that ends with the connection,
        // cannot be measured before it is read.
        if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF)
            status = 411;
        else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                 soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxSoapBodyBytes))
            status = 413;
        // With no status set the request goes on to its ordinary handler. Once one is set here,
        // libsoup skips that handler.
        if (!status) return;
        soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
        // The refused body may still be on its way, so the connection is not kept for another
        // request.
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
        soup_server_message_set_status(msg, status, nullptr);
    }

    // The answer to a call, and the status it goes with.
    struct Reply {
        guint status = SOUP_STATUS_OK;
        std::string text;
    };

    // Turns a call into an answer without letting a std::exception out into the library's C code:
    // whatever fails while the call is read or carried out becomes a SOAP fault with status 500.
    Reply Answer(Endpoint& endpoint, const ServiceTable& table, std::string_view body, std::string_view action) {
        try {
            const SoapCall call = ReadSoapCall(body, table, action);
            // QueryStateVariable belongs to UPnP control itself and not to one service, so it is
            // recognised by the address of its action and answered in the control namespace.
            if (call.action == &QueryStateVariableAction()) {
                const std::string& name = ArgumentValue(call.arguments, "varName");
                // The table is asked first because StateValue knows the variables of both
                // services: SourceProtocolInfo asked of ContentDirectory must be an invalid
                // variable, not a value.
                const std::optional<std::string> value = table.Variable(name) ? StateValue(name) : std::nullopt;
                if (!value) throw ActionError(kInvalidVariable, "no state variable " + name.substr(0, 64));
                return {SOUP_STATUS_OK, SoapResponse(kControlNamespace, *call.action, {{"return", *value}})};
            }
            // Tables are told apart by address, which relies on ContentDirectoryTable returning
            // the same object each time.
            if (&table == &ContentDirectoryTable()) return {SOUP_STATUS_OK, directory->AnswerText(call, endpoint.baseUrl)};
            return {SOUP_STATUS_OK, SoapResponse(table.type, *call.action, connections.Invoke(call))};
        } catch (const ActionError& e) {
            // Caught ahead of the general case, so the error keeps its own UPnP code; any other
            // exception is reported as kActionFailed.
            return {SOUP_STATUS_INTERNAL_SERVER_ERROR, SoapFault(e.code(), e.what())};
        } catch (const std::exception& e) {
            return {SOUP_STATUS_INTERNAL_SERVER_ERROR, SoapFault(kActionFailed, e.what())};
        }
    }

    // Both services' control URLs: the call read, answered and its answer
    // written here, in place of the library's own handler, which would write
    // the answer anew a character at a time.
    static void ServeControl(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* binding = static_cast<Binding*>(data);
        Endpoint& endpoint = *binding->endpoint;
        Impl& impl = *endpoint.owner;
        SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
        SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
        if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
            soup_message_headers_replace(response, "Allow", "POST");
            return soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        }
        SoupMessageBody* requestBody = soup_server_message_get_request_body(msg);
        // Also where a request without any body ends up, since LimitBody refuses only unmeasured
        // or oversized ones.
        if (requestBody->length == 0) return soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, "Empty request");
        // "urn:...:service:ContentDirectory:1#Browse", quoted or not.
        const char* soapAction = soup_message_headers_get_one(request, "SOAPAction");
        if (!soapAction) return soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, "No SOAPAction header");
        std::string_view action = soapAction;
        const size_t hash = action.find('#');
        if (hash == std::string_view::npos) return soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, "No action name");
        // Dropping everything up to the '#' also drops an opening quote; the loop then trims the
        // closing one and trailing blanks. For a quoted header ending in #Browse", what is left is
        // first Browse" and then Browse.
        action.remove_prefix(hash + 1);
        while (!action.empty() && (action.back() == '"' || action.back() == ' ' || action.back() == '\t')) action.remove_suffix(1);
        // An HTTP/1.0 caller is answered in HTTP/1.1, and the connection is closed, as such a
        // caller may not expect it to stay open.
        if (soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0) {
            soup_server_message_set_http_version(msg, SOUP_HTTP_1_1);
            soup_message_headers_replace(response, "Connection", "close");
        }

        // Joins the body's chunks into one block. The view given to Answer points into it, so it
        // is released only after Answer has returned.
        GBytes* bytes = soup_message_body_flatten(requestBody);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // On the heap because it must outlive this function: the GBytes made below points into its
        // text and deletes the whole Reply when the last reference goes.
        auto* answer = new Reply(impl.Answer(endpoint, *binding->table, std::string_view(text ? text : "", size), action));
        g_bytes_unref(bytes);

        soup_server_message_set_status(msg, answer->status, answer->status == SOUP_STATUS_OK ? nullptr : "Internal server error");
        soup_message_headers_replace(response, "Content-Type", "text/xml; charset=\"utf-8\"");
        // UPnP requires this header on control responses; it has no value.
        soup_message_headers_replace(response, "Ext", "");
        soup_message_headers_replace(response, "Server", gssdp_client_get_server_id(GSSDP_CLIENT(endpoint.context)));
        // The answer goes out from its own string, not copied again.
        GBytes* out = g_bytes_new_with_free_func(answer->text.data(), answer->text.size(),
                                                 [](gpointer a) { delete static_cast<Reply*>(a); }, answer);
        // The message takes its own reference, so after the unref below the Reply lives just as
        // long as libsoup needs it.
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg), out);
        g_bytes_unref(out);
        // The call may have made the directory scan its folder and find a change, so subscribers
        // are told now that the answer is built.
        if (binding->table == &ContentDirectoryTable()) impl.NotifyUpdate();
    }

    // A state variable's value as a call or an event tells it; none for a
    // variable of neither service.
    std::optional<std::string> StateValue(std::string_view name) {
        if (name == "SystemUpdateID") return std::to_string(directory->SystemUpdateId());
        if (name == "ContainerUpdateIDs") return containerUpdateIds;
        if (name == "SourceProtocolInfo") return connections.Source();
        if (name == "CurrentConnectionIDs") return "0";
        // A variable that one of the tables lists but that has no case above is still a known one,
        // and must not be taken for the unknown name that gives nullopt.
        if (ContentDirectoryTable().Variable(name) || ConnectionManagerTable().Variable(name)) return "";
        return std::nullopt;
    }

    // The library's event handler asks this for each evented variable.
    static void OnQuery(GUPnPService*, char* variable, GValue* value, gpointer data) {
        // The value arrives uninitialised and must be given its type here. SystemUpdateID is an
        // unsigned number in both this answer and the notifications; the other variables go out as
        // strings.
        auto* binding = static_cast<Binding*>(data);
        Impl& impl = *binding->endpoint->owner;
        const std::string_view name = variable;
        if (name == "SystemUpdateID") {
            g_value_init(value, G_TYPE_UINT);
            g_value_set_uint(value, impl.directory->SystemUpdateId());
            return;
        }
        g_value_init(value, G_TYPE_STRING);
        // GLib copies the string, so the temporary may end with this statement.
        g_value_set_string(value, impl.StateValue(name).value_or("").c_str());
    }

    // Subscribers hear of a changed folder when a call has found it changed.
    void NotifyUpdate() {
        // Such a directory reports through Announce and Changed; doing it here as well would event
        // the same change twice.
        if (directory->AnnouncesChanges()) return;
        const uint32_t id = directory->SystemUpdateId();
        // The id is compared for each endpoint, since each has its own subscribers, and noted
        // before the event goes out. A call that found nothing new sends nothing.
        for (auto& e : endpoints)
            if (e->contentDirectory && e->notifiedUpdateId != id) {
                e->notifiedUpdateId = id;
                gupnp_service_notify(GUPNP_SERVICE(e->contentDirectory), "SystemUpdateID", G_TYPE_UINT, id, nullptr);
            }
    }

    // On the device's thread: both variables in one event per subscriber.
    // Changes announced from two threads may come out of order: one older
    // than the last evented is left out, so that SystemUpdateID never goes
    // back.
    void Changed(uint32_t id, const std::string& containers) {
        // The signed difference survives wrap-around. After 7, an id of 5 gives -2 and is dropped;
        // after 4294967295, an id of 1 gives 2 and is taken as newer. An equal id gives 0 and
        // passes, so its container list is still evented.
        if (announced && static_cast<int32_t>(id - lastAnnounced) < 0) return;
        announced = true;
        lastAnnounced = id;
        // Stored before the events, so that a query or a new subscriber is told the same list from
        // now on.
        containerUpdateIds = containers;
        for (auto& e : endpoints) {
            if (!e->contentDirectory) continue;
            e->notifiedUpdateId = id;
            GUPnPService* service = GUPNP_SERVICE(e->contentDirectory);
            // While notifications are frozen the library collects the changes; the thaw sends them
            // as one event.
            gupnp_service_freeze_notify(service);
            gupnp_service_notify(service, "SystemUpdateID", G_TYPE_UINT, id, "ContainerUpdateIDs", G_TYPE_STRING, containers.c_str(), nullptr);
            gupnp_service_thaw_notify(service);
        }
    }

    // Finds the service by its type and puts this code's handlers on it. Returns a reference the
    // caller owns. The binding must lie inside the endpoint, because both handlers keep its
    // address.
    GUPnPServiceInfo* BindService(Endpoint& e, const ServiceTable& table, Binding& binding) {
        GUPnPServiceInfo* service = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(e.root), table.type);
        if (!service) throw std::runtime_error(std::string("the device has no ") + table.type);
        // Filled before the handlers are registered, as they read it on their first call.
        binding = {&e, &table};
        // The library registered its own control handler when it made the
        // service; this one takes the path's place. Its event handler stays,
        // and asks for the evented variables' values here.
        soup_server_add_handler(gupnp_context_get_server(e.context), table.controlPath, ServeControl, &binding, nullptr);
        g_signal_connect(service, "query-variable", G_CALLBACK(OnQuery), &binding);
        return service;
    }

    // Creates everything one address needs and announces it last. It may throw at several points
    // with the endpoint half filled; the caller then runs Close, which releases whatever was made.
    void Open(Endpoint& e) {
        GError* error = nullptr;
        GInetAddress* address = g_inet_address_new_from_string(e.address.c_str());
        if (!address) throw std::runtime_error("not an address");
        // The library's HTTP server takes the port number the kernel gave its
        // SSDP socket, which may be a TCP port in use already: a new context
        // gets another.
        for (int attempt = 0; attempt < kContextAttempts; ++attempt) {
            // GLib wants an empty error for each new call, so the previous attempt's is cleared
            // first.
            g_clear_error(&error);
            e.context = gupnp_context_new_for_address(address, 0, GSSDP_UDA_VERSION_1_0, &error);
            // Only a port conflict is worth another try; any other failure ends the loop at once,
            // with its error kept for the message below.
            if (e.context || !AddressInUse(error)) break;
        }
        g_object_unref(address);
        if (!e.context) {
            const std::string why = error ? error->message : "unknown failure";
            g_clear_error(&error);
            throw std::runtime_error(why);
        }
        // The device fetches its own service descriptions: never through a proxy.
        soup_session_set_proxy_resolver(gupnp_context_get_session(e.context), nullptr);
        // Built from the address the context really uses, so stream links lead back over the same
        // network the control point asked on.
        e.baseUrl = options.streamBaseFor(gssdp_client_get_host_ip(GSSDP_CLIENT(e.context)));
        e.description = DeviceDescription(options.identity, e.baseUrl + "/");

        // XML_PARSE_NONET keeps the parser from fetching anything over the network.
        xmlDoc* xml = xmlReadMemory(e.description.data(), static_cast<int>(e.description.size()), nullptr, "utf-8", XML_PARSE_NONET);
        if (!xml) throw std::runtime_error("the device description does not parse");
        // The new document takes over the parsed tree, so xml is not freed here; releasing doc
        // later covers both.
        GUPnPXMLDoc* doc = gupnp_xml_doc_new(xml);
        // The description is served from memory below; the folder the
        // library would serve files from is one that holds none.
        e.root = gupnp_root_device_new_full(e.context, gupnp_resource_factory_get_default(), doc, "description.xml", "/nonexistent-kvohost",
                                            &error);
        g_object_unref(doc);
        if (!e.root) {
            const std::string why = error ? error->message : "unknown failure";
            g_clear_error(&error);
            throw std::runtime_error(why);
        }
        e.location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(e.root));
        GUri* uri = g_uri_parse(e.location.c_str(), G_URI_FLAGS_NONE, nullptr);
        // The path is taken from the announced location, so the handler below answers exactly
        // where control points will look. It is copied into a string before the parsed URI is
        // released.
        const std::string descriptionPath = uri ? g_uri_get_path(uri) : "/description.xml";
        if (uri) g_uri_unref(uri);

        SoupServer* server = gupnp_context_get_server(e.context);
        // Given the address of the endpoint's own text, which stays put because the endpoint is on
        // the heap.
        gupnp_context_add_server_handler(e.context, FALSE, descriptionPath.c_str(), ServeDocument, &e.description, nullptr);
        gupnp_context_add_server_handler(e.context, FALSE, ContentDirectoryTable().scpdPath, ServeDocument,
                                         const_cast<std::string*>(&cdsDescription), nullptr);
        gupnp_context_add_server_handler(e.context, FALSE, ConnectionManagerTable().scpdPath, ServeDocument,
                                         const_cast<std::string*>(&cmDescription), nullptr);
        gupnp_context_add_server_handler(e.context, FALSE, kIconPath, ServeIcon, const_cast<std::vector<uint8_t>*>(&icon), nullptr);
        // Control and event paths both take requests from outside, so the size limit goes on each
        // of them, for both services.
        for (const ServiceTable* table : {&ContentDirectoryTable(), &ConnectionManagerTable()}) {
            soup_server_add_early_handler(server, table->controlPath, LimitBody, nullptr, nullptr);
            soup_server_add_early_handler(server, table->eventPath, LimitBody, nullptr, nullptr);
        }
        // Libsoup picks the handler with the closest path, so the limit on "/" would not cover
        // paths that have a handler of their own; each is listed here as well.
        for (const std::string& path : {std::string("/"), descriptionPath, std::string(ContentDirectoryTable().scpdPath),
                                        std::string(ConnectionManagerTable().scpdPath), std::string(kIconPath)})
            soup_server_add_early_handler(server, path.c_str(), LimitBody, nullptr, nullptr);

        // Both services are bound before the device is made available: the announcement invites
        // calls at once, and they must find these handlers in place.
        e.contentDirectory = BindService(e, ContentDirectoryTable(), e.cdsBinding);
        e.connectionManager = BindService(e, ConnectionManagerTable(), e.cmBinding);
        gupnp_root_device_set_available(e.root, TRUE);
    }

    // The byebyes go out spaced by a short delay; the loop runs on until
    // they have (Stop waits for it).
    static constexpr guint kByebyeDelayMs = 20;
    // Long enough for some 20 messages at 20 ms apart. Raising the delay above means raising this
    // too, or the loop would end with byebyes still queued.
    static constexpr guint kByebyeDrainMs = 400;

    // Runs on the device's thread, queued by Stop. Making the devices unavailable only queues
    // their byebyes, so the loop is ended by a timer and not right away.
    void Withdraw() {
        for (auto& e : endpoints) {
            gssdp_resource_group_set_message_delay(gupnp_root_device_get_ssdp_resource_group(e->root), kByebyeDelayMs);
            gupnp_root_device_set_available(e->root, FALSE);
        }
        // Attached to the device's own context by hand: g_timeout_add would use the default
        // context, which this thread does not run.
        GSource* drained = g_timeout_source_new(kByebyeDrainMs);
        g_source_set_callback(drained, [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        }, loop, nullptr);
        g_source_attach(drained, mainContext);
        // The context holds its own reference until the timer has fired.
        g_source_unref(drained);
    }

    // Undoes Open in reverse: services, then the root device, then the context they were made
    // from. Null members are skipped, so it suits an endpoint that failed halfway.
    void Close(Endpoint& e) {
        if (e.root) gupnp_root_device_set_available(e.root, FALSE);
        Unref(e.contentDirectory);
        Unref(e.connectionManager);
        Unref(e.root);
        Unref(e.context);
    }

    // The body of the device's thread: opens the endpoints, reports to Start, runs the loop until
    // Withdraw's timer quits it, then closes everything on the same thread that made it.
    void Run(std::promise<Started>& ready) {
        // Owned from the start, so that Stop's call is always queued here,
        // never run on the caller's thread before the loop runs.
        g_main_context_acquire(mainContext);
        // GLib objects created on this thread attach their sources to its default context, so this
        // has to come before any endpoint is opened.
        g_main_context_push_thread_default(mainContext);
        Started started;
        std::vector<std::string> addresses;
        try {
            addresses = AnnounceAddresses(options.bind);
        } catch (const std::exception& e) {
            // With no addresses the loop below does nothing, and Start still gets its answer with
            // this problem in it.
            started.problems.push_back(e.what());
        }
        for (const std::string& a : addresses) {
            auto e = std::make_unique<Endpoint>();
            e->owner = this;
            e->address = a;
            try {
                Open(*e);
                started.locations.push_back(e->location);
                // The endpoint moves into the list only after Open has succeeded, so when Open
                // fails the handler below still has it to close.
                endpoints.push_back(std::move(e));
            } catch (const std::exception& ex) {
                // One address that fails does not stop the others; its problem is reported beside
                // the locations that worked.
                started.problems.push_back(a + ": " + ex.what());
                Close(*e);
            }
        }
        const bool any = !endpoints.empty();
        // The promise lives on Start's stack and Start returns once it has the value, so ready
        // must not be used after this line.
        ready.set_value(started);
        // Without an endpoint nothing would be served, so the thread goes straight to its end,
        // where Start's call to Stop joins it.
        if (any) g_main_loop_run(loop);
        for (auto& e : endpoints) Close(*e);
        // What the byebyes queued is sent before the sockets close.
        while (g_main_context_iteration(mainContext, FALSE)) {
        }
        // Cleared only after the pending sources have run, since handlers were given addresses
        // inside the endpoints.
        endpoints.clear();
        g_main_context_pop_thread_default(mainContext);
        g_main_context_release(mainContext);
    }
};

// Fills in all but streamBaseFor, which the caller must set before the device is started, because
// Open calls it. An empty name or state folder in the settings means the default.
DeviceOptions LibraryDeviceOptions(const std::filesystem::path& library, const DeviceSettings& settings) {
    DeviceOptions o;
    o.bind = settings.bind;
    o.identity.udn = DeviceUdn(LibraryStateFolder(settings.stateFolder.empty() ? DefaultStateFolder() : settings.stateFolder, library));
    o.identity.friendlyName = settings.name.empty() ? DefaultFriendlyName(library) : settings.name;
    // A path that ends in a slash has an empty file name, so the whole path is used: "/srv/music"
    // gives "music", but "/srv/music/" stays as it is.
    o.rootTitle = library.filename().empty() ? library.string() : library.filename().string();
    return o;
}

// Puts the device together and starts it. Any failure is printed and gives a null pointer instead
// of an exception, so the caller can go on streaming without a device. A null directory means a
// plain ContentDirectory over the streaming server's library.
std::shared_ptr<MediaServerDevice> StartDevice(StreamingServer& streaming, const ServerClient& server, const DeviceSettings& settings,
                                               std::unique_ptr<Directory> directory) {
    std::shared_ptr<MediaServerDevice> device;
    try {
        DeviceOptions options = LibraryDeviceOptions(streaming.library().root(), settings);
        // Holds a reference to streaming, which therefore has to outlive the device.
        options.streamBaseFor = [&streaming](const std::string& address) { return streaming.BaseUrlFor(address); };
        std::vector<std::string> protocols;
        for (const Profile& p : server.SupportedProfiles()) protocols.push_back(ProtocolInfo(p));
        // Must stay ahead of the next line, which moves options and the title with it.
        if (!directory) directory = std::make_unique<ContentDirectory>(ListerOf(streaming.library()), options.rootTitle);
        device = std::make_shared<MediaServerDevice>(std::move(options), std::move(directory), std::move(protocols));
        // Throws if no address could be opened; if only some failed, they are printed as problems
        // below and the device runs on the rest.
        const MediaServerDevice::Started started = device->Start();
        for (const std::string& location : started.locations)
            std::printf("kvohost: UPnP media server \"%s\" (%s) at %s\n", device->identity().friendlyName.c_str(),
                        device->identity().udn.c_str(), location.c_str());
        for (const std::string& problem : started.problems) std::fprintf(stderr, "kvohost: serve: UPnP: %s\n", problem.c_str());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvohost: serve: no UPnP device, the streams only: %s\n", e.what());
        return nullptr;
    }
    return device;
}

// The returned function owns the device: it stays up while a copy of the function exists, and
// calling it or dropping the last copy stops it. Without a device the function does nothing, so
// the caller need not check.
std::function<void()> ServeDevice(StreamingServer& streaming, const ServerClient& server, const DeviceSettings& settings) {
    std::shared_ptr<MediaServerDevice> device = StartDevice(streaming, server, settings, nullptr);
    if (!device) return [] {};
    return [device] { device->Stop(); };
}

// Copies options instead of moving them: rootTitle is read in the same argument list, whose order
// of evaluation is not fixed, and a move could have emptied it.
MediaServerDevice::MediaServerDevice(DeviceOptions options, FileLister lister, std::vector<std::string> sourceProtocolInfo)
    : m(std::make_unique<Impl>(options, std::make_unique<ContentDirectory>(std::move(lister), options.rootTitle),
                               std::move(sourceProtocolInfo))) {}

MediaServerDevice::MediaServerDevice(DeviceOptions options, std::unique_ptr<Directory> directory, std::vector<std::string> sourceProtocolInfo)
    : m(std::make_unique<Impl>(std::move(options), std::move(directory), std::move(sourceProtocolInfo))) {}

// Hands the change to the device's thread, where Changed events it. Before Start and after Stop it
// is dropped, as there is no loop to take it.
void MediaServerDevice::Announce(uint32_t systemUpdateId, std::string containerUpdateIds) {
    if (!m->thread.joinable()) return;
    struct Change {
        Impl* impl;
        uint32_t id;
        std::string containers;
    };
    // The Change owns its copy of the text and is deleted by the last argument, which GLib calls
    // once the source is done with.
    g_main_context_invoke_full(
        m->mainContext, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Change*>(data);
            c->impl->Changed(c->id, c->containers);
            return G_SOURCE_REMOVE;
        },
        new Change{m.get(), systemUpdateId, std::move(containerUpdateIds)}, [](gpointer data) { delete static_cast<Change*>(data); });
}

// A std::thread destroyed while still joinable ends the program, so the device is stopped here if
// its owner has not done so.
MediaServerDevice::~MediaServerDevice() { Stop(); }

// Blocks until every address has been tried. Returns the locations that work along with the
// problems of the others, and throws only when not one could be opened.
MediaServerDevice::Started MediaServerDevice::Start() {
    if (m->thread.joinable()) throw std::logic_error("the device is started already");
    // The device reads no desktop settings and takes no proxy for the
    // descriptions it fetches from itself.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", TRUE);
    g_setenv("GIO_USE_VFS", "local", TRUE);
    m->mainContext = g_main_context_new();
    m->loop = g_main_loop_new(m->mainContext, FALSE);
    std::promise<Started> ready;
    std::future<Started> result = ready.get_future();
    // The thread borrows ready from this stack frame; waiting for the result below keeps the frame
    // alive until the value is set.
    m->thread = std::thread([this, &ready] { m->Run(ready); });
    Started started = result.get();
    if (started.locations.empty()) {
        // The thread has been started even though nothing is served, so it is joined and its loop
        // freed before the exception leaves.
        Stop();
        std::string why;
        for (const std::string& p : started.problems) why += (why.empty() ? "" : "; ") + p;
        throw std::runtime_error("the UPnP device could not be announced: " + why);
    }
    return started;
}

const DeviceIdentity& MediaServerDevice::identity() const { return m->options.identity; }

// Asks the device's thread to withdraw and waits for it to end, which includes the time for the
// byebyes. A second call returns at once. It must not be called on the device's own thread, which
// would then be waiting for itself.
void MediaServerDevice::Stop() {
    if (!m->thread.joinable()) return;
    g_main_context_invoke(
        m->mainContext,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->Withdraw();
            return G_SOURCE_REMOVE;
        },
        m.get());
    m->thread.join();
    // Released only after the join, because Run and Withdraw's timer use both until the thread
    // ends.
    g_main_loop_unref(m->loop);
    g_main_context_unref(m->mainContext);
    m->loop = nullptr;
    m->mainContext = nullptr;
}

}  // namespace kvo::host::upnp
