/*
 * Formats one relay slot in use as a row of eight strings that own their text, so the row outlives
 * the slot.
 */
#include "server/relay_slots_view.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/field_text.h"
#include "common/wire/route_texts.h"

namespace brisel {

// The order must match kRelaySlotColumns, as only position ties a text to its heading; slot 0
// shows as "1".
std::array<std::string, 8> relaySlotRowTexts(const RelaySlotInUse& slot) {
    const CRouteInfo& r = slot.record;
    // The record's txChannels are the relay channels; its rxChannels the receiving site's.
    return {std::to_string(slot.slot + 1),
            relaySlotStateText(slot.state),
            shownText(slot.owner.transmitting.view()),
            shownText(slot.owner.receiving.view()),
            channelsText(r.rxChannels, r.rxChannelCount),
            relayChannelsText(r),
            std::to_string(slot.relayPort) + " / " +
                (slot.openedPort != 0 ? std::to_string(slot.openedPort) : std::string("-")),
            durationText(slot.upMs)};
}

}  // namespace brisel
