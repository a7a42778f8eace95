// Counter-mode protection of datagram payloads after the pattern of SRTP: AES-256 keystream from a
// counter block of session salt, SSRC, rollover counter and sequence number, XORed over the payload
// in place. No authentication tag and no replay list: the owners' channels carry their own.
//
// Each owner (a real-time session, a local-link connection) embeds one SRTPEncryptionState and
// serialises its calls per direction; the module keeps no registry and allocates nothing in a
// transform. The caller's header carries the sequence number; only it and the payload reach here.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace svx {

inline constexpr std::size_t kSRTPKeyMaterialLength = 60;
inline constexpr std::size_t kSRTPMasterKeyLength = 16;
inline constexpr std::size_t kSRTPMasterSaltLength = 14;
inline constexpr std::size_t kSRTPSessionKeyLength = 32;
inline constexpr std::size_t kSRTPSessionSaltLength = 14;
inline constexpr int kSRTPMaxPayloadLength = 1600;
inline constexpr std::size_t kSRTPCipherStorageLength = 404;

// Results of SRTPTransformPacket (0 is success).
inline constexpr int kSRTPErrorNotInitialized = 1;
inline constexpr int kSRTPErrorEnded = 2;
inline constexpr int kSRTPErrorKeyStream = -1;
inline constexpr int kSRTPErrorLength = -5;

// Set-up flags of fSRTPInitialized.
inline constexpr std::int32_t kSRTPInitializedSend = 2;
inline constexpr std::int32_t kSRTPInitializedRecv = 4;

struct tagSRTPCryptContext {
    std::uint32_t keyLength;
    std::uint8_t* key;  // heap copy of the session key
    void* cipher;       // the reusable encryptor, or none
    // Room for an encryptor built in place. OpenSSL's contexts are opaque, so ours always live on
    // the heap; the storage stays so the state keeps its layout.
    alignas(16) std::uint8_t storage[kSRTPCipherStorageLength];
};

// One direction. Plain data: set-up clears it with the rest of the state. The wait fields are kept
// for the layout only: nothing waits for a set-up, and none could span the set-up that clears them.
struct tagSRTPINFO {
    std::int32_t fSRTPInitialized;
    std::int32_t fSRTPEnded;
    std::int32_t fCancelled;
    pthread_mutex_t xWait;
    pthread_cond_t cWait;
    std::uint32_t dwSSRC;
    std::uint32_t dwRTPROC;
    std::uint16_t wFirstRTPSeq;
    std::uint16_t wHighestRTPSeq;
    std::uint32_t dwFirstRTCPSeq;
    std::uint32_t dwHighestRTCPSeq;
    std::uint8_t MasterKey[kSRTPMasterKeyLength];
    std::uint8_t MasterSalt[kSRTPMasterSaltLength];
    std::uint8_t SessionKey[kSRTPSessionKeyLength];
    std::uint8_t SessionSalt[kSRTPSessionSaltLength];
    std::uint32_t dwEncrCountRTPHi;
    std::uint32_t dwEncrCountRTPLo;
    std::uint32_t dwEncrCountRTCPHi;
    std::uint32_t dwEncrCountRTCPLo;
    std::uint32_t dwDerivationRate;
    tagSRTPCryptContext cryptContext;
    std::uint16_t wPreCalcSeq;
    std::uint8_t pbNextKeyStream[kSRTPMaxPayloadLength];
    std::int32_t srtpProtocolVersion;  // 0 legacy counter block, any other value standard
};

struct SRTPEncryptionState {
    tagSRTPINFO SRTPSend;
    tagSRTPINFO SRTPRecv;
};

// Sets both directions up from 60 bytes of key material: bytes 0-29 (key, salt) are the
// initiator's sending half, 30-59 the other side's. 0 on success, 1 when the cipher fails (nothing
// made for either direction is left behind).
int SRTPSessionInit(SRTPEncryptionState& state, const std::uint8_t* keyMaterial,
                    std::size_t keyMaterialLength, bool isInitiator, std::uint32_t sendSSRC,
                    std::uint16_t sendSeqStart, std::uint32_t recvSSRC, std::uint16_t recvSeqStart,
                    std::int32_t protocolVersion);

// Encrypts or decrypts (the same XOR) `length` bytes in place with one direction.
int SRTPTransformPacket(tagSRTPINFO& direction, std::uint16_t sequence, std::uint8_t* payload,
                        std::int32_t length);

// Frees what set-up made. The state is not transformed again afterwards.
int SRTPSessionRelease(SRTPEncryptionState& state);

// Above 0, counter blocks and transforms are dumped to standard error, one count per block.
// Nothing in the system sets it; a debugger does.
extern int gSRTPDebugCount;

}  // namespace svx
