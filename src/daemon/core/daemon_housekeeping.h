// Keys and values of the client socket requests: the options a client sends with an open or close,
// the device it names, and the object messages that carry sockets between a client and the daemon.
#pragma once

#include <cstdint>

#include "platform/device_properties.h"

namespace svx {

// Options of a socket request, read and added by the daemon; every other key goes to the local-link
// controller as the client sent it.
inline constexpr const char* kSVXSocketOptionServiceKey = "service";
inline constexpr const char* kSVXSocketOptionCompletionHandlerIDKey = "completionHandlerID";
// A boolean: the socket is for the default (active) paired device.
using platform::SVXDevicePropertyDefaultPairedDevice;
// The identifier of the paired device the socket is for, when it is not the default one.
using platform::SVXDevicePropertyLinkUUID;
// Set by the daemon: the device the local-link controller opens the socket to.
inline constexpr const char* SVXOpenSocketOptionHzqUUIDKey = "SVXOpenSocketOptionHzqUUIDKey";
// The unique ID of the device the socket is for (a string): set by the daemon for a device named
// by its identifier when the client gave none, so that the close of that socket names the same
// device as its open.
inline constexpr const char* SVXOpenSocketOptionDeviceUniqueIDKey = "SVXOpenSocketOptionDeviceUniqueIDKey";
// The listener ID of the client that opened the socket (a string): the key of its clean-up.
inline constexpr const char* SVXOpenSocketOptionClientIDKey = "SVXOpenSocketOptionClientIDKey";
// Stands for the default paired device wherever a device identifier is expected (letter case
// ignored).
using platform::kSVXDefaultPairedDeviceID;

// The "object-context" of object messages.
inline constexpr const char* kSVXObjectContextTypeKey = "object-type";
inline constexpr const char* kSVXObjectContextSocketTypeKey = "socket-type";
inline constexpr const char* kSVXObjectContextSessionIDKey = "sessionID";
inline constexpr const char* kSVXObjectContextRawSocketKey = "raw-socket";
inline constexpr const char* kSVXObjectContextCompletionHandlerIDKey = "completionHandlerID";
inline constexpr const char* kSVXObjectContextErrorKey = "error";
inline constexpr const char* kSVXObjectTypeSocket = "socket";
inline constexpr const char* kSVXObjectTypeDeviceSocket = "device-socket";
inline constexpr const char* kSVXSocketTypeSessionSocket = "session-socket";

// The open-error figure of the socket metric when no socket came back.
inline constexpr std::uint64_t kSVXSocketOpenErrorNoSocket = 201;

// Kernel trace events around a client's socket open.
inline constexpr std::uint32_t kSVXTraceEventOpenSocketRequested = 0x2B09006C;
inline constexpr std::uint32_t kSVXTraceEventOpenSocketReturned = 0x2B090070;

}  // namespace svx
