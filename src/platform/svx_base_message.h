// The root of every request the daemon hands to a message delivery: identity-server HTTP requests
// (VroSVXMessage), command-numbered requests that may travel over HTTP or push (SVXBaseMessage
// itself) and messages carried by push only (SVXMessage).
//
// A request class is a small subclass. The delivery owns transport (encoding, compression,
// signing, device-authentication headers, retries, time-outs, reply decoding, the completion);
// the class supplies only what makes it this request, by overriding the hooks below. Most hooks
// answer from the class's row in its family's table of classes (MessageClassTraits), given to the
// constructor, so a class overrides in code only what its row cannot say.
//
// Fields are properties holding whole values: a read or write of one is atomic, and a copy
// (copy()) carries every request and response field. Request fields are set by the creator
// before sending; response fields are written only by handleResponseDictionary(), which the
// delivery calls once per reply on the completion queue, before the completion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

// A value read and written whole under its own lock; copying copies the value.
template <class T>
class Property {
  public:
    Property() = default;
    Property(T value) : m_value(std::move(value)) {}
    Property(const Property& other) : m_value(other.get()) {}
    Property& operator=(const Property& other) {
        if (this != &other)
            set(other.get());
        return *this;
    }

    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

  private:
    mutable std::mutex m_mutex;
    T m_value{};
};

enum class MessageBaseKind { VroSVXMessage, SVXBaseMessage, SVXMessage };
const char* messageBaseKindName(MessageBaseKind kind);

// One row of a request family's table of classes: what the hooks answer unless the class
// overrides them.
struct MessageClassTraits {
    const char* className = nullptr;
    MessageBaseKind base = MessageBaseKind::VroSVXMessage;
    // The server-bag key; a key with "%@" is completed by the class's own bagKey().
    const char* bagKey = nullptr;
    std::optional<std::int64_t> command;
    std::optional<std::int64_t> responseCommand;
    // The time-out that construction sets (seconds); none leaves the base's default.
    std::optional<double> timeout;
    // The command-numbered group: bag key, HTTP headers, compressed body and binary push; the
    // push topic from the conference settings and wantsResponse set at construction.
    bool commandNumbered = false;
    bool wantsResponse = false;
    bool wantsExtraTimeoutRetry = false;
    int maxTimeoutRetries = 0;
    bool wantsSignature = false;
    bool wantsBodySignature = false;
    bool wantsManagedRetries = true;
    bool wantsHTTPGet = false;
    // Seconds the delivery waits for the device-authentication headers; none: the base's.
    std::optional<double> kolvaneHeadersTimeout;
    bool payloadCanBeLogged = true;
    const char* dataUsageBundleIdentifier = nullptr;
};

// The base's own defaults, for hooks a row leaves open.
inline constexpr double kVroDefaultTimeout = 60.0;
inline constexpr double kVroDefaultKolvaneHeadersTimeout = 1.0;

class SVXBaseMessage {
  public:
    // Called once per send, on the delivery's completion queue, with the request (its reply, when
    // there was one, already read into the response fields), the error (none when the server
    // answered) and the result code: the reply's "status" (0 when it had none), or a non-zero
    // code when the request ended without a reply.
    using CompletionBlock = std::function<void(const std::shared_ptr<SVXBaseMessage>& message,
                                               const std::optional<Error>& error, std::int64_t resultCode)>;
    // Called when the push service acknowledges delivery of a push-carried message.
    using DeliveryAcknowledgementBlock = std::function<void(const std::shared_ptr<SVXBaseMessage>& message)>;

    // An authenticated user of a request: the delivery signs the request with each user's key.
    struct AuthUser {
        std::string userID;
        Value::Data certificate;
        Value::Data privateKey;
        Value::Data publicKey;
        friend bool operator==(const AuthUser&, const AuthUser&) = default;
    };

    virtual ~SVXBaseMessage() = default;

    // --- hooks (a class overrides what its row cannot say) ---

    // A copy with every request and response field (the delivery may work on one).
    virtual std::shared_ptr<SVXBaseMessage> copy() const = 0;
    // The class's name, for warnings and descriptions.
    virtual std::string className() const;
    virtual MessageBaseKind baseKind() const { return MessageBaseKind::SVXBaseMessage; }

