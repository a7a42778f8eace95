/*
 * Builds the texts of an error and converts it to and from a dictionary value. The full
 * description embeds the localized one, so both share its fallback, and toValue() and fromValue()
 * must agree on their three keys.
 */
#include "platform/error.h"

namespace svx::platform {

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
    return Error(std::move(domain), code, Value::Dict{{kErrorDescriptionKey, Value(std::move(description))}});
}

std::string Error::localizedDescription() const {
    auto it = m_userInfo.find(kErrorDescriptionKey);
    // A description that is not text counts as missing: domain "net" with code 5 then gives "net
    // error 5".
    if (it != m_userInfo.end())
        if (const std::string* s = it->second.asString())
            return *s;
    return m_domain + " error " + std::to_string(m_code);
}

std::string Error::description() const {
    std::string out = "Error Domain=" + m_domain + " Code=" + std::to_string(m_code) + " \"" +
                      localizedDescription() + "\"";
    if (!m_userInfo.empty())
        out += " UserInfo=" + Value(m_userInfo).description();
    return out;
}

Value Error::toValue() const {
    return Value(
        Value::Dict{{"domain", Value(m_domain)}, {"code", Value(m_code)}, {"userInfo", Value(m_userInfo)}});
}

std::optional<Error> Error::fromValue(const Value& v) {
    const std::string* domain = v["domain"].asString();
    const auto code = v["code"].asInt();
    // Domain and code are required, while an absent or non-dictionary userInfo becomes an empty
    // one.
    if (domain == nullptr || !code)
        return std::nullopt;
    const Value::Dict* info = v["userInfo"].asDict();
    return Error(*domain, *code, info != nullptr ? *info : Value::Dict{});
}

}  // namespace svx::platform
