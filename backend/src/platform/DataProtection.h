#pragma once

// Protection of the secrets kept in settings.json, bound to this computer.
//
// The key is derived with HKDF-SHA256 from a 32-byte random key file ("secret.key", mode 0600,
// created once in the settings folder) and this machine's id (/etc/machine-id). A value is sealed with
// AES-256-GCM and stored as kMarker + base64(nonce | ciphertext | tag); the settings member's name is
// bound in as associated data, so a protected text copied to another member does not open.
// A file taken to another computer, a lost key file or a changed text cannot be opened: the caller
// then keeps its fallback value.

#include <optional>
#include <string>
#include <string_view>

namespace lumastra {

class DataProtection {
public:
    // What the protected texts in settings.json begin with.
    static constexpr std::string_view kMarker = "lumastra-protected:v1:";
    static constexpr std::string_view kKeyFileName = "secret.key";
    static constexpr std::string_view kDefaultMachineIdPath = "/etc/machine-id";

    // The outcome of protect or unprotect: the text, or the reason it could not be had. The reason
    // never holds the secret.
    struct Result {
        std::optional<std::string> value;
        std::string error;
    };

    // settingsFolder: where secret.key lives (empty: the working directory).
    explicit DataProtection(std::string settingsFolder,
                            std::string machineIdPath = std::string(kDefaultMachineIdPath));

    // Seals a plain value for the member (for example "switcher.obsPassword"). Creates the key file
    // when it does not exist yet.
    Result protect(std::string_view plain, std::string_view member) const;

    // Opens a text made by protect for the same member on this computer. Never creates a key file.
    Result unprotect(std::string_view stored, std::string_view member) const;

    // Whether a text is in the protected form (begins with the marker).
    static bool isProtected(std::string_view text) { return text.substr(0, kMarker.size()) == kMarker; }

    const std::string& keyFilePath() const { return keyFilePath_; }

    // For an operator whose key file cannot be used: what it must be (a plain file of the key's
    // size, owned by this process's user, mode 0600).
    static std::string keyRequirement();

private:
    std::string keyFilePath_;
    std::string machineIdPath_;
};

}  // namespace lumastra
