#include "platform/mosquitto_library.h"

#include <mosquitto.h>

#include "platform/lazy_library.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "PushConnection";

// Every function of the library the platform layer calls.
#define SVX_MOSQUITTO_FUNCTIONS(X)          \
    X(mosquitto_lib_init)                   \
    X(mosquitto_new)                        \
    X(mosquitto_destroy)                    \
    X(mosquitto_int_option)                 \
    X(mosquitto_connect_v5_callback_set)    \
    X(mosquitto_disconnect_v5_callback_set) \
    X(mosquitto_publish_v5_callback_set)    \
    X(mosquitto_subscribe_v5_callback_set)  \
    X(mosquitto_message_v5_callback_set)    \
    X(mosquitto_reconnect_delay_set)        \
    X(mosquitto_username_pw_set)            \
    X(mosquitto_tls_set)                    \
    X(mosquitto_property_add_int32)         \
    X(mosquitto_property_free_all)          \
    X(mosquitto_connect_bind_v5)            \
    X(mosquitto_reconnect_async)            \
    X(mosquitto_disconnect_v5)              \
    X(mosquitto_loop_start)                 \
    X(mosquitto_loop_stop)                  \
    X(mosquitto_socket)                     \
    X(mosquitto_publish_v5)                 \
    X(mosquitto_subscribe_v5)               \
    X(mosquitto_strerror)                   \
    X(mosquitto_reason_string)

SVX_LAZY_LIBRARY(SVX_MOSQUITTO_FUNCTIONS, SVX_LIBMOSQUITTO_PATH, kLogCategory)

}  // namespace

bool MosquittoLibrary::load() {
    return library().load();
}

}  // namespace svx::platform

