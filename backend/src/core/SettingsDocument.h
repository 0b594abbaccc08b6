#pragma once

// settings.json: the writer and the two readings of the settings document.
//
// How the settings store uses it (no file I/O and no logging in here; the store does both):
//
//   DataProtection secrets(configDirectory());            // one per store, beside settings.json
//
//   // Writing (save, setUiSwitch, the settings read of the web API), under the data mutex:
//   SettingsText doc = writeSettingsDocument(settings_, secrets);
//   // log doc.messages on "SettingsStore", write doc.text
//
//   // Reading the stored file at start-up (lenient) or an update from the web API (strict):
//   SettingsReading r = readSettingsDocument(text, settings_, SettingsReading::Lenient, secrets);
//   for (auto& m : r.messages) logger.log(Poco::Message("SettingsStore", m.text, m.priority));
//   if (r.settings) settings_ = std::move(*r.settings);   // applied
//   else /* refused: settings_ untouched; r.refusal holds the reason (also the last message) */;
//
// `current` is the settings held now: the fallback of every member the document does not give.
// A refused reading changes nothing; an applied one returns the whole new record, wide fix-up done.
// Messages come in the order they arose and are meant for the logger "SettingsStore" as they are.

#include "core/Settings.h"
#include "platform/DataProtection.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Message.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// One line for the settings store's log.
struct SettingsMessage {
    Poco::Message::Priority priority;
    std::string text;

    bool operator==(const SettingsMessage&) const = default;
};

// What the settings file holds for one secret, and the value memory took from it. A save that
// cannot protect a secret whose value is still this one writes `text` back as it was, so that a key
// that cannot be used (another owner, a folder in its place) never costs the stored secret.
struct StoredSecret {
    std::string text;      // the member's text in the file: the protected form or the plain text
    std::string value;     // the value memory holds for it since then
    bool readable = true;  // false: a protected text that could not be opened (value is a fallback)

    bool operator==(const StoredSecret&) const = default;
};

// Both secrets as the file holds them; the default one stands for a file that holds none.
struct StoredSecrets {
    StoredSecret obsPassword;  // "switcher"."obsPassword"
    StoredSecret dhdToken;     // "dhd"."token"

    bool operator==(const StoredSecrets&) const = default;
};

// The outcome of reading a settings document.
struct SettingsReading {
    enum Mode { Lenient, Strict };

    std::optional<Settings> settings;       // the new settings when the document was applied
    std::string refusal;                    // when refused: why (the text of the refusing message)
    std::vector<SettingsMessage> messages;  // everything to log, in order
    StoredSecrets stored;                   // the secrets as the document gives them (members it lacks: none)
    // Strict reading: the secrets cleared because their device moved ("dhd.token", ...).
    std::vector<std::string> clearedSecrets;

    bool applied() const { return settings.has_value(); }
};

// The written document and what to log about it (a secret that could not be protected).
struct SettingsText {
    std::string text;
    std::vector<SettingsMessage> messages;
    // Set when a secret changed since it was stored and cannot be protected: the document must not
    // replace the file (it would lose the secret), and this says why and how to repair the key.
    std::optional<std::string> failure;
    StoredSecrets written;  // the secrets as `text` holds them
};

// The whole document for the given settings: members sorted by key, indent 2, no final line break.
// The two secrets are written protected, never in the clear. One that cannot be protected keeps its
// stored text while its value is the one `stored` holds (with a warning); a changed one is written
// empty and sets `failure`.
SettingsText writeSettingsDocument(const Settings& settings, const DataProtection& secrets,
                                   const StoredSecrets& stored = {});

// Lenient: the stored file at start-up; repairs or drops what is wrong, with "Stored ..." messages,
// and refuses only a text that is no JSON object (or holds a null in "allow" or "targets").
// Strict: an update from the web API; refuses the whole update at the first fault
// ("Settings refused: ..."). A stored secret stays with the address it was entered for: an update
// that moves its device (host or port) without typing the secret anew clears it.
SettingsReading readSettingsDocument(std::string_view text, const Settings& current,
                                     SettingsReading::Mode mode, const DataProtection& secrets);

// ---- Pieces of the readings, public for their own tests -----------------------------------------

// The value readers: the member's value converted, or the fallback when the member is missing,
// null or does not convert (a whole number outside int32 included).
std::string readText(const Poco::JSON::Object& obj, const std::string& key, const std::string& fallback);
int32_t readWhole(const Poco::JSON::Object& obj, const std::string& key, int32_t fallback);
double readNumber(const Poco::JSON::Object& obj, const std::string& key, double fallback);
bool readFlag(const Poco::JSON::Object& obj, const std::string& key, bool fallback);

// The non-empty, trimmed texts of a JSON array (an absent array gives none). Throws the library's
// exception for a null element.
std::vector<std::string> readStringList(const Poco::JSON::Array::Ptr& array);

// An OSC feedback target: host ":" port, the host of letters, digits, "-" and ".", the port 1..65535.
bool isHostPort(std::string_view text);

// A run-time UI switch's value: true/false, or a number equal to 1 or 0; anything else none.
std::optional<bool> parseUiSwitchValue(const Poco::Dynamic::Var& value);

// The name of one camera element, unique among `usedLower` (ASCII case ignored); adds it to the set
// and, when the element's "id" differs from the name chosen, maps that id to the name.
std::string uniqueCameraName(const Poco::JSON::Object& element, const std::string& fallbackName,
                             std::set<std::string>& usedLower, std::map<std::string, std::string>& renames);

// The wide fix-up: finds (or inserts at the front) the wide perspective and points the director's
// wide members at it.
void ensureWidePerspective(Settings& settings);

}  // namespace lumastra