    virtual bool wantsBagKey() const;
    virtual bool wantsHTTPHeaders() const;
    virtual bool wantsCompressedBody() const;
    virtual bool wantsBinaryPush() const;
    virtual std::optional<std::int64_t> command() const;
    virtual std::optional<std::int64_t> responseCommand() const;
    virtual bool wantsExtraTimeoutRetry() const;
    virtual int maxTimeoutRetries() const;
    virtual bool wantsSignature() const;
    virtual bool wantsBodySignature() const;
    virtual bool wantsManagedRetries() const;
    virtual bool wantsHTTPGet() const;
    virtual double kolvaneHeadersTimeout() const;
    virtual std::optional<std::string> bagKey() const;
    // Keys that must be in the body or the headers before the request may go.
    virtual std::vector<std::string> requiredKeys() const { return {}; }
    // YES when the non-body prerequisites are present; otherwise NO and, when `missing` is given,
    // what is missing. The base has none.
    virtual bool hasRequiredKeys(std::vector<std::string>* missing) const;
    virtual std::optional<Value::Dict> additionalMessageHeaders() const { return std::nullopt; }
    // The short header keys used over push; the base has none.
    virtual std::optional<Value::Dict> additionalMessageHeadersForOutgoingPush() const {
        return std::nullopt;
    }
    // Headers that go over push as they are; the base sends its HTTP headers.
    virtual std::optional<Value::Dict> nonStandardMessageHeadersForOutgoingPush() const;
    virtual std::optional<Value::Dict> messageBody() const { return std::nullopt; }
    virtual std::optional<Value::Dict> additionalQueryStringParameters() const { return std::nullopt; }
    // The base keeps the reply's headers in responseHeaders().
    virtual void handleResponseHeaders(const Value::Dict& headers);
    // The base reads nothing; a class copies the reply keys it knows into its response fields.
    // The reply comes from outside: read it with the typed reads of message_conversions.h.
    virtual void handleResponseDictionary(const Value::Dict& response);
    virtual bool payloadCanBeLogged() const;
    virtual std::optional<std::string> dataUsageBundleIdentifier() const;

    // For log lines: names, identifiers and kinds; secrets, tokens and keys only as present.
    virtual std::string description() const;

    // The row the class was made with; none for a class outside any table.
    const MessageClassTraits* classTraits() const { return m_traits; }

    // --- base fields ---
    std::optional<std::string> topic() const { return m_topic.get(); }
    void setTopic(std::optional<std::string> v) { m_topic.set(std::move(v)); }
    // Seconds the whole send may take, retries included.
    double timeout() const { return m_timeout.get(); }
    void setTimeout(double v) { m_timeout.set(v); }
    bool wantsResponse() const { return m_wantsResponse.get(); }
    void setWantsResponse(bool v) { m_wantsResponse.set(v); }
    bool highPriority() const { return m_highPriority.get(); }
    void setHighPriority(bool v) { m_highPriority.set(v); }
    std::optional<Value::Dict> userInfo() const { return m_userInfo.get(); }
    void setUserInfo(std::optional<Value::Dict> v) { m_userInfo.set(std::move(v)); }
    CompletionBlock completionBlock() const { return m_completionBlock.get(); }
    void setCompletionBlock(CompletionBlock v) { m_completionBlock.set(std::move(v)); }
    std::optional<Value::Data> pushCertificate() const { return m_pushCertificate.get(); }
    void setPushCertificate(std::optional<Value::Data> v) { m_pushCertificate.set(std::move(v)); }
    // The private key of the push identity (DER), which signs requests that carry the certificate.
    std::optional<Value::Data> pushPrivateKey() const { return m_pushPrivateKey.get(); }
    void setPushPrivateKey(std::optional<Value::Data> v) { m_pushPrivateKey.set(std::move(v)); }
    std::optional<Value::Data> pushToken() const { return m_pushToken.get(); }
    void setPushToken(std::optional<Value::Data> v) { m_pushToken.set(std::move(v)); }
    // The signing identity of signed and body-signed requests: a certificate and its private key
    // (DER).
    std::optional<Value::Data> IDCertificate() const { return m_IDCertificate.get(); }
    void setIDCertificate(std::optional<Value::Data> v) { m_IDCertificate.set(std::move(v)); }
    std::optional<Value::Data> identityPrivateKey() const { return m_identityPrivateKey.get(); }
    void setIdentityPrivateKey(std::optional<Value::Data> v) { m_identityPrivateKey.set(std::move(v)); }
    std::optional<std::string> vqdAuthID() const { return m_vqdAuthID.get(); }
    void setVqdAuthID(std::optional<std::string> v) { m_vqdAuthID.set(std::move(v)); }
    std::optional<std::string> selfURI() const { return m_selfURI.get(); }
    void setSelfURI(std::optional<std::string> v) { m_selfURI.set(std::move(v)); }
    bool forceCellular() const { return m_forceCellular.get(); }
    void setForceCellular(bool v) { m_forceCellular.set(v); }
    bool wantsDeliveryStatus() const { return m_wantsDeliveryStatus.get(); }
    void setWantsDeliveryStatus(bool v) { m_wantsDeliveryStatus.set(v); }
    DeliveryAcknowledgementBlock deliveryAcknowledgementBlock() const {
        return m_deliveryAcknowledgementBlock.get();
    }
    void setDeliveryAcknowledgementBlock(DeliveryAcknowledgementBlock v) {
        m_deliveryAcknowledgementBlock.set(std::move(v));
    }
    std::int64_t retryCount() const { return m_retryCount.get(); }
    void setRetryCount(std::int64_t v) { m_retryCount.set(v); }
    std::vector<AuthUser> authUsers() const { return m_authUsers.get(); }
    void addAuthUserID(std::string userID, Value::Data certificate, Value::Data privateKey,
                       Value::Data publicKey);
    // The reply's "alert" map, where a class reads it.
    std::optional<Value::Dict> responseAlertInfo() const { return m_responseAlertInfo.get(); }
    void setResponseAlertInfo(std::optional<Value::Dict> v) { m_responseAlertInfo.set(std::move(v)); }
    std::optional<Value::Dict> responseHeaders() const { return m_responseHeaders.get(); }
    // The whole reply, as the delivery decoded it, for completions that hand it on; the
    // deliveries set it just before handleResponseDictionary().
    std::optional<Value::Dict> responseDictionary() const { return m_responseDictionary.get(); }
    void setResponseDictionary(std::optional<Value::Dict> v) { m_responseDictionary.set(std::move(v)); }

