// The site's key for closed communities: kept beside server.txt (site.key, mode 0600), given to
// the link engine, and the server's refusals told in plain words.
#include <sodium.h>

#include "client/client_dialog.h"
#include "common/platform/file_io.h"
#include "common/wire/field_text.h"

namespace brisel {

namespace {
// Passed to readStateFile as its limit; any status other than Missing or Read ends in the "holds
// no site key" box.
constexpr std::size_t kMaxKeyFileBytes = 1024;
}  // namespace

std::filesystem::path CBrisel_ClientDlg::siteKeyPath() const {
    return options_.settingsPath.parent_path() / kSiteKeyFileName;
}

// A missing file is normal and passes without a message. A file that cannot be read or parsed is
// reported, and the engine's key is left as it was.
void CBrisel_ClientDlg::readSiteKey() {
    const StateFileContents contents = readStateFile(siteKeyPath(), kMaxKeyFileBytes);
    if (contents.status == StateFileRead::Missing) return;
    std::optional<SiteKey> key;
    if (contents.status == StateFileRead::Read) key = parseSiteKey(contents.text);
    std::string text = contents.text;
    sodium_memzero(text.data(), text.size());
    if (!key) {
        messageBox(kSiteKeyFileName + std::string(" holds no site key: this site logs in "
                                                  "without one."));
        return;
    }
    engine_.setSiteKey(key);
    // Only once the engine has been given the key: wiped earlier, it would be handed a zeroed
    // secret.
    sodium_memzero(key->secret.data(), key->secret.size());
}

// Parses, saves, then tells the engine, in that order: on bad text or a failed write the caller
// gets a message and the engine keeps the key it had.
CBrisel_ClientDlg::SiteKeyChange CBrisel_ClientDlg::setSiteKey(std::string_view text) {
    std::optional<SiteKey> key = parseSiteKey(text);
    if (!key) return {"That is not a site key (it is one line, as the server's operator gave it).", {}};
    // The file gets the parsed key written out again by siteKeyText, not the text as it was
    // entered.
    std::string line = siteKeyText(*key) + "\n";
    const bool saved = replaceStateFile(siteKeyPath(), line);
    sodium_memzero(line.data(), line.size());
    if (!saved) {
        sodium_memzero(key->secret.data(), key->secret.size());
        return {"The site key could not be kept in " + shownText(siteKeyPath().string()) + ".", {}};
    }
    engine_.setSiteKey(key);
    SiteKeyChange change;
    // A key for another site only warns: by now it is saved and in the engine. Without a current
    // device there is no name to compare, so no warning is given.
    if (const CLocalDevice* device = devices_.current()) {
        const SiteName site(device->name);
        if (site != key->name) {
            change.warning = "The site key is for " + shownText(key->name.view()) +
                             ", but this site is " + shownText(site.view()) +
                             ": the server will not admit it.";
        }
    }
    sodium_memzero(key->secret.data(), key->secret.size());
    changed();
    return change;
}

std::optional<SiteName> CBrisel_ClientDlg::siteKeyName() const {
    return engine_.siteKeyName();
}

// Codes 1 to 4 have their own sentence; any other, 0 or 5 say, gets the general one.
std::string loginRefusalText(std::uint8_t why) {
    switch (why) {
        case 1:
            return "This server admits only member sites. Ask its operator for a site key.";
        case 2:
            return "The server does not know this site's key. Ask its operator for the key of "
                   "this site.";
        case 3: return "The server's operator has revoked this site's key.";
        case 4:
            return "The server refused the login: this computer's clock is more than a minute "
                   "off. Set the clock and log in again.";
        default: return "The server refused the login.";
    }
}

void CBrisel_ClientDlg::onLoginRefused(std::uint8_t why) {
    // Revoked while logged in: the site leaves (its keep-alives would go unanswered).
    if (engine_.loggedIn()) {
        engine_.logout();
        changed();
    }
    std::string text = loginRefusalText(why);
    // An unknown key: say so when it was made for another site.
    if (why == 2) {
        // Without a key in the engine keyFor is empty and the plain sentence for code 2 stands
        // alone.
        const std::optional<SiteName> keyFor = engine_.siteKeyName();
        const SiteName site = engine_.ownRecord().name;
        if (keyFor && *keyFor != site) {
            text += " (The site key is for " + shownText(keyFor->view()) + ", this site is " +
                    shownText(site.view()) + ".)";
        }
    }
    messageBox(text);
}

}  // namespace brisel
