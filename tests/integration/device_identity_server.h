// For the process tests of devices on a push broker: the identity server of one device on
// loopback, and the messaging bag that names it.
#pragma once

#include <optional>
#include <string>

#include "platform/message_delivery_test_server.h"
#include "platform/value.h"

namespace svx::testing {

// It answers the profile login, the authentication, the handles, the region and the registration
// of one user on one service (its identifier), and the peer queries the test sets; on `port` when
// one is given (a free one otherwise).
struct DeviceIdentityServer {
    DeviceIdentityServer(const std::string& login, const std::string& service,
                         std::optional<int> port = std::nullopt)
        : uri("mailto:" + login), userID("U:" + login), server(port) {
        using platform::Value;
        const platform::TestIdentity& identity = platform::TestIdentity::shared();
        server.replyMapForPath("/vc/authenticate",
                               {{"status", Value(0)},
                                {"auth-token", Value("profile-token-" + login)},
                                {"profile-id", Value("P:" + login)},
                                {"self-handle", Value(Value::Dict{{"uri", Value(uri)}})}});
        server.replyMapForPath(
            "/authenticate",
            {{"status", Value(0)}, {"user-id", Value(userID)}, {"cert", Value(identity.certificate)}});
        server.replyMapForPath("/handles", {{"status", Value(0)},
                                            {"handles", Value(Value::Array{Value(Value::Dict{
                                                            {"uri", Value(uri)}, {"status", Value(5051)}})})},
                                            {"self-handle", Value(Value::Dict{{"uri", Value(uri)}})}});
        server.replyMapForPath("/vc/context", {{"status", Value(0)},
                                               {"region-id", Value("R:US")},
                                               {"base-phone-number", Value("+15550001")},
                                               {"validated", Value(1)}});
        const Value user(Value::Dict{{"user-id", Value(userID)},
                                     {"status", Value(0)},
                                     {"cert", Value(identity.certificate)},
                                     {"uris", Value(Value::Array{Value(Value::Dict{{"uri", Value(uri)}})})}});
        server.replyMapForPath(
            "/register",
            {{"status", Value(0)},
             {"services", Value(Value::Array{Value(Value::Dict{{"service", Value(service)},
                                                               {"users", Value(Value::Array{user})}})})}});
    }
    // The messaging bag that names this server, as whoever provisions the device writes it.
    platform::Value bag() const {
        using platform::Value;
        return Value(
            Value::Dict{{"vc-profile-authenticate", Value(server.url("/vc/authenticate"))},
                        {"vc-profile-get-default-invitation-context", Value(server.url("/vc/context"))},
                        {"id-authenticate-vqd-id", Value(server.url("/authenticate"))},
                        {"id-get-handles", Value(server.url("/handles"))},
                        {"id-register", Value(server.url("/register"))},
                        {"id-query", Value(server.url("/query"))}});
    }

    std::string uri;
    std::string userID;
    platform::IdentityServer server;
};

}  // namespace svx::testing