  protected:
    explicit SVXBaseMessage(const MessageClassTraits* traits = nullptr);
    SVXBaseMessage(const SVXBaseMessage&) = default;
    SVXBaseMessage& operator=(const SVXBaseMessage&) = default;

    // For copy(): a shared copy of the most derived class.
    template <class T>
    std::shared_ptr<SVXBaseMessage> copyAs() const {
        return std::make_shared<T>(static_cast<const T&>(*this));
    }

    // --- building a map (body, headers, push headers, query parameters) ---
    enum class Missing { Warn, Silent };
    // A mutable copy of the base's map, or an empty map when the base gives none.
    static Value::Dict extending(std::optional<Value::Dict> baseMap) {
        return baseMap ? std::move(*baseMap) : Value::Dict{};
    }
    // A present value goes under `key`; an absent one is skipped, with "Warning, missing %@ in %@"
    // when the key is warned.
    template <class T>
    void putValue(Value::Dict& map, std::string_view key, const std::optional<T>& value,
                  Missing missing) const {
        if (value) {
            map[std::string(key)] = Value(*value);
        } else if (missing == Missing::Warn) {
            warnMissing(key);
        }
    }
    void warnMissing(std::string_view key) const;
    // A prerequisite check's refusal: logs `warning`, gives back [item] when `missing` is given,
    // and answers NO.
    bool refuse(std::vector<std::string>* missing, const char* warning, const char* item) const;
    // The category of the class's log lines.
    virtual const char* logCategory() const { return "Registration"; }

    // The base part of description(): "<ClassName" and the base fields; a class appends its own
    // fields and the closing ">".
    std::string baseDescription() const;
    // How descriptions show a field that must not be logged.
    template <class T>
    static const char* presence(const std::optional<T>& value) {
        return value ? "present" : "(null)";
    }

  private:
    const MessageClassTraits* m_traits = nullptr;
    Property<std::optional<std::string>> m_topic;
    Property<double> m_timeout{kVroDefaultTimeout};
    Property<bool> m_wantsResponse{false};
    Property<bool> m_highPriority{false};
    Property<std::optional<Value::Dict>> m_userInfo;
    Property<CompletionBlock> m_completionBlock;
    Property<std::optional<Value::Data>> m_pushCertificate;
    Property<std::optional<Value::Data>> m_pushPrivateKey;
    Property<std::optional<Value::Data>> m_pushToken;
    Property<std::optional<Value::Data>> m_IDCertificate;
    Property<std::optional<Value::Data>> m_identityPrivateKey;
    Property<std::optional<std::string>> m_vqdAuthID;
    Property<std::optional<std::string>> m_selfURI;
    Property<bool> m_forceCellular{false};
    Property<bool> m_wantsDeliveryStatus{false};
    Property<DeliveryAcknowledgementBlock> m_deliveryAcknowledgementBlock;
    Property<std::int64_t> m_retryCount{0};
    Property<std::vector<AuthUser>> m_authUsers;
    Property<std::optional<Value::Dict>> m_responseAlertInfo;
    Property<std::optional<Value::Dict>> m_responseHeaders;
    Property<std::optional<Value::Dict>> m_responseDictionary;
};

}  // namespace svx::platform