// The library's functions, each passing its call on; `failure` is what it gives when the library
// is not there.
#define SVX_PASS_ON(name, failure, ...) \
    SVX_PASS_ON_TO_LIBRARY(svx::platform::library(), svx::platform::k_##name, name, failure, __VA_ARGS__)

extern "C" {

int mosquitto_lib_init(void) {
    SVX_PASS_ON(mosquitto_lib_init, MOSQ_ERR_NOT_SUPPORTED);
}

struct mosquitto* mosquitto_new(const char* id, bool clean_session, void* obj) {
    SVX_PASS_ON(mosquitto_new, nullptr, id, clean_session, obj);
}

void mosquitto_destroy(struct mosquitto* mosq) {
    SVX_PASS_ON(mosquitto_destroy, , mosq);
}

int mosquitto_int_option(struct mosquitto* mosq, enum mosq_opt_t option, int value) {
    SVX_PASS_ON(mosquitto_int_option, MOSQ_ERR_NOT_SUPPORTED, mosq, option, value);
}

void mosquitto_connect_v5_callback_set(struct mosquitto* mosq,
                                       void (*on_connect)(struct mosquitto*, void*, int, int,
                                                          const mosquitto_property*)) {
    SVX_PASS_ON(mosquitto_connect_v5_callback_set, , mosq, on_connect);
}

void mosquitto_disconnect_v5_callback_set(struct mosquitto* mosq,
                                          void (*on_disconnect)(struct mosquitto*, void*, int,
                                                                const mosquitto_property*)) {
    SVX_PASS_ON(mosquitto_disconnect_v5_callback_set, , mosq, on_disconnect);
}

void mosquitto_publish_v5_callback_set(struct mosquitto* mosq,
                                       void (*on_publish)(struct mosquitto*, void*, int, int,
                                                          const mosquitto_property*)) {
    SVX_PASS_ON(mosquitto_publish_v5_callback_set, , mosq, on_publish);
}

void mosquitto_subscribe_v5_callback_set(struct mosquitto* mosq,
                                         void (*on_subscribe)(struct mosquitto*, void*, int, int, const int*,
                                                              const mosquitto_property*)) {
    SVX_PASS_ON(mosquitto_subscribe_v5_callback_set, , mosq, on_subscribe);
}

void mosquitto_message_v5_callback_set(struct mosquitto* mosq,
                                       void (*on_message)(struct mosquitto*, void*,
                                                          const struct mosquitto_message*,
                                                          const mosquitto_property*)) {
    SVX_PASS_ON(mosquitto_message_v5_callback_set, , mosq, on_message);
}

int mosquitto_reconnect_delay_set(struct mosquitto* mosq, unsigned int reconnect_delay,
                                  unsigned int reconnect_delay_max, bool reconnect_exponential_backoff) {
    SVX_PASS_ON(mosquitto_reconnect_delay_set, MOSQ_ERR_NOT_SUPPORTED, mosq, reconnect_delay,
                reconnect_delay_max, reconnect_exponential_backoff);
}

int mosquitto_username_pw_set(struct mosquitto* mosq, const char* username, const char* password) {
    SVX_PASS_ON(mosquitto_username_pw_set, MOSQ_ERR_NOT_SUPPORTED, mosq, username, password);
}

int mosquitto_tls_set(struct mosquitto* mosq, const char* cafile, const char* capath, const char* certfile,
                      const char* keyfile,
                      int (*pw_callback)(char* buf, int size, int rwflag, void* userdata)) {
    SVX_PASS_ON(mosquitto_tls_set, MOSQ_ERR_NOT_SUPPORTED, mosq, cafile, capath, certfile, keyfile,
                pw_callback);
}

int mosquitto_property_add_int32(mosquitto_property** proplist, int identifier, uint32_t value) {
    SVX_PASS_ON(mosquitto_property_add_int32, MOSQ_ERR_NOT_SUPPORTED, proplist, identifier, value);
}

void mosquitto_property_free_all(mosquitto_property** properties) {
    SVX_PASS_ON(mosquitto_property_free_all, , properties);
}

int mosquitto_connect_bind_v5(struct mosquitto* mosq, const char* host, int port, int keepalive,
                              const char* bind_address, const mosquitto_property* properties) {
    SVX_PASS_ON(mosquitto_connect_bind_v5, MOSQ_ERR_NOT_SUPPORTED, mosq, host, port, keepalive, bind_address,
                properties);
}

int mosquitto_reconnect_async(struct mosquitto* mosq) {
    SVX_PASS_ON(mosquitto_reconnect_async, MOSQ_ERR_NOT_SUPPORTED, mosq);
}

int mosquitto_disconnect_v5(struct mosquitto* mosq, int reason_code, const mosquitto_property* properties) {
    SVX_PASS_ON(mosquitto_disconnect_v5, MOSQ_ERR_NOT_SUPPORTED, mosq, reason_code, properties);
}

int mosquitto_loop_start(struct mosquitto* mosq) {
    SVX_PASS_ON(mosquitto_loop_start, MOSQ_ERR_NOT_SUPPORTED, mosq);
}

int mosquitto_loop_stop(struct mosquitto* mosq, bool force) {
    SVX_PASS_ON(mosquitto_loop_stop, MOSQ_ERR_NOT_SUPPORTED, mosq, force);
}

int mosquitto_socket(struct mosquitto* mosq) {
    SVX_PASS_ON(mosquitto_socket, -1, mosq);
}

int mosquitto_publish_v5(struct mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                         const void* payload, int qos, bool retain, const mosquitto_property* properties) {
    SVX_PASS_ON(mosquitto_publish_v5, MOSQ_ERR_NOT_SUPPORTED, mosq, mid, topic, payloadlen, payload, qos,
                retain, properties);
}

int mosquitto_subscribe_v5(struct mosquitto* mosq, int* mid, const char* sub, int qos, int options,
                           const mosquitto_property* properties) {
    SVX_PASS_ON(mosquitto_subscribe_v5, MOSQ_ERR_NOT_SUPPORTED, mosq, mid, sub, qos, options, properties);
}

const char* mosquitto_strerror(int mosq_errno) {
    SVX_PASS_ON(mosquitto_strerror, "the push client library is not loaded", mosq_errno);
}

const char* mosquitto_reason_string(int reason_code) {
    SVX_PASS_ON(mosquitto_reason_string, "the push client library is not loaded", reason_code);
}

}  // extern "C"
