// Keys of call invitations: the invitation properties a call is described with (what the caller
// sends and the callee answers), the person map that names a remote party, and the legacy relay
// parameters that invitation pushes carry. Both ends must agree on them; the values are our own.
#pragma once

namespace svx::platform {

// The remote party of a relay call.
inline constexpr const char* SVXPersonID = "SVXPersonID";

// --- invitation properties ---
inline constexpr const char* SVXVCPropertySessionID = "SVXVCPropertySessionID";
// What an incoming invitation's caller properties add (the callee's side of an initiate).
inline constexpr const char* SVXVCPropertyTargetAddress = "SVXVCPropertyTargetAddress";
inline constexpr const char* SVXVCPropertyCN = "SVXVCPropertyCN";
inline constexpr const char* SVXVCProtocolVersion = "SVXVCProtocolVersion";
inline constexpr const char* SVXVCPropertyPeerMayRequireCTBreak = "SVXVCPropertyPeerMayRequireCTBreak";
inline constexpr const char* SVXVCPropertyAudioOnly = "SVXVCPropertyAudioOnly";
inline constexpr const char* SVXVCPropertyCallIsReinitiate = "SVXVCPropertyCallIsReinitiate";
inline constexpr const char* SVXVCPropertyHasReinitiateCapability = "SVXVCPropertyHasReinitiateCapability";
inline constexpr const char* SVXVCPropertySKEData = "SVXVCPropertySKEData";
inline constexpr const char* SVXVCPropertyConferenceData = "SVXVCPropertyConferenceData";
inline constexpr const char* SVXVCPropertyResponseData = "SVXVCPropertyResponseData";
inline constexpr const char* SVXVCPropertyResponse = "SVXVCPropertyResponse";
inline constexpr const char* SVXVCPropertyICEData = "SVXVCPropertyICEData";
inline constexpr const char* SVXVCPropertyNATIP = "SVXVCPropertyNATIP";
inline constexpr const char* SVXVCPropertyNATType = "SVXVCPropertyNATType";
inline constexpr const char* SVXVCPropertyInviteesList = "SVXVCPropertyInviteesList";
inline constexpr const char* SVXVCPropertyOngoingConferenceID = "SVXVCPropertyOngoingConferenceID";
inline constexpr const char* SVXVCPropertyPeerICEData = "SVXVCPropertyPeerICEData";
inline constexpr const char* SVXVCPropertyPeerNATType = "SVXVCPropertyPeerNATType";
inline constexpr const char* SVXVCPropertyPeerNATIP = "SVXVCPropertyPeerNATIP";

// --- legacy relay parameters ---
inline constexpr const char* JqzRelayParameter_RelayBlob = "JqzRelayParameter_RelayBlob";
inline constexpr const char* JqzRelayParameter_SelfNatType = "JqzRelayParameter_SelfNatType";
inline constexpr const char* JqzRelayParameter_SelfBlob = "JqzRelayParameter_SelfBlob";
inline constexpr const char* JqzRelayParameter_SelfNatIP = "JqzRelayParameter_SelfNatIP";
inline constexpr const char* JqzRelayParameter_PeerID = "JqzRelayParameter_PeerID";
inline constexpr const char* JqzRelayParameter_PeerNatType = "JqzRelayParameter_PeerNatType";
inline constexpr const char* JqzRelayParameter_PeerBlob = "JqzRelayParameter_PeerBlob";
inline constexpr const char* JqzRelayParameter_PeerNatIP = "JqzRelayParameter_PeerNatIP";
inline constexpr const char* JqzRelayType = "JqzRelayType";
inline constexpr const char* JqzRelayParameter_ConnectionID = "JqzRelayParameter_ConnectionID";
inline constexpr const char* JqzRelayParameter_TransactionID = "JqzRelayParameter_TransactionID";
inline constexpr const char* JqzRelayParameter_Token = "JqzRelayParameter_Token";
inline constexpr const char* JqzRelayParameter_PeerRelayIP = "JqzRelayParameter_PeerRelayIP";
inline constexpr const char* JqzRelayParameter_PeerRelayPort = "JqzRelayParameter_PeerRelayPort";
inline constexpr const char* JqzRelayParameter_SelfRelayIP = "JqzRelayParameter_SelfRelayIP";
inline constexpr const char* JqzRelayParameter_SelfRelayPort = "JqzRelayParameter_SelfRelayPort";
inline constexpr const char* JqzRelayParameter_SelfRelayNatIP = "JqzRelayParameter_SelfRelayNatIP";
inline constexpr const char* JqzRelayParameter_SelfRelayNatPort = "JqzRelayParameter_SelfRelayNatPort";
inline constexpr const char* JqzRelayParameter_PeerRelayNatIP = "JqzRelayParameter_PeerRelayNatIP";
inline constexpr const char* JqzRelayParameter_PeerRelayNatPort = "JqzRelayParameter_PeerRelayNatPort";
inline constexpr const char* JqzRelayParameter_RemotePrimaryId = "JqzRelayParameter_RemotePrimaryId";

}  // namespace svx::platform
