// For tests that prove a secret never reaches a log or an output: the pieces of a secret in every
// form a line could print it, and a search for any of them.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/message_conversions.h"
#include "platform/value.h"

namespace svx::platform {

class SecretForms {
  public:
    // Every run of kBytePiece bytes of `secret` as raw bytes and as hexadecimal text in either case
    // (a value's description prints its first and last bytes so), and every aligned run of
    // kBase64Piece characters of its Base64 text.
    void add(const Value::Data& secret) {
        for (std::size_t at = 0; at + kBytePiece <= secret.size(); ++at) {
            const Value::Data piece(secret.begin() + at, secret.begin() + at + kBytePiece);
            m_forms.emplace_back(piece.begin(), piece.end());
            const std::string hex = VroHexStringFromData(piece);
            m_forms.push_back(hex);
            std::string upper = hex;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            m_forms.push_back(upper);
        }
        const std::string base64 = VroBase64StringFromData(secret);
        for (std::size_t at = 0; at + kBase64Piece <= base64.size(); at += 4)
            m_forms.push_back(base64.substr(at, kBase64Piece));
    }
    // Every run of kTextPiece characters of `secret` (make it text no other line holds).
    void add(std::string_view secret) {
        for (std::size_t at = 0; at + kTextPiece <= secret.size(); ++at)
            m_forms.emplace_back(secret.substr(at, kTextPiece));
    }

    // The first form found in `text`, or none.
    std::optional<std::string> foundIn(std::string_view text) const {
        for (const std::string& form : m_forms)
            if (text.find(form) != std::string_view::npos)
                return form;
        return std::nullopt;
    }

  private:
    // Long enough that no unrelated text holds one by chance, short enough to catch the four
    // last bytes a description shows.
    static constexpr std::size_t kBytePiece = 4;
    static constexpr std::size_t kTextPiece = 6;
    static constexpr std::size_t kBase64Piece = 8;
    std::vector<std::string> m_forms;
};

}  // namespace svx::platform
